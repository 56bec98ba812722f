// Repair of unfinished recordings: a writer killed in the middle of its file (a child process
// that dies by SIGKILL), the file read back with FFmpeg before and after the repair; damaged
// and foreign files; a folder that cannot be written.
#include "wmoutput/repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "tests/wmoutput/media_readback.h"
#include "tests/wmoutput/writer_fixtures.h"
#include "wmoutput/codec_info.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_interface.h"
#include "wmoutput/writer.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace lx {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 240;
constexpr int kFramesBeforeKill = 125;  // 5 s at 25 frames per second
constexpr int kFramesPerSecond = 25;
constexpr uint32_t kAudioBytesPerFrame = 7056;  // 44.1 kHz, 16-bit stereo, one frame's worth
constexpr const char* kName = "00003-20240301120000.wmv";

std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A writer prepared as the recorder prepares it; null when any step fails. Used in a child
// process too, so it reports through its result only.
std::unique_ptr<COAWriter> prepare(const Clock& clock, const std::string& folder) {
    auto w = std::make_unique<COAWriter>(&clock);
    w->m_keyFrameSpacing = 40'000'000;
    w->SetAudioFormatName("VBR Quality 75, 44 kHz, stereo VBR");
    w->SetVideoCodecName(ResolveVideoCodecName("Windows Media Video 9"));
    w->m_videoFormat = Yuy2Format(kWidth, kHeight);
    w->m_hasVideoFormat = true;
    w->m_folder = folder;
    w->m_videoBitrate = 1'048'576;
    if (w->ApplyProfile() != 0 || w->SetWriterFrameRate(25.0f) != S_OK)
        return nullptr;
    return w;
}

bool writeSample(COAWriter& w, const std::vector<uint8_t>& bytes, int kind) {
    COAINSSBuffer* b = nullptr;
    if (failed(CreateSampleBuffer(&b)))
        return false;
    b->AddRef();
    AllocateBlock(b, uint32_t(bytes.size()));
    uint8_t* data = nullptr;
    b->GetBuffer(&data);
    std::copy(bytes.begin(), bytes.end(), data);
    bool ok = w.WriteMediaSample(b, kind) == 0;
    b->Release();
    return ok;
}

// Frames and the sound that goes with them: moving bars, a quiet tone.
bool writeSeconds(COAWriter& w, int frames) {
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 2), pcm(kAudioBytesPerFrame);
    for (int i = 0; i < frames; ++i) {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* p = frame.data() + (size_t(y) * kWidth + x) * 2;
                p[0] = uint8_t(40 + ((x + y + i * 6) / 16 % 2) * 120 + (x * 7 + y * 13 + i) % 23);
                p[1] = 128;
            }
        for (size_t k = 0; k < pcm.size() / 4; ++k) {
            double t = double(int64_t(i) * (kAudioBytesPerFrame / 4) + int64_t(k)) / 44100;
            auto v = int16_t(std::lround(3000 * std::sin(2 * M_PI * 440 * t)));
            for (int c = 0; c < 2; ++c) {
                pcm[4 * k + 2 * c] = uint8_t(v & 0xFF);
                pcm[4 * k + 2 * c + 1] = uint8_t((v >> 8) & 0xFF);
            }
        }
        if (!writeSample(w, frame, kSampleVideo) || !writeSample(w, pcm, kSampleAudio))
            return false;
    }
    return true;
}

// Records `frames` frames into folder in a child process that is then killed: the file is left
// as a crash leaves it. Returns the file's path (empty when the child failed).
std::string recordAndKill(const std::string& folder, int frames) {
    pid_t pid = fork();
    if (pid == 0) {
        Clock clock;
        auto w = prepare(clock, folder);
        if (!w || !w->OpenNextFile(3))
            _exit(2);
        if (!writeSeconds(*w, frames))
            _exit(3);
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child ended with status " << status;
    for (auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".wmv")
            return e.path().string();
    return {};
}

// The packets of each stream (by stream number) as the demuxer hands them out: time stamp and
// a digest of the payload.
using Packets = std::map<int, std::vector<std::pair<int64_t, size_t>>>;
Packets packetsOf(const std::string& path) {
    Packets out;
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
        return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
        std::string_view payload(reinterpret_cast<const char*>(pkt->data), size_t(pkt->size));
        out[fc->streams[pkt->stream_index]->id].emplace_back(
            pkt->pts, std::hash<std::string_view>{}(payload));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    return out;
}

// True when every stream of `part` is the start of the same stream of `whole`.
bool isPrefixOf(const Packets& part, const Packets& whole) {
    for (const auto& [stream, packets] : part) {
        auto it = whole.find(stream);
        if (it == whole.end() || packets.size() > it->second.size() ||
            !std::equal(packets.begin(), packets.end(), it->second.begin()))
            return false;
    }
    return true;
}

// A file written and closed normally.
std::string recordFinished(const std::string& folder, int frames) {
    Clock clock;
    auto w = prepare(clock, folder);
    EXPECT_TRUE(w);
    if (!w || !w->OpenNextFile(1))
        return {};
    EXPECT_TRUE(writeSeconds(*w, frames));
    std::string path = w->m_fileName;
    EXPECT_EQ(w->m_wmWriter->Flush(), S_OK);
    EXPECT_EQ(w->m_wmWriter->EndWriting(), S_OK);
    w->m_writing = false;
    return path;
}

// One crashed and one finished recording, made once for every test; tests work on copies.
class Repair : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sources_ = new TempDir("lx-repair");
        fs::create_directory(sources_->path / "crash");
        fs::create_directory(sources_->path / "done");
        crashed_ = recordAndKill((sources_->path / "crash").string() + "/", kFramesBeforeKill);
        finished_ = recordFinished((sources_->path / "done").string() + "/", 50);
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(crashed_.empty());
        ASSERT_FALSE(finished_.empty());
    }
    std::string copyCrashed(const std::string& name = kName) {
        fs::copy_file(crashed_, dir_.file(name));
        return dir_.file(name);
    }

    static TempDir* sources_;
    static std::string crashed_, finished_;
    TempDir dir_{"lx-repair"};
};

TempDir* Repair::sources_ = nullptr;
std::string Repair::crashed_, Repair::finished_;

// What a crash leaves and what the repair makes of it, for the file as the kill left it and
// for the damage a crash of the machine adds: a last packet cut short, zeros after the data.
struct Damage {
    const char* name;
    int64_t cutBytes;        // taken off the end
    int64_t zeroBytes;       // zeros added at the end
    int framesMayLoseAtEnd;  // frames of a cut packet the repair leaves out
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class RepairCrash : public Repair, public ::testing::WithParamInterface<Damage> {};

TEST_P(RepairCrash, KilledWriterIsRepairedInPlace) {
    const Damage d = GetParam();
    const std::string path = copyCrashed();
    int64_t cutBytes = d.cutBytes;
    if (cutBytes < 0) {  // a cut through a sample, which the demuxer then hands out damaged
        const Packets whole = packetsOf(path);
        const std::string scratch = path + ".cut";
        for (cutBytes = 100; cutBytes < 3 * 3200; cutBytes += 100) {
            fs::copy_file(path, scratch, fs::copy_options::overwrite_existing);
            fs::resize_file(scratch, fs::file_size(scratch) - uint64_t(cutBytes));
            if (!isPrefixOf(packetsOf(scratch), whole))
                break;
        }
        fs::remove(scratch);
        ASSERT_LT(cutBytes, 3 * 3200) << "no cut gives a damaged sample";
    }
    if (cutBytes)
        fs::resize_file(path, fs::file_size(path) - uint64_t(cutBytes));
    if (d.zeroBytes)
        fs::resize_file(path, fs::file_size(path) + uint64_t(d.zeroBytes));

    // As the crash left it: decodable up to about a second before the kill, no duration.
    test::FileReport before = test::readBack(path);
    ASSERT_TRUE(before.opened);
    EXPECT_GE(before.videoFrames, kFramesBeforeKill - kFramesPerSecond);
    EXPECT_LE(before.videoFrames, kFramesBeforeKill);
    EXPECT_LT(before.durationSec, 1.0) << "an unfinished header says nothing of the length";
    EXPECT_TRUE(NeedsRepair(path));

    RepairResult r = RepairRecording(path);
    ASSERT_TRUE(r.repaired) << r.error;
    EXPECT_EQ(r.path, path);
    EXPECT_TRUE(r.error.empty());
    EXPECT_FALSE(NeedsRepair(path));
    EXPECT_EQ(dir_.names(), std::vector<std::string>{kName}) << "no temporary file left";

    test::FileReport after = test::readBack(path);
    ASSERT_TRUE(after.opened);
    EXPECT_EQ(after.streamCount, 2);
    EXPECT_EQ(after.audioStreamNumber, 1);
    EXPECT_EQ(after.videoStreamNumber, 2);
    EXPECT_EQ(after.width, kWidth);
    EXPECT_EQ(after.height, kHeight);
    EXPECT_GE(after.videoFrames, before.videoFrames - d.framesMayLoseAtEnd);
    EXPECT_LE(after.videoFrames, before.videoFrames);
    EXPECT_EQ(r.videoPackets, after.videoFrames);
    EXPECT_GT(r.audioPackets, 0);
    // Packets copied as they were, time stamps and stream numbers kept; none damaged by the
    // cut (the demuxer hands out the torn packet's sample, incomplete).
    const Packets copied = packetsOf(path), written = packetsOf(crashed_);
    EXPECT_TRUE(isPrefixOf(copied, written));
    if (cutBytes == 0) {
        EXPECT_EQ(copied, written);
    }
    EXPECT_GE(after.audioSamples, int64_t(after.videoFrames - 2) * (kAudioBytesPerFrame / 4));
    // The header now tells the length of what is in the file, and the index seeks.
    const double content = after.videoFrames / double(kFramesPerSecond);
    EXPECT_NEAR(after.durationSec, content, 0.25);
    EXPECT_NEAR(r.durationSec, after.durationSec, 0.01);
    EXPECT_TRUE(after.seekable);

    // Repairing again changes nothing.
    const std::vector<char> repaired = bytesOf(path);
    EXPECT_TRUE(RepairFolder(dir_.path.string()).empty());
    EXPECT_EQ(bytesOf(path), repaired);
}

INSTANTIATE_TEST_SUITE_P(Damages, RepairCrash,
                         ::testing::Values(Damage{"AsKilled", 0, 0, 0},
                                           Damage{"TornLastPacket", -1, 0, 2},
                                           Damage{"ZerosAfterData", 0, 9600, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Repair, FinishedFileNeedsNone) {
    const std::string path = dir_.file(kName);
    fs::copy_file(finished_, path);
    const std::vector<char> original = bytesOf(path);
    EXPECT_FALSE(NeedsRepair(path));
    EXPECT_TRUE(RepairFolder(dir_.path.string()).empty());
    EXPECT_EQ(bytesOf(path), original);

    // Cut short or grown, the same file is no longer finished.
    fs::resize_file(path, original.size() - 100);
    EXPECT_TRUE(NeedsRepair(path));
    writeBytes(path, original);
    fs::resize_file(path, original.size() + 100);
    EXPECT_TRUE(NeedsRepair(path));
}

// Files that cannot be repaired: the repair says why and leaves them as they were.
struct Broken {
    const char* name;
    int64_t keepBytes;   // of the crashed file; -1: none of it; -2: its header and the data's
                         // heading, no packet
    int64_t noiseBytes;  // pseudo-random bytes after what is kept
    bool needsRepair;
};

void PrintTo(const Broken& b, std::ostream* os) {
    *os << b.name;
}

class RepairBroken : public Repair, public ::testing::WithParamInterface<Broken> {};

TEST_P(RepairBroken, FailsCleanlyAndLeavesTheFile) {
    const Broken b = GetParam();
    std::vector<char> bytes;
    if (b.keepBytes != -1) {
        bytes = bytesOf(crashed_);
        uint64_t headerBytes = 0;
        std::memcpy(&headerBytes, bytes.data() + 16, 8);  // little-endian, as this machine
        bytes.resize(b.keepBytes == -2 ? size_t(headerBytes + 50) : size_t(b.keepBytes));
    }
    uint32_t seed = 12345;
    for (int64_t i = 0; i < b.noiseBytes; ++i) {
        seed = seed * 1103515245 + 12345;
        bytes.push_back(char(seed >> 24));
    }
    const std::string path = dir_.file(kName);
    writeBytes(path, bytes);

    EXPECT_EQ(NeedsRepair(path), b.needsRepair);
    RepairResult r = RepairRecording(path);
    EXPECT_FALSE(r.repaired);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(bytesOf(path), bytes);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{kName});
    EXPECT_EQ(DescribeRepair(r), std::string("Could not repair ") + kName + ": " + r.error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RepairBroken,
    ::testing::Values(Broken{"Empty", -1, 0, true},                // killed as it was created
                      Broken{"HalfAHeader", 500, 0, true},         //
                      Broken{"HeaderThenNoise", -2, 20000, true},  // no packet parses
                      Broken{"Noise", -1, 20000, false}),          // not a recording at all
    [](const auto& info) { return std::string(info.param.name); });

// A recorder killed right after a file's header was written leaves a file with no packet: it
// is removed once, with a line that says so, instead of being reported at every start.
TEST_F(Repair, AHeaderOnlyFileIsRemovedOnce) {
    std::vector<char> bytes = bytesOf(crashed_);
    uint64_t headerBytes = 0;
    std::memcpy(&headerBytes, bytes.data() + 16, 8);
    bytes.resize(size_t(headerBytes + 50));  // the header and the data object's heading
    const std::string path = dir_.file(kName);
    writeBytes(path, bytes);
    ASSERT_TRUE(NeedsRepair(path));

    std::vector<RepairResult> results = RepairFolder(dir_.path.string() + "/");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].removed);
    EXPECT_FALSE(results[0].repaired);
    EXPECT_EQ(DescribeRepair(results[0]).rfind(std::string("Removed ") + kName + ": ", 0), 0u)
        << DescribeRepair(results[0]);
    EXPECT_TRUE(dir_.names().empty());
    EXPECT_TRUE(RepairFolder(dir_.path.string() + "/").empty()) << "said once";
}

TEST_F(Repair, FolderRepairsOnlyRecordingsAndNotThroughLinks) {
    const std::string crashed = copyCrashed();
    const std::string done = dir_.file("00002-20240301115500.wmv");
    fs::copy_file(finished_, done);
    // A recording name that is a link to an unfinished file elsewhere, an unfinished file
    // under another name, and the temporary file of a repair that was interrupted.
    TempDir elsewhere("lx-repair");
    fs::copy_file(crashed_, elsewhere.file("target.wmv"));
    fs::create_symlink(elsewhere.file("target.wmv"), dir_.file("00004-20240301120500.wmv"));
    fs::copy_file(crashed_, dir_.file("holiday.wmv"));
    writeBytes(crashed + ".repair.tmp", {'x'});
    const std::vector<char> target = bytesOf(elsewhere.file("target.wmv"));
    const std::vector<char> doneBytes = bytesOf(done);

    std::vector<RepairResult> results = RepairFolder(dir_.path.string() + "/");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].path, crashed);
    EXPECT_TRUE(results[0].repaired) << results[0].error;
    EXPECT_EQ(DescribeRepair(results[0]).rfind(std::string("Repaired ") + kName + ": ", 0), 0u)
        << DescribeRepair(results[0]);
    EXPECT_FALSE(NeedsRepair(crashed));
    EXPECT_EQ(bytesOf(elsewhere.file("target.wmv")), target);
    EXPECT_EQ(bytesOf(done), doneBytes);
    EXPECT_TRUE(NeedsRepair(dir_.file("holiday.wmv")));
    EXPECT_FALSE(NeedsRepair(dir_.file("00004-20240301120500.wmv"))) << "never through a link";
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"00002-20240301115500.wmv", kName,
                                                      "00004-20240301120500.wmv", "holiday.wmv"}));
    EXPECT_TRUE(RepairFolder(dir_.path.string() + "/").empty());
    EXPECT_TRUE(RepairFolder(dir_.file("missing")).empty());
}

TEST_F(Repair, FileOpenForWritingIsLeftAlone) {
    const std::string path = copyCrashed();
    {
        int probe = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(probe, 0);
        int leased = fcntl(probe, F_SETLEASE, F_RDLCK);
        if (leased == 0)
            fcntl(probe, F_SETLEASE, F_UNLCK);
        ::close(probe);
        if (leased != 0)
            GTEST_SKIP() << "file leases are not available here: " << std::strerror(errno);
    }
    const std::vector<char> original = bytesOf(path);
    int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);  // a recorder still at work
    ASSERT_GE(writer, 0);
    RepairResult r = RepairRecording(path);
    ::close(writer);
    EXPECT_FALSE(r.repaired);
    EXPECT_NE(r.error.find("open for writing"), std::string::npos) << r.error;
    EXPECT_EQ(bytesOf(path), original);
    EXPECT_TRUE(RepairRecording(path).repaired) << "once the writer has gone";
}

TEST_F(Repair, ExistingTemporaryFileIsNotOverwritten) {
    const std::string path = copyCrashed();
    writeBytes(path + ".repair.tmp", {'k', 'e', 'e', 'p'});
    const std::vector<char> original = bytesOf(path);
    RepairResult r = RepairRecording(path);
    EXPECT_FALSE(r.repaired);
    EXPECT_NE(r.error.find(".repair.tmp"), std::string::npos) << r.error;
    EXPECT_EQ(bytesOf(path), original);
    EXPECT_EQ(bytesOf(path + ".repair.tmp"), (std::vector<char>{'k', 'e', 'e', 'p'}));
}

// A folder the repair cannot write into: the permission bits for an ordinary user, a file
// system mounted read-only for root (who passes over permission bits).
TEST_F(Repair, ReadOnlyFolderFailsAndLosesNothing) {
    const std::string folder = dir_.file("ro");
    fs::create_directory(folder);
    bool mounted = false;
    if (geteuid() == 0) {
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs to make read-only: " << std::strerror(errno);
        mounted = true;
    }
    struct Unmount {
        std::string dir;
        bool on;
        ~Unmount() {
            if (on)
                umount2(dir.c_str(), MNT_DETACH);
        }
    } unmount{folder, mounted};
    const std::string path = folder + "/" + kName;
    fs::copy_file(crashed_, path);
    const std::vector<char> original = bytesOf(path);
    if (mounted) {
        ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    } else {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }

    EXPECT_TRUE(NeedsRepair(path));
    std::vector<RepairResult> results = RepairFolder(folder);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].repaired);
    EXPECT_NE(results[0].error.find("cannot create"), std::string::npos) << results[0].error;
    EXPECT_EQ(bytesOf(path), original);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
    if (!mounted)
        fs::permissions(folder, fs::perms::owner_all);
}

}  // namespace
}  // namespace lx
