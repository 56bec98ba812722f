// lumarectix-verify on chains that lumarectix-record really recorded from the test signal:
// every kind of tampering is flagged and named; an untouched chain, one thinned by retention
// and one killed again and again and repaired verify clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/folder.h"
#include "recorder/housekeeping.h"
#include "recorder/manifest.h"
#include "recorder/recorder.h"
#include "recorder/verify.h"
#include "tests/app/child.h"
#include "tests/test_seed.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

std::string tempFolder(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/lx-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    return std::string(made ? made : "/tmp") + "/";
}

// How long a program run here may take at most (real time): far more than any needs.
constexpr int kRunSec = 600;

std::vector<std::string> recordArgs(const std::string& folder, const std::string& forSeconds) {
    return {LX_RECORD_BINARY,
            "--driver",
            "Test Signal",
            "--folder",
            folder,
            "--file-length",
            "2s",
            "--for",
            forSeconds,
            "--clock-speed",
            "4",
            "--bitrate",
            "256"};
}

struct Verified {
    int exitCode = -1;
    std::string output;
};
Verified verify(const std::string& folder, bool deep = false) {
    std::vector<std::string> args = {LX_VERIFY_BINARY, folder};
    if (deep)
        args.push_back("--deep");
    ChildProcess c(args);
    Verified v;
    v.exitCode = ExitCode(c.wait(kRunSec));
    v.output = c.output();
    return v;
}

std::vector<std::string> recordings(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (MatchesRecordingPattern(e.path().filename().string()))
            names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> manifestLines(const std::string& folder) {
    return ReadManifest(folder + kManifestName).lines;
}
void writeManifest(const std::string& folder, const std::vector<std::string>& lines) {
    std::ofstream out(folder + kManifestName, std::ios::trunc);
    for (const std::string& l : lines)
        out << l << "\n";
}

class EvidenceChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("LUMARECTIX_SETTINGS_DIR", tempFolder("settings").c_str(), 1);
        master_ = new std::string(tempFolder("master"));
        ChildProcess rec(recordArgs(*master_, "9s"));
        ASSERT_EQ(ExitCode(rec.wait(kRunSec)), 0) << rec.output();
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*master_, ec);
        delete master_;
    }
    std::string copyOfMaster() {
        std::string dir = tempFolder("tamper");
        fs::copy(*master_, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return dir;
    }
    static std::string* master_;
};
std::string* EvidenceChain::master_ = nullptr;

TEST_F(EvidenceChain, UntouchedChainVerifiesAlsoDecoded) {
    std::vector<std::string> names = recordings(*master_);
    ASSERT_GE(names.size(), 4u);
    Verified v = verify(*master_, /*deep=*/true);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    EXPECT_NE(v.output.find("OK: "), std::string::npos) << v.output;
}

TEST_F(EvidenceChain, EveryKindOfTamperingIsFlaggedAndNamed) {
    // names[1] and names[2] are whole files in the middle of the chain; manifest lines 0 and 1
    // are the manifest's own line and the recording's start, lines 2.. the files.
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::vector<std::string>& names)> tamper;
        std::function<std::string(const std::vector<std::string>& names)> expected;
    };
    auto text = [](const char* s) { return [s](const std::vector<std::string>&) { return s; }; };
    const Case cases[] = {
        {"one byte changed in a file",
         [](const std::string& dir, const std::vector<std::string>& n) {
             std::fstream f(dir + n[1], std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(20000);
             char c = 0;
             f.read(&c, 1);
             c = char(c ^ 0x01);
             f.seekp(20000);
             f.write(&c, 1);
         },
         [](const std::vector<std::string>& n) { return "edited file " + n[1]; }},
        {"a file deleted",
         [](const std::string& dir, const std::vector<std::string>& n) { fs::remove(dir + n[1]); },
         [](const std::vector<std::string>& n) { return "missing file " + n[1]; }},
        {"two files swapped by name",
         [](const std::string& dir, const std::vector<std::string>& n) {
             fs::rename(dir + n[1], dir + "swap");
             fs::rename(dir + n[2], dir + n[1]);
             fs::rename(dir + "swap", dir + n[2]);
         },
         [](const std::vector<std::string>& n) {
             return "reordered files: " + n[1] + " holds the content listed for " + n[2];
         }},
        {"a file inserted",
         [](const std::string& dir, const std::vector<std::string>& n) {
             fs::copy_file(dir + n[1], dir + "00077-20300101000000.wmv");
         },
         text("unlisted file 00077-20300101000000.wmv")},
        {"a manifest line edited",
         [](const std::string& dir, const std::vector<std::string>&) {
             std::vector<std::string> lines = manifestLines(dir);
             size_t at = lines[3].find(" frames=");
             lines[3].replace(at, 8, " frames=1");  // frames=50 becomes frames=150
             writeManifest(dir, lines);
         },
         text("edited line 4")},
        {"a line deleted",
         [](const std::string& dir, const std::vector<std::string>&) {
             std::vector<std::string> lines = manifestLines(dir);
             lines.erase(lines.begin() + 3);
             writeManifest(dir, lines);
         },
         text("deleted line: seq 3 missing before line 4")},
        {"lines reordered",
         [](const std::string& dir, const std::vector<std::string>&) {
             std::vector<std::string> lines = manifestLines(dir);
             std::swap(lines[3], lines[4]);
             writeManifest(dir, lines);
         },
         text("reordered lines: line 4 has seq 4")},
        {"the manifest truncated mid-line",
         [](const std::string& dir, const std::vector<std::string>&) {
             fs::resize_file(dir + kManifestName, fs::file_size(dir + kManifestName) - 40);
         },
         text("torn line")},
        {"a file replaced by a re-encode with the same frame count",
         [](const std::string& dir, const std::vector<std::string>& n) {
             std::string out = dir + "reencoded.asf";
             ChildProcess ff({"/usr/bin/ffmpeg", "-v", "error", "-i", dir + n[2], "-fps_mode",
                              "passthrough", "-c:v", "wmv2", "-b:v", "300k", "-c:a", "wmav2", "-f",
                              "asf", out});
             ASSERT_EQ(ExitCode(ff.wait(kRunSec)), 0) << "ffmpeg";
             int64_t a = 0, b = 0, sa = 0, sb = 0;
             std::string err;
             ASSERT_TRUE(DecodeCounts(dir + n[2], &a, &sa, &err)) << err;
             ASSERT_TRUE(DecodeCounts(out, &b, &sb, &err)) << err;
             ASSERT_EQ(a, b);  // the same frames: only the hash can tell
             fs::rename(out, dir + n[2]);
         },
         [](const std::vector<std::string>& n) { return "edited file " + n[2]; }},
    };
    if (access("/usr/bin/ffmpeg", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg (tools/install-deps.sh --test) makes the re-encoded file";
    const std::vector<std::string> names = recordings(*master_);
    ASSERT_GE(names.size(), 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = copyOfMaster();
        c.tamper(dir, names);
        Verified v = verify(dir);
        EXPECT_EQ(v.exitCode, 1) << v.output;
        EXPECT_NE(v.output.find(c.expected(names)), std::string::npos)
            << "expected \"" << c.expected(names) << "\" in:\n"
            << v.output;
        EXPECT_NE(v.output.find("FAILED"), std::string::npos);
        fs::remove_all(dir);
    }
}

TEST_F(EvidenceChain, ChainThinnedByRetentionVerifies) {
    std::string dir = copyOfMaster();
    const std::vector<std::string> names = recordings(dir);
    ASSERT_GE(names.size(), 4u);
    // A day after the third file opened: with one day kept, the first two expire.
    const std::time_t third = RecordingOpenTime(names[2]);
    Clock later(1.0, [third] { return std::chrono::system_clock::from_time_t(third + 86400); });
    {
        COARecorder recorder(later, CaptureConfig{});
        ASSERT_EQ(recorder.SetRecordingFolder(dir), 0);
        recorder.m_keepDays = 1;
        EXPECT_EQ(recorder.RunRetention(), 2);
    }
    EXPECT_EQ(recordings(dir).size(), names.size() - 2);
    Verified v = verify(dir);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    // Without the expiry lines the same folder is two missing files.
    std::vector<std::string> lines = manifestLines(dir);
    ASSERT_NE(lines.back().find(" ev=expire "), std::string::npos);
    lines.resize(lines.size() - 2);
    writeManifest(dir, lines);
    Verified cut = verify(dir);
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.output.find("missing file " + names[0]), std::string::npos) << cut.output;
    fs::remove_all(dir);
}

TEST_F(EvidenceChain, ExportOfARangeSpanningThreeFilesIsBitIdenticalWithAJoinedCopy) {
    // From the middle of the second file to the middle of the fourth.
    std::vector<ManifestLine> files;
    for (const std::string& text : manifestLines(*master_)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "file")
            files.push_back(l);
    }
    ASSERT_GE(files.size(), 4u);
    auto middle = [](const ManifestLine& l) {
        return (ParseUtcMs(l.get("first_utc")) + ParseUtcMs(l.get("last_utc"))) / 2;
    };
    const int64_t fromMs = middle(files[1]), toMs = middle(files[3]);
    const std::string parent = tempFolder("export");
    std::string out = parent + "bundle";
    const std::string joined = parent + "joined.wmv";
    ChildProcess ex({LX_EXPORT_BINARY, "--from", FormatUtc(fromMs), "--to", FormatLocal(toMs),
                     "--out", out, *master_, "--join", joined});
    ASSERT_EQ(ExitCode(ex.wait(kRunSec)), 0) << ex.output();
    out += "/";
    std::vector<std::string> exported = recordings(out);
    ASSERT_EQ(exported.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exported[size_t(i)], files[size_t(i) + 1].get("name"));
        std::ifstream a(*master_ + exported[size_t(i)], std::ios::binary);
        std::ifstream b(out + exported[size_t(i)], std::ios::binary);
        std::string da((std::istreambuf_iterator<char>(a)), {});
        std::string db((std::istreambuf_iterator<char>(b)), {});
        EXPECT_TRUE(!da.empty() && da == db) << exported[size_t(i)] << " is not bit-identical";
    }
    for (const char* name : {"README.txt", "key.pub", "export.txt"})
        EXPECT_TRUE(fs::exists(out + name)) << name;
    // The bundle's manifest is the master's from its first line to the last exported file's.
    std::vector<std::string> master = manifestLines(*master_), bundle = manifestLines(out);
    ASSERT_LE(bundle.size(), master.size());
    EXPECT_TRUE(std::equal(bundle.begin(), bundle.end(), master.begin()));
    EXPECT_NE(bundle.back().find("name=" + exported.back()), std::string::npos);

    Verified v = verify(out, /*deep=*/true);
    EXPECT_EQ(v.exitCode, 0) << v.output;

    // The joined viewing copy: it decodes, runs from the range's first frame to its last
    // (within one frame of each end), and says in its title that it is a copy.
    FileReport copy = readBack(joined);
    int64_t frames = 0, samples = 0;
    std::string error;
    EXPECT_TRUE(DecodeCounts(joined, &frames, &samples, &error)) << error;
    ASSERT_FALSE(copy.videoPts100ns.empty());
    const double frameMs = 40;
    EXPECT_NEAR(double(copy.videoPts100ns.front()) / 10000, 0, frameMs);
    EXPECT_NEAR(double(copy.videoPts100ns.back()) / 10000, double(toMs - fromMs), frameMs);
    EXPECT_NEAR(double(frames), double(toMs - fromMs) / frameMs, 2);
    std::ifstream j(joined, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(j)), {});
    std::string label;
    for (char c : std::string("VIEWING COPY, NOT EVIDENCE"))
        label += std::string{c, '\0'};  // the title is UTF-16
    EXPECT_NE(bytes.find(label), std::string::npos);
    EXPECT_EQ(v.output.find("joined"), std::string::npos) << "the copy is not part of the bundle";

    fs::remove(out + exported[1]);
    Verified gone = verify(out);
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.output.find("missing file " + exported[1]), std::string::npos) << gone.output;
    fs::remove_all(parent);
}

// The real recorder at real-time speed under libfaketime, its wall clock set an hour forward
// and back again while it records: a new file at each step, named in the new local time, a
// line for each step, and the chain verifies.
TEST(EvidenceFaketime, WallClockSetForwardAndBackMidRecording) {
#ifdef LX_SANITIZER_BUILD
    GTEST_SKIP() << "libfaketime cannot be preloaded ahead of a sanitizer's runtime";
#endif
    const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(lib, R_OK) != 0)
        GTEST_SKIP() << "faketime (tools/install-deps.sh --test) sets the clock under the recorder";
    const std::string dir = tempFolder("faketime");
    const std::string offsetFile =
        dir + "../" + fs::path(dir).parent_path().filename().string() + ".faketime";
    auto setOffset = [&](const char* offset) {
        std::ofstream(offsetFile, std::ios::trunc) << offset << "\n";
    };
    setOffset("+0");
    setenv("LUMARECTIX_SETTINGS_DIR", tempFolder("settings").c_str(), 1);
    ChildProcess rec({LX_RECORD_BINARY, "--driver", "Test Signal", "--folder", dir, "--file-length",
                      "60s", "--for", "7s", "--bitrate", "256"},
                     {{"TZ", "Europe/Berlin"},
                      {"LD_PRELOAD", lib},
                      {"FAKETIME_TIMESTAMP_FILE", offsetFile},
                      {"FAKETIME_NO_CACHE", "1"},
                      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
    ASSERT_TRUE(rec.readUntilSeen("REC 00:00:02", 1, kRunSec)) << rec.output();
    setOffset("+3600");
    ASSERT_TRUE(rec.readUntilSeen("REC 00:00:04", 1, kRunSec)) << rec.output();
    setOffset("+0");
    ASSERT_EQ(ExitCode(rec.wait(kRunSec)), 0) << rec.output();

    std::vector<std::string> names = recordings(dir);
    ASSERT_EQ(names.size(), 3u) << rec.output();
    auto hour = [](const std::string& name) { return std::stoi(name.substr(14, 2)); };
    EXPECT_EQ((hour(names[1]) - hour(names[0]) + 24) % 24, 1) << names[0] << " " << names[1];
    EXPECT_EQ(hour(names[2]), hour(names[0])) << names[2];
    std::vector<int64_t> steps;
    for (const std::string& text : manifestLines(dir)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "clockstep")
            steps.push_back(l.getInt("step_ms"));
    }
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_NEAR(double(steps[0]), 3'600'000, 1000);
    EXPECT_NEAR(double(steps[1]), -3'600'000, 1000);
    Verified v = verify(dir);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    fs::remove_all(dir);
    fs::remove(offsetFile);
}

// Killed at random moments (also while a file is being closed and its line written), then
// started again: each start repairs what the kill left open and lists it, every file that was
// closed is still there and whole, and the manifest verifies.
TEST_F(EvidenceChain, KilledAtRandomMomentsThenRepairedVerifies) {
    std::string dir = tempFolder("killed");
    LX_TEST_SEED(seed, FreshSeed());
    std::mt19937 random(seed);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ChildProcess rec(recordArgs(dir, "120s"));
        // A file switch every half second of real time: kill within one of them.
        ASSERT_TRUE(rec.readUntilSeen("EVT_NEW_FILE", 1 + int(random() % 2), kRunSec))
            << rec.output();
        usleep(useconds_t(random() % 600'000));
        rec.signal(SIGKILL);
        rec.wait(kRunSec);
    }
    ChildProcess last(recordArgs(dir, "1s"));
    ASSERT_EQ(ExitCode(last.wait(kRunSec)), 0) << last.output();
    Verified v = verify(dir);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    int repairs = 0;
    for (const std::string& l : manifestLines(dir))
        repairs += l.find(" ev=repair ") != std::string::npos;
    EXPECT_GE(repairs, 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lx::test
