// COAWriter's configuration, clocks and file handling; CCodecInfo and CProfile lookups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "tests/wmoutput/media_readback.h"
#include "tests/wmoutput/writer_fixtures.h"
#include "wmoutput/codec_info.h"
#include "wmoutput/profile.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_interface.h"
#include "wmoutput/writer.h"

namespace lx {
namespace {

namespace fs = std::filesystem;

// Gives a writer the names, picture format and folder that a profile and a file name need.
// ApplyProfile is left to the test, so a case can first spoil one setting. The folder must end in
// a slash, since the file name is appended to it directly.
void configure(COAWriter& w, const std::string& folder, int width = 320, int height = 240) {
    w.SetAudioFormatName("VBR Quality 50, 44 kHz, stereo VBR");
    w.SetVideoCodecName(ResolveVideoCodecName("Windows Media Video 9"));
    w.m_videoFormat = Yuy2Format(width, height);
    w.m_hasVideoFormat = true;
    w.m_folder = folder;
}

// Returns a buffer holding a reference that the caller must release. Its block is filled with one
// byte value, which is enough where the test does not look at the picture itself.
COAINSSBuffer* sample(uint32_t bytes, uint8_t fill = 60) {
    COAINSSBuffer* b = nullptr;
    CreateSampleBuffer(&b);
    b->AddRef();
    AllocateBlock(b, bytes);
    uint8_t* data = nullptr;
    b->GetBuffer(&data);
    std::fill(data, data + bytes, fill);
    return b;
}

// Writes one throwaway buffer and passes on WriteMediaSample's result. Video gets a flat picture
// of bytes 90, anything else zeros, which in 16-bit PCM is silence. The reference is dropped
// straight after the write, whether it succeeded or not.
int write(COAWriter& w, uint32_t bytes, int kind) {
    COAINSSBuffer* b = sample(bytes, kind == kSampleVideo ? 90 : 0);
    int r = w.WriteMediaSample(b, kind);
    b->Release();
    return r;
}

TEST(WriterCatalogue, NamesAndLookups) {
    EXPECT_EQ(ResolveVideoCodecName("Windows Media Video 9"), "Windows Media Video 9");
    EXPECT_EQ(ResolveVideoCodecName("Windows Media Video 7"), "Windows Media Video 7");
    EXPECT_EQ(ResolveVideoCodecName("Windows Media Video 8"), "Windows Media Video 8");
    // An unlisted name falls back to version 9. The table itself does no such thing: the same name
    // misses in the lookups below, so a name has to be resolved before it is looked up.
    EXPECT_EQ(ResolveVideoCodecName("Windows Media Video 10"), "Windows Media Video 9");

    IWMProfileManager* manager = nullptr;
    ASSERT_EQ(WMCreateProfileManager(&manager), S_OK);
    CCodecInfo video(manager, WMMEDIATYPE_Video);
    CCodecInfo audio(manager, WMMEDIATYPE_Audio);
    // A media type that is neither video nor audio; the table made for it finds nothing, even for
    // a name the video table holds.
    const GUID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    CCodecInfo none(manager, other);
    CCodecInfo noManager(nullptr, WMMEDIATYPE_Audio);
    EXPECT_EQ(noManager.EnumerateFormats(), -1);

    struct Lookup {
        CCodecInfo* table;
        const char* key;
        bool found;
    };
    // Keys match exactly: a different case or one extra space is a miss.
    const Lookup lookups[] = {
        {&video, "Windows Media Video 8", true},
        {&video, "Windows Media Video 7", true},
        {&video, "Windows Media Video 9", true},  // our own encoder
        {&video, "Windows Media Video 10", false},
        {&video, "windows media video 8", false},
        {&audio, "VBR Quality 50, 44 kHz, stereo VBR", true},
        {&audio, "VBR Quality 75, 44 kHz, stereo VBR", true},
        {&audio, "VBR Quality 90, 44 kHz, stereo VBR", true},
        {&audio, "VBR Quality 90, 44 kHz, stereo  VBR", false},
        {&audio, "vbr quality 90, 44 kHz, stereo VBR", false},
        {&audio, "64 kbps, 44 kHz, stereo CBR", false},  // listed only with VBR off
        {&none, "Windows Media Video 8", false},
        {&noManager, "VBR Quality 50, 44 kHz, stereo VBR", false},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.key);
        // Starts as a non-null dummy, so a miss passes only if FindStreamConfig itself stores
        // null. Were it left alone, the next check would fail for the entries expected to miss.
        IWMStreamConfig* c = reinterpret_cast<IWMStreamConfig*>(1);
        // The result is 0 for a hit and a miss alike; a caller has to test the pointer to tell
        // them apart.
        EXPECT_EQ(l.table->FindStreamConfig(l.key, &c), 0);
        EXPECT_EQ(c != nullptr, l.found);
        safeRelease(c);
    }
    EXPECT_EQ(video.m_formats.size(), 3u);  // one entry per codec, whatever its format count

    // The same stored object twice, each time with a reference of its own.
    IWMStreamConfig* a = nullptr;
    IWMStreamConfig* b = nullptr;
    audio.FindStreamConfig("VBR Quality 75, 44 kHz, stereo VBR", &a);
    audio.FindStreamConfig("VBR Quality 75, 44 kHz, stereo VBR", &b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->AddRef(), 4u);  // table + two lookups + this one
    // a and b are one object, so these three releases take the count from 4 to 1 and leave the
    // table its own reference.
    a->Release();
    a->Release();
    b->Release();
    manager->Release();
}

// The second SetVideoStream must replace stream 2, not add a third. Size, bit rate and frame time
// differ between the two calls, so the values read back show which call they came from.
TEST(WriterProfile, SetVideoStreamTwiceLeavesOneStreamTwo) {
    IWMProfileManager* manager = nullptr;
    ASSERT_EQ(WMCreateProfileManager(&manager), S_OK);
    CCodecInfo video(manager, WMMEDIATYPE_Video);
    CCodecInfo audio(manager, WMMEDIATYPE_Audio);
    IWMStreamConfig* v = nullptr;
    IWMStreamConfig* a = nullptr;
    video.FindStreamConfig("Windows Media Video 8", &v);
    audio.FindStreamConfig("VBR Quality 90, 44 kHz, stereo VBR", &a);
    CProfile p;
    ASSERT_EQ(p.SetAudioStream(a), S_OK);
    ASSERT_EQ(p.SetVideoStream(v, Yuy2Format(640, 480), 262'144, 80'000'000, 90, 400'000), S_OK);
    ASSERT_EQ(p.SetVideoStream(v, Yuy2Format(720, 576), 1'048'576, 40'000'000, 90, 333'667), S_OK);
    uint32_t count = 0;
    p.m_profile->GetStreamCount(&count);
    EXPECT_EQ(count, 2u);
    IWMStreamConfig* stream2 = nullptr;
    ASSERT_EQ(p.m_profile->GetStreamByNumber(2, &stream2), S_OK);
    IWMMediaProps* props = nullptr;
    ASSERT_EQ(stream2->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)), S_OK);
    uint32_t size = 0;
    // Called without a block, GetMediaType reports the size needed. The second call fills the
    // structure with the format data behind it in the same block, so pbFormat is good only while
    // that vector lives.
    props->GetMediaType(nullptr, &size);
    std::vector<uint8_t> block(size);
    auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(block.data());
    ASSERT_EQ(props->GetMediaType(type, &size), S_OK);
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 720);
    EXPECT_EQ(info->rcTarget.bottom, 576);
    EXPECT_EQ(info->dwBitRate, 1'048'576u);
    EXPECT_EQ(info->AvgTimePerFrame, 333'667);
    props->Release();
    stream2->Release();

    IWMStreamConfig* stream1 = nullptr;
    ASSERT_EQ(p.m_profile->GetStreamByNumber(1, &stream1), S_OK);  // audio untouched
    stream1->Release();
    const auto* audioType = reinterpret_cast<const WM_MEDIA_TYPE*>(p.m_audioMediaType.data());
    EXPECT_EQ(audioType->lSampleSize, 2u);  // 16 bits
    v->Release();
    a->Release();
    manager->Release();
}

TEST(WriterConfig, EdgeCases) {
    Clock clock;
    TempDir dir("lx-wmcfg");
    struct Case {
        const char* name;
        std::function<void(COAWriter&)> run;
    };
    // Each case gets a new writer, but all share one folder and clock. The cases that open a file
    // use different numbers, which keeps their file names apart.
    const Case cases[] = {
        {"empty audio name: -1 even with a video format",
         [&](COAWriter& w) {
             w.SetVideoCodecName("Windows Media Video 8");
             w.m_hasVideoFormat = true;
             EXPECT_EQ(w.ApplyProfile(), -1);
         }},
        {"no video format: -2",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             // Undoes one thing configure set. Both names are still there, so the missing picture
             // format is the sole reason for the failure.
             w.m_hasVideoFormat = false;
             EXPECT_EQ(w.ApplyProfile(), -2);
         }},
        {"unknown codec: -4; unknown audio format: -5",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             // Set without ResolveVideoCodecName, which would have turned it into version 9. The
             // setter takes any name while nothing is being written; the miss shows up in
             // ApplyProfile.
             w.SetVideoCodecName("Windows Media Video 10");
             EXPECT_EQ(w.ApplyProfile(), -4);
             w.SetVideoCodecName("Windows Media Video 8");
             w.SetAudioFormatName("VBR Quality 60, 44 kHz, stereo VBR");
             EXPECT_EQ(w.ApplyProfile(), -5);
         }},
        {"a capture format no input takes: -7",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             w.m_videoFormat.header.biBitCount = 24;
             EXPECT_EQ(w.ApplyProfile(), -7);
         }},
        {"applied profile selects 44.1 kHz 16-bit stereo PCM; a new codec name clears it",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             ASSERT_EQ(w.ApplyProfile(), 0);
             EXPECT_TRUE(w.m_profileApplied);
             EXPECT_EQ(w.m_audioFormat.wFormatTag, kWaveFormatPcm);
             // 44100 samples × 2 channels × 2 bytes = 176400 bytes a second, and 2 × 2 = 4 bytes
             // for one sample of both channels.
             EXPECT_EQ(w.m_audioFormat.nAvgBytesPerSec, 176'400u);
             EXPECT_EQ(w.m_audioFormat.nBlockAlign, 4u);
             // Setting the name it already has keeps the applied profile; a changed name drops it.
             w.SetVideoCodecName(w.m_videoCodecName);
             EXPECT_TRUE(w.m_profileApplied);
             w.SetVideoCodecName("Windows Media Video 7");
             EXPECT_FALSE(w.m_profileApplied);
         }},
        {"refused while writing; OpenNextFile again changes nothing",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             ASSERT_EQ(w.ApplyProfile(), 0);
             ASSERT_TRUE(w.OpenNextFile(1));
             const std::string name = w.m_fileName;
             EXPECT_EQ(write(w, 320 * 240 * 2, kSampleVideo), 0);
             EXPECT_EQ(w.SetVideoCodecName("Windows Media Video 7"), -1);
             EXPECT_EQ(w.SetAudioFormatName("VBR Quality 90, 44 kHz, stereo VBR"), -1);
             EXPECT_EQ(w.SetWriterFrameRate(29.97f), -1);
             EXPECT_EQ(w.ApplyProfile(), -6);
             EXPECT_EQ(w.m_videoCodecName, "Windows Media Video 9");
             // Still the 25 fps value: the refused 29.97 would have made it 333667.
             EXPECT_EQ(w.m_frameDuration, 400'000u);
             // Reports success because a file is already open, yet starts no second one. The name
             // and the clock checked below stay those of file 1; a fresh file would have put the
             // clock back to 0.
             EXPECT_TRUE(w.OpenNextFile(2));
             EXPECT_EQ(w.m_fileName, name);
             EXPECT_EQ(w.m_videoTime, 400'000);
         }},
        {"clock at 25: 0, 400000, ...; audio 7056-byte buffers step 400000; 176400 bytes = 1 s",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             ASSERT_EQ(w.ApplyProfile(), 0);
             ASSERT_EQ(w.SetWriterFrameRate(25.0f), S_OK);
             EXPECT_EQ(w.m_frameDuration, 400'000u);
             ASSERT_TRUE(w.OpenNextFile(3));
             for (int i = 0; i < 25; ++i) {
                 EXPECT_EQ(w.m_videoTime, i * 400'000);
                 // Audio time comes from the bytes written: 7056 / 176400 = 0.04 s, or 400000
                 // units of 100 ns, exactly one frame at 25 fps. After 25 rounds both clocks stand
                 // at one second.
                 EXPECT_EQ(w.m_audioBytesWritten * 10'000'000 / 176'400, uint64_t(i) * 400'000);
                 EXPECT_EQ(write(w, 320 * 240 * 2, kSampleVideo), 0);
                 EXPECT_EQ(write(w, 7056, kSampleAudio), 0);
             }
             EXPECT_EQ(w.m_audioBytesWritten * 10'000'000 / 176'400, 10'000'000u);
             EXPECT_EQ(write(w, 10, 7), 0);  // other kinds write nothing
         }},
        {"clock at 29.97: 333667 a frame",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             ASSERT_EQ(w.ApplyProfile(), 0);
             ASSERT_EQ(w.SetWriterFrameRate(29.97f), S_OK);
             // 10000000 / 29.97 rounds to 333667. The clock adds this whole number for each frame,
             // so the third step lands on 3 × 333667 = 1001001.
             EXPECT_EQ(w.m_frameDuration, 333'667u);
             ASSERT_TRUE(w.OpenNextFile(4));
             for (int64_t expected : {0, 333'667, 667'334, 1'001'001}) {
                 EXPECT_EQ(w.m_videoTime, expected);
                 EXPECT_EQ(write(w, 320 * 240 * 2, kSampleVideo), 0);
             }
         }},
        {"audio without a selected input: -1 and nothing written",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             w.SetAudioFormatName("no such format");
             // Fails on the unknown audio name, and that failure is the set-up: it leaves no audio
             // input selected for the write below.
             w.ApplyProfile();
             EXPECT_EQ(write(w, 7056, kSampleAudio), -1);
             EXPECT_EQ(w.m_audioBytesWritten, 0u);
         }},
        {"a short video frame is refused, the clock goes on",
         [&](COAWriter& w) {
             configure(w, dir.folder());
             ASSERT_EQ(w.ApplyProfile(), 0);
             ASSERT_TRUE(w.OpenNextFile(5));
             // 100 bytes where a 320 × 240 picture needs 153600. The clock still moves one frame
             // on, so later pictures keep their place against the sound.
             EXPECT_EQ(write(w, 100, kSampleVideo), -1);
             EXPECT_EQ(w.m_videoTime, 400'000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COAWriter w(&clock);
        c.run(w);
    }
}

TEST(WriterFiles, FileNameAndDeletingAnOpenWriterFinalisesTheFile) {
    Clock clock;
    TempDir dir("lx-wmcfg");
    std::string path;
    {
        // The inner scope destroys the writer without EndWriting, so the duration and seekability
        // read back below depend on its destructor finishing the file.
        COAWriter w(&clock);
        configure(w, dir.folder());
        ASSERT_EQ(w.ApplyProfile(), 0);
        ASSERT_EQ(w.SetWriterFrameRate(25.0f), S_OK);
        LocalTime t = clock.localTime();
        ASSERT_TRUE(w.OpenNextFile(42));
        path = w.m_fileName;
        char expected[64];
        std::snprintf(expected, sizeof expected, "00042-%d%.2d%.2d", t.year, t.month, t.day);
        EXPECT_EQ(path.rfind(dir.folder() + expected, 0), 0u) << path;
        EXPECT_EQ(path.substr(path.size() - 4), ".wmv");
        // 24 characters after the folder: 6 for the number and dash, 8 for the date, 4 for the
        // extension, and 6 between date and extension that are not compared.
        EXPECT_EQ(path.size(), dir.folder().size() + 24);
        for (int i = 0; i < 50; ++i) {
            write(w, 320 * 240 * 2, kSampleVideo);
            write(w, 7056, kSampleAudio);
        }
    }  // deleted while open
    test::FileReport f = test::readBack(path);
    ASSERT_TRUE(f.opened);
    EXPECT_EQ(f.videoFrames, 50);
    EXPECT_NEAR(f.durationSec, 2.0, 0.2);
    EXPECT_TRUE(f.seekable);
}

TEST(WriterFiles, BadFoldersLeaveNothingBehindAndNothingIsOverwritten) {
    Clock clock;
    TempDir dir("lx-wmcfg");
    std::ofstream(dir.path / "plain-file") << "x";
    // Two different limits: this one exceeds 4096 bytes for the whole path, while the next keeps
    // the path short but has a single 300-character name, above the usual 255.
    const std::string longFolder = dir.folder() + std::string(4090, 'a') + "/";
    const std::string longName = dir.folder() + std::string(300, 'b') + "/";
    fs::create_directory(dir.path / "readonly");
    fs::permissions(dir.path / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        const char* name;
        std::string folder;
    };
    std::vector<Case> cases = {
        {"missing folder", dir.folder() + "missing/"},
        {"a folder that is a file", dir.folder() + "plain-file/"},
        {"a path of 4096 bytes or more", longFolder},
        {"a name longer than the system takes", longName},
        {"a folder no one may write (/proc)", "/proc/"},
    };
    // Root passes over permission bits and could write there, so this case is added for other
    // users only.
    if (geteuid() != 0)
        cases.push_back({"a read-only folder", dir.folder() + "readonly/"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COAWriter w(&clock);
        configure(w, c.folder);
        // The folder plays no part in applying a profile; a bad one first shows when the file is
        // opened.
        ASSERT_EQ(w.ApplyProfile(), 0);
        EXPECT_FALSE(w.OpenNextFile(1));
        EXPECT_FALSE(w.m_writing);
        EXPECT_EQ(write(w, 320 * 240 * 2, kSampleVideo), -1);
    }
    // Counts direct entries only, so a file or folder left behind here by a failed open would
    // raise it above 2.
    EXPECT_EQ(dir.fileCount(), 2u);  // plain-file and readonly only

    // An existing name: refused, the file keeps its bytes.
    COAWriter w(&clock);
    configure(w, dir.folder());
    ASSERT_EQ(w.ApplyProfile(), 0);
    const std::string taken = w.BuildFileName(9);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the writer tries the same name.
    std::ofstream(taken) << "precious";
    // The name changes with the second, so it is built again; a different one would no longer
    // clash and the refusal could not be shown.
    if (w.BuildFileName(9) != taken)
        GTEST_SKIP() << "the second changed under the test";
    EXPECT_FALSE(w.OpenNextFile(9));
    std::ifstream in(taken);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");
}

TEST(WriterFiles, VideoBitRateWithinFivePercentOfTarget) {
    Clock clock;
    TempDir dir("lx-wmcfg");
    COAWriter w(&clock);
    configure(w, dir.folder(), 720, 576);
    w.m_videoBitrate = 1'048'576;
    ASSERT_EQ(w.ApplyProfile(), 0);
    ASSERT_EQ(w.SetWriterFrameRate(25.0f), S_OK);
    ASSERT_TRUE(w.OpenNextFile(1));
    std::vector<uint8_t> frame(720 * 576 * 2);
    for (int i = 0; i < 250; ++i) {
        for (int y = 0; y < 576; ++y)
            for (int x = 0; x < 720; ++x) {
                // Luma is 40 or 160 plus a texture of 0 to 22, so it never overflows a byte. At x
                // = y = 0 and i = 4 the bar term is 24 / 24 % 2 = 1 and the texture 124 % 23 = 9,
                // giving 169. Motion and texture give the encoder enough to spend its bits on; a
                // flat picture would fall far below the target.
                frame[size_t(y * 720 + x) * 2] = uint8_t(40 + ((x + y + i * 6) / 24 % 2) * 120 +
                                                         ((x * 7 + y * 13 + i * 31) % 23));
                frame[size_t(y * 720 + x) * 2 + 1] = uint8_t(128 + ((x / 40 + i) % 4) * 10);
            }
        COAINSSBuffer* b = sample(uint32_t(frame.size()));
        uint8_t* data = nullptr;
        b->GetBuffer(&data);
        std::copy(frame.begin(), frame.end(), data);
        EXPECT_EQ(w.WriteMediaSample(b, kSampleVideo), 0);
        b->Release();
        EXPECT_EQ(write(w, 7056, kSampleAudio), 0);
    }
    const std::string path = w.m_fileName;
    // The file must be finished before it is read back. This goes straight to the inner writer, so
    // m_writing is cleared by hand to keep the COAWriter's state in step.
    ASSERT_EQ(w.m_wmWriter->EndWriting(), S_OK);
    w.m_writing = false;
    test::FileReport f = test::readBack(path);
    const double bitsPerSecond = f.videoBytes * 8.0 / f.videoSpanSec;
    RecordProperty("videoBitsPerSecond", std::to_string(bitsPerSecond));
    EXPECT_NEAR(bitsPerSecond / 1'048'576.0, 1.0, 0.05) << bitsPerSecond;
    // A key frame at the start and at most every 300 frames (the writer's default spacing).
    EXPECT_TRUE(f.videoKeyFrames.front());
}

// Audio and video from two threads under one lock, in whatever relative order they come.
TEST(WriterFiles, TwoWritingThreadsInAnyOrder) {
    Clock clock;
    TempDir dir("lx-wmcfg");
    COAWriter w(&clock);
    configure(w, dir.folder());
    ASSERT_EQ(w.ApplyProfile(), 0);
    ASSERT_EQ(w.SetWriterFrameRate(25.0f), S_OK);
    ASSERT_TRUE(w.OpenNextFile(1));
    // The caller does the locking, one write at a time. Which thread goes next is left open, so
    // several buffers of one kind may come in a row; each kind is timed by its own counter.
    std::mutex lock;
    auto worker = [&](int kind, uint32_t bytes) {
        for (int i = 0; i < 100; ++i) {
            std::lock_guard<std::mutex> guard(lock);
            EXPECT_EQ(write(w, bytes, kind), 0);
        }
    };
    std::thread video(worker, kSampleVideo, 320 * 240 * 2);
    std::thread audio(worker, kSampleAudio, 7056);
    // The threads use the writer and the lock by reference, so both must end before the file is
    // closed.
    video.join();
    audio.join();
    const std::string path = w.m_fileName;
    ASSERT_EQ(w.m_wmWriter->EndWriting(), S_OK);
    w.m_writing = false;
    test::FileReport f = test::readBack(path);
    EXPECT_EQ(f.videoFrames, 100);
    // 7056 bytes are 1764 samples of 4 bytes, so 100 buffers make 176400. More may come back, as
    // the codec works in whole blocks.
    EXPECT_GE(f.audioSamples, 100 * 1764);
}

}  // namespace
}  // namespace lx
