// The capture window against the test signal generator, streaming on a fast clock.
//
// Longer than the usual 600 lines on purpose: every test here, from the window's messages to
// streaming, preview and the probe, drives the one Rig and set of callbacks defined below, and
// reads best beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "capture/capture_window.h"
#include "capture/standard.h"
#include "capture/testsignal/testsignal.h"
#include "capture/testsignal/testsignal_options.h"
#include "capture/testsignal/testsignal_pattern.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tools/testsignal_probe.h"

using namespace lx;

namespace {

// The clock speeds: fast for most tests; slower for the one that counts what arrives before
// an abort, since the test thread's own wake-up lateness shows up there multiplied.
#ifdef LX_SANITIZER_BUILD
constexpr double kFast = 5;  // instrumented code keeps up with less
constexpr double kProbeSpeed = 5;
#else
constexpr double kFast = 20;
constexpr double kProbeSpeed = 10;
#endif

struct FrameSeen {
    uint32_t number = 0;  // read from the frame code
    uint32_t timeMs = 0;  // dwTimeCaptured
    uint32_t bytes = 0;
    bool flash = false;
};

// What the callbacks saw; filled on the capture thread, waited for on the test thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FrameSeen> frames;
    std::vector<int> statuses;
    std::vector<uint32_t> audioSizes;
    uint64_t audioBytes = 0;
    std::set<uint32_t> threads;
    // Options set before streaming.
    bool keepAudio = false;
    bool keepFrames = false;
    std::vector<int16_t> audio;
    std::map<uint32_t, std::vector<uint8_t>> frameBytes;
    std::atomic<bool> videoRemoved{false};
    std::atomic<int> callsAfterRemoval{0};
    FormatBlock format{};

    // Waits (on the condition, not by sleeping) until pred holds; false after a minute.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lk(mutex);
        return changed.wait_for(lk, std::chrono::seconds(60), [&] { return pred(); });
    }
};

Seen* seenOf(CaptureWindow* w) {
    return static_cast<Seen*>(w->userData());
}

int onFrame(CaptureWindow* w, VIDEOHDR* h) {
    Seen* s = seenOf(w);
    if (s->videoRemoved)
        s->callsAfterRemoval++;
    const int width = s->format.header.biWidth, height = s->format.header.biHeight;
    FrameSeen f;
    f.timeMs = h->dwTimeCaptured;
    f.bytes = h->dwBytesUsed;
    readFrameCode(h->lpData, 2, width * 2, width, height, &f.number);
    f.flash = h->lpData[0] == kFlashLuma && h->lpData[h->dwBytesUsed - 2] == kFlashLuma;
    std::lock_guard<std::mutex> g(s->mutex);
    s->threads.insert(currentThreadId());
    if (s->keepFrames)
        s->frameBytes[f.number].assign(h->lpData, h->lpData + h->dwBytesUsed);
    s->frames.push_back(f);
    s->changed.notify_all();
    return 0;
}

int onAudio(CaptureWindow* w, WAVEHDR* h) {
    Seen* s = seenOf(w);
    std::lock_guard<std::mutex> g(s->mutex);
    s->threads.insert(currentThreadId());
    s->audioSizes.push_back(h->dwBytesRecorded);
    s->audioBytes += h->dwBytesRecorded;
    if (s->keepAudio) {
        const int16_t* p = reinterpret_cast<const int16_t*>(h->lpData);
        s->audio.insert(s->audio.end(), p, p + h->dwBytesRecorded / 2);
    }
    s->changed.notify_all();
    return 0;
}

int onStatus(CaptureWindow* w, int id, const char*) {
    Seen* s = seenOf(w);
    std::lock_guard<std::mutex> g(s->mutex);
    s->threads.insert(currentThreadId());
    s->statuses.push_back(id);
    s->changed.notify_all();
    return 0;
}

WAVEFORMATEX cdAudio() {
    WAVEFORMATEX w{};
    w.wFormatTag = kWaveFormatPcm;
    w.nChannels = 2;
    w.nSamplesPerSec = 44100;
    w.wBitsPerSample = 16;
    w.nBlockAlign = 4;
    w.nAvgBytesPerSec = 176400;
    return w;
}

// A capture window on a fast clock, connected to the test signal with some options.
struct Rig {
    explicit Rig(const std::string& options, double speed = kFast) : clock(speed) {
        config.clock = &clock;
        config.signalOptions = options;
        config.deviceRoot = "/nonexistent-lumarectix-test";  // no V4L2 cards
        window = std::make_unique<CaptureWindow>(config);
        window->setUserData(&seen);
    }

    uint32_t signalIndex() {
        for (uint32_t i = 0; i < kMaxDrivers; ++i) {
            std::string name;
            if (!captureDriverDescription(config, i, &name, nullptr))
                break;
            if (name.find("Test Signal") != std::string::npos)
                return i;
        }
        ADD_FAILURE() << "no Test Signal driver";
        return 0;
    }

    bool connect() { return window->driverConnect(signalIndex()) != 0; }

    // Connects unless connected, sets CD sound and the sequence setup, installs the callbacks and
    // streams.
    bool stream(uint32_t usPerFrame = 40000, uint32_t audioBufferBytes = 7056) {
        if (!window->device() && !connect())
            return false;
        WAVEFORMATEX wave = cdAudio();
        EXPECT_TRUE(window->setAudioFormat(&wave, sizeof wave));
        CAPTUREPARMS p{};
        window->getSequenceSetup(&p, sizeof p);
        p.fYield = 1;
        p.dwRequestMicroSecPerFrame = usPerFrame;
        p.dwAudioBufferSize = audioBufferBytes;
        EXPECT_TRUE(window->setSequenceSetup(&p, sizeof p));
        window->getVideoFormat(&seen.format, sizeof seen.format);
        window->setCallbackVideoStream(onFrame);
        window->setCallbackWaveStream(onAudio);
        window->setCallbackStatus(onStatus);
        return window->sequenceNoFile() != 0;
    }

    bool waitEnded() {
        return seen.waitFor([&] {
            return !seen.statuses.empty() && seen.statuses.back() == IDS_CAP_STAT_CAP_FINI;
        });
    }

    Clock clock;
    CaptureConfig config;
    Seen seen;
    std::unique_ptr<CaptureWindow> window;
};

TEST(CaptureWindow, ListsAndConnectsTheTestSignal) {
    Rig rig("");
    uint32_t index = rig.signalIndex();
    std::string name, version;
    ASSERT_TRUE(captureDriverDescription(rig.config, index, &name, &version));
    EXPECT_EQ(name, kTestSignalDescription);
    EXPECT_EQ(version, kTestSignalVersion);
    EXPECT_FALSE(captureDriverDescription(rig.config, kMaxDrivers, &name, &version));
    EXPECT_FALSE(rig.window->driverConnect(kMaxDrivers));
    EXPECT_FALSE(rig.window->lastError().empty());
    ASSERT_TRUE(rig.window->driverConnect(index));

    CAPDRIVERCAPS caps{};
    ASSERT_TRUE(rig.window->driverGetCaps(&caps, sizeof caps));
    EXPECT_EQ(caps.fHasOverlay, 0);
    EXPECT_EQ(caps.fHasDlgVideoFormat, 1);
    EXPECT_EQ(caps.fHasDlgVideoSource, 1);
    EXPECT_FALSE(rig.window->setOverlay(true));

    CAPTUREPARMS set{};
    for (size_t i = 0; i < sizeof set; ++i)
        reinterpret_cast<uint8_t*>(&set)[i] = uint8_t(i * 7);
    ASSERT_TRUE(rig.window->setSequenceSetup(&set, sizeof set));
    CAPTUREPARMS got{};
    ASSERT_TRUE(rig.window->getSequenceSetup(&got, sizeof got));
    EXPECT_EQ(std::memcmp(&set, &got, sizeof set), 0);
}

TEST(CaptureWindow, GetsAndSetsTheVideoFormat) {
    Rig rig("");
    ASSERT_TRUE(rig.connect());
    FormatBlock f{};
    ASSERT_TRUE(rig.window->getVideoFormat(&f, sizeof f));
    EXPECT_EQ(f.header.biSize, 40u);
    EXPECT_EQ(f.header.biWidth, 720);
    EXPECT_EQ(f.header.biHeight, 576);
    EXPECT_EQ(f.header.biBitCount, 16);
    EXPECT_EQ(f.header.biCompression, kFourccYUY2);
    EXPECT_EQ(f.header.biSizeImage, 720u * 576 * 2);

    struct Case {
        uint32_t compression;
        uint16_t bits;
        int32_t width, height;
        bool accepted;
    };
    const Case cases[] = {
        {kFourccYUY2, 16, 640, 480, true},  {kFourccYUY2, 16, 721, 576, false},
        {kFourccYUY2, 16, 720, 0, false},   {kFourccYUY2, 16, 720, -576, false},
        {kFourccUYVY, 16, 720, 576, true},  {kBiRgb, 24, 352, 288, true},
        {kFourccYUY2, 12, 720, 576, false}, {kFourccYUY2, 16, 20000, 576, false},
        {kFourccYUY2, 16, 720, 576, true},
    };
    FormatBlock current = f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.bits);
        FormatBlock want = testSignalFormat(c.compression, c.width, c.height);
        want.header.biBitCount = c.bits;
        EXPECT_EQ(rig.window->setVideoFormat(&want, sizeof want) != 0, c.accepted);
        if (c.accepted)
            current = want;
        FormatBlock now{};
        ASSERT_TRUE(rig.window->getVideoFormat(&now, sizeof now));
        EXPECT_EQ(now.header.biWidth, current.header.biWidth);
        EXPECT_EQ(now.header.biHeight, current.header.biHeight);
        EXPECT_EQ(now.header.biCompression, current.header.biCompression);
        EXPECT_EQ(now.header.biSizeImage, testSignalFrameBytes(current));
        CAPSTATUS status{};
        ASSERT_TRUE(rig.window->getStatus(&status, sizeof status));
        EXPECT_EQ(status.uiImageWidth, uint32_t(current.header.biWidth));
    }

    std::vector<FormatOption> options;
    ASSERT_TRUE(rig.window->device()->formatOptions(options));
    std::set<std::string> names;
    for (const FormatOption& o : options)
        names.insert(o.name);
    EXPECT_EQ(names, (std::set<std::string>{"YUY2", "UYVY", "RGB24"}));
}

TEST(CaptureWindow, VideoStandardFollowsTheSource) {
    Rig rig("");
    ASSERT_TRUE(rig.connect());
    CaptureDevice* d = rig.window->device();
    EXPECT_EQ(QueryVideoStandard(rig.window.get()), kStdPalBdghi);

    SourceOptions src;
    ASSERT_TRUE(d->sourceOptions(src));
    EXPECT_EQ(src.inputs.at(0), "Test pattern");
    EXPECT_EQ(src.currentStandard, kStdPalBdghi);
    auto offers = [&](uint32_t code) {
        return std::any_of(src.standards.begin(), src.standards.end(),
                           [&](auto& s) { return s.first == code; });
    };
    EXPECT_TRUE(offers(kStdNtscM) && offers(kStdPalBdghi) && offers(kStdSecam));

    FormatBlock f{};
    ASSERT_TRUE(d->applySource(kTestSignalInputPattern, kStdNtscM));
    EXPECT_EQ(rig.window->queryVideoStandard(), kStdNtscM);
    rig.window->getVideoFormat(&f, sizeof f);
    EXPECT_EQ(f.header.biHeight, 480);
    ASSERT_TRUE(d->applySource(kTestSignalInputBars, kStdSecam));
    EXPECT_EQ(rig.window->queryVideoStandard(), kStdSecam);
    rig.window->getVideoFormat(&f, sizeof f);
    EXPECT_EQ(f.header.biHeight, 576);
    EXPECT_FALSE(d->applySource(5, kStdPalBdghi));
    EXPECT_FALSE(d->applySource(kTestSignalInputPattern, 9));
    EXPECT_EQ(rig.window->queryVideoStandard(), kStdSecam);

    // The std= option: any code is reported by the device; the window's query keeps 0..7.
    Rig odd("std=99");
    ASSERT_TRUE(odd.connect());
    EXPECT_EQ(odd.window->device()->videoStandard(), 99u);
    EXPECT_EQ(QueryVideoStandard(odd.window.get()), 0u);
    Rig ntsc("std=1");
    ASSERT_TRUE(ntsc.connect());
    ntsc.window->getVideoFormat(&f, sizeof f);
    EXPECT_EQ(f.header.biHeight, 480);
}

TEST(CaptureWindow, RefuseOptionsFailTheirOperation) {
    const char* ops[] = {"connect", "format", "audioformat", "stream", "preview"};
    for (const char* op : ops) {
        SCOPED_TRACE(op);
        Rig rig(std::string("refuse=") + op);
        bool connected = rig.connect();
        EXPECT_EQ(connected, std::string(op) != "connect");
        if (!connected) {
            EXPECT_NE(rig.window->lastError().find("refuse=connect"), std::string::npos);
            continue;
        }
        FormatBlock f = testSignalFormat(kFourccYUY2, 720, 576);
        WAVEFORMATEX wave = cdAudio();
        EXPECT_EQ(rig.window->setVideoFormat(&f, sizeof f) != 0, std::string(op) != "format");
        EXPECT_EQ(rig.window->setAudioFormat(&wave, sizeof wave) != 0,
                  std::string(op) != "audioformat");
        EXPECT_EQ(rig.window->setPreview(true) != 0, std::string(op) != "preview");
        rig.window->setPreview(false);
        bool streams = rig.window->sequenceNoFile() != 0;
        EXPECT_EQ(streams, std::string(op) != "stream");
        if (streams) {
            EXPECT_TRUE(rig.window->abort());
        }
    }
    Rig bad("jitter=5,lost=1/50");
    EXPECT_FALSE(bad.connect());
    EXPECT_NE(bad.window->lastError().find("jitter=5"), std::string::npos);
}

TEST(CaptureWindow, RefusesUnsafeAudioFormats) {
    Rig rig("");
    ASSERT_TRUE(rig.connect());
    auto with = [](auto change) {
        WAVEFORMATEX w = cdAudio();
        change(w);
        return w;
    };
    const WAVEFORMATEX bad[] = {
        with([](WAVEFORMATEX& w) { w.nBlockAlign = 0; }),
        with([](WAVEFORMATEX& w) { w.nChannels = 0; }),
        with([](WAVEFORMATEX& w) { w.wBitsPerSample = 8; }),
        with([](WAVEFORMATEX& w) { w.nSamplesPerSec = 0; }),
        with([](WAVEFORMATEX& w) { w.nAvgBytesPerSec = 1; }),
        with([](WAVEFORMATEX& w) { w.wFormatTag = 2; }),
    };
    for (const WAVEFORMATEX& w : bad)
        EXPECT_FALSE(rig.window->setAudioFormat(&w, sizeof w));
    WAVEFORMATEX mono = with([](WAVEFORMATEX& w) {
        w.nChannels = 1, w.nBlockAlign = 2, w.nSamplesPerSec = 48000, w.nAvgBytesPerSec = 96000;
    });
    EXPECT_TRUE(rig.window->setAudioFormat(&mono, sizeof mono));
}

// --- Streaming --------------------------------------------------------------------------------

TEST(CaptureStream, DeliversStatusFramesAndSoundOnOneThread) {
    Rig rig("");
    ASSERT_TRUE(rig.stream());
    ASSERT_TRUE(rig.seen.waitFor([&] { return rig.seen.frames.size() >= 60; }));
    EXPECT_TRUE(rig.window->abort());
    EXPECT_FALSE(rig.window->abort());  // not streaming any more
    std::lock_guard<std::mutex> g(rig.seen.mutex);
    const Seen& s = rig.seen;
    ASSERT_GE(s.statuses.size(), 2u);
    EXPECT_EQ(s.statuses.front(), IDS_CAP_STAT_CAP_INIT);
    EXPECT_EQ(s.statuses.back(), IDS_CAP_STAT_CAP_FINI);
    EXPECT_EQ(s.statuses.size(), 2u);
    EXPECT_EQ(s.threads.size(), 1u);
    EXPECT_NE(*s.threads.begin(), currentThreadId());
    for (size_t i = 0; i < s.frames.size(); ++i) {
        EXPECT_EQ(s.frames[i].number, i);
        EXPECT_EQ(s.frames[i].bytes, 720u * 576 * 2);
        EXPECT_GE(s.frames[i].timeMs, i * 40) << i;  // never before its deadline
    }
    EXPECT_FALSE(s.audioSizes.empty());
    for (uint32_t size : s.audioSizes)
        EXPECT_EQ(size, 7056u);
    // Both kinds kept pace: one audio buffer per 40 ms, within one either way.
    EXPECT_LE(std::abs(int(s.audioSizes.size()) - int(s.frames.size())), 2);
}

TEST(CaptureStream, ARemovedCallbackIsNotCalledAgain) {
    Rig rig("");
    ASSERT_TRUE(rig.stream());
    ASSERT_TRUE(rig.seen.waitFor([&] { return rig.seen.frames.size() >= 5; }));
    rig.window->setCallbackVideoStream(nullptr);
    rig.seen.videoRemoved = true;
    size_t buffers = 0;
    {
        std::lock_guard<std::mutex> g(rig.seen.mutex);
        buffers = rig.seen.audioSizes.size();
    }
    // The stream goes on (sound keeps coming) while no frame reaches the removed callback.
    ASSERT_TRUE(rig.seen.waitFor([&] { return rig.seen.audioSizes.size() >= buffers + 20; }));
    EXPECT_TRUE(rig.window->abort());
    EXPECT_EQ(rig.seen.callsAfterRemoval.load(), 0);
}

TEST(CaptureStream, EndAfterEndsByItselfWithExactCounts) {
    Rig rig("end-after=2s");
    ASSERT_TRUE(rig.stream());
    ASSERT_TRUE(rig.waitEnded());
    EXPECT_FALSE(rig.window->abort());  // it had ended already; the thread is joined
    std::lock_guard<std::mutex> g(rig.seen.mutex);
    EXPECT_EQ(rig.seen.statuses, (std::vector<int>{IDS_CAP_STAT_CAP_INIT, IDS_CAP_STAT_CAP_FINI}));
    EXPECT_EQ(rig.seen.frames.size(), 50u);  // frames starting in the first 2 s
    EXPECT_EQ(rig.seen.audioBytes, 2u * 176400);
}

TEST(CaptureStream, StopWakesALongWait) {
    Rig rig("", 1.0);
    ASSERT_TRUE(rig.stream(10000000));  // a frame every 10 s
    ASSERT_TRUE(rig.seen.waitFor([&] { return rig.seen.frames.size() >= 1; }));
    EXPECT_TRUE(rig.window->abort());
    EXPECT_EQ(rig.seen.frames.size(), 1u);
}

TEST(CaptureStream, WrapAtMakesTheCaptureTimeWrap) {
    const uint32_t start = 4294967295u - 999;  // wraps a second in
    Rig rig("wrap-at=" + std::to_string(start) + ",end-after=3s");
    ASSERT_TRUE(rig.stream());
    ASSERT_TRUE(rig.waitEnded());
    std::lock_guard<std::mutex> g(rig.seen.mutex);
    const auto& f = rig.seen.frames;
    ASSERT_EQ(f.size(), 75u);
    EXPECT_GE(f.front().timeMs, start);
    int wraps = 0;
    for (size_t i = 1; i < f.size(); ++i) {
        wraps += f[i].timeMs < f[i - 1].timeMs;
        EXPECT_GE(uint32_t(f[i].timeMs - start), i * 40) << i;    // 32-bit distance stays right
        EXPECT_LT(f[i].timeMs - f[i - 1].timeMs, 1u << 31) << i;  // forward, not back
    }
    EXPECT_EQ(wraps, 1);
}

TEST(CaptureStream, LostFramesLeaveTheDocumentedGaps) {
    Rig rig("lost=1/50,end-after=10s");
    ASSERT_TRUE(rig.stream());
    ASSERT_TRUE(rig.waitEnded());
    std::lock_guard<std::mutex> g(rig.seen.mutex);
    std::vector<uint32_t> numbers, expected;
    for (const FrameSeen& f : rig.seen.frames)
        numbers.push_back(f.number);
    for (uint32_t k = 0; k < 250; ++k) {
        if (k % 50 != 49)
            expected.push_back(k);
    }
    EXPECT_EQ(numbers, expected);
    for (const FrameSeen& f : rig.seen.frames)
        EXPECT_GE(f.timeMs, f.number * 40);
    EXPECT_EQ(rig.seen.audioBytes, 10u * 176400);  // the sound loses nothing
}

TEST(CaptureStream, AudioPpmChangesTheSoundByteRate) {
    // Twenty minutes of clock time each (ten under the sanitizers), as fast as the machine
    // makes them: small frames.
#ifdef LX_SANITIZER_BUILD
    const int64_t seconds = 600;
#else
    const int64_t seconds = 1200;
#endif
    for (int ppm : {0, 300, -1000}) {
        SCOPED_TRACE(ppm);
        Rig rig("end-after=" + std::to_string(seconds) + "s,audio-ppm=" + std::to_string(ppm),
                20000);
        ASSERT_TRUE(rig.connect());
        FormatBlock small = testSignalFormat(kFourccYUY2, 64, 16);
        ASSERT_TRUE(rig.window->setVideoFormat(&small, sizeof small));
        ASSERT_TRUE(rig.stream());
        ASSERT_TRUE(rig.waitEnded());
        std::lock_guard<std::mutex> g(rig.seen.mutex);
        EXPECT_EQ(rig.seen.frames.size(), uint64_t(seconds) * 25);
        double expected = seconds * 176400.0 * (1.0 + ppm / 1e6);
        EXPECT_NEAR(double(rig.seen.audioBytes), expected, 7056.0);
    }
}

TEST(CaptureStream, FramesAndSoundArePureFunctionsOfTheirNumbers) {
    // A faulty stream (late and lost frames) still carries exactly the frames and samples
    // that the numbers call for.
    Rig rig("jitter=30ms,lost=2/7,end-after=3s");
    ASSERT_TRUE(rig.connect());
    FormatBlock f = testSignalFormat(kFourccYUY2, 320, 240);
    ASSERT_TRUE(rig.window->setVideoFormat(&f, sizeof f));
    rig.seen.keepFrames = true;
    rig.seen.keepAudio = true;
    ASSERT_TRUE(rig.stream());
    ASSERT_TRUE(rig.waitEnded());
    std::lock_guard<std::mutex> g(rig.seen.mutex);
    PicturePlan plan;
    ASSERT_TRUE(preparePicture(&plan, f, kTestSignalInputPattern));
    std::vector<uint8_t> want(testSignalFrameBytes(f));
    ASSERT_EQ(rig.seen.frameBytes.size(), 55u);  // of frames 0..74, 5 and 6 of every 7 are lost
    for (const auto& [number, bytes] : rig.seen.frameBytes) {
        renderPicture(plan, number, 40000, want.data());
        ASSERT_EQ(bytes, want) << number;
    }
    // Each frame came late by its own jitter at least, and the capture time shows it.
    SignalOptions jitter;
    ASSERT_TRUE(parseSignalOptions("jitter=30ms", &jitter, nullptr));
    for (const FrameSeen& fs : rig.seen.frames) {
        EXPECT_GE(fs.timeMs, fs.number * 40 + frameJitter100ns(jitter, fs.number) / 10000);
    }
    const std::vector<int16_t>& a = rig.seen.audio;
    ASSERT_EQ(a.size(), 3u * 44100 * 2);
    for (size_t n = 0; n < a.size() / 2; ++n) {
        int16_t v = testSignalSample(n, 40000, 44100);
        ASSERT_EQ(a[n * 2], v) << n;
        ASSERT_EQ(a[n * 2 + 1], v) << n;
    }
}

// Beep onsets found in the sound the way a reader of the files would: the sample before the
// first loud one of each burst.
std::vector<uint64_t> findBeeps(const std::vector<int16_t>& stereo) {
    std::vector<uint64_t> onsets;
    uint64_t lastLoud = 0;
    bool any = false;
    for (uint64_t n = 0; n < stereo.size() / 2; ++n) {
        if (std::abs(int(stereo[n * 2])) <= 2 * kToneAmplitude)
            continue;
        if (!any || n - lastLoud > 1000)
            onsets.push_back(n - 1);
        lastLoud = n;
        any = true;
    }
    return onsets;
}

TEST(CaptureStream, FlashesAndBeepsCoincide) {
    struct Case {
        uint32_t usPerFrame, bufferBytes;
    };
    for (Case c : {Case{40000, 7056}, Case{33366, 5888}}) {
        SCOPED_TRACE(c.usPerFrame);
        Rig rig("end-after=5s");
        rig.seen.keepAudio = true;
        ASSERT_TRUE(rig.stream(c.usPerFrame, c.bufferBytes));
        ASSERT_TRUE(rig.waitEnded());
        std::lock_guard<std::mutex> g(rig.seen.mutex);
        std::vector<uint64_t> flashes;  // as the beep sample the flash frame's time gives
        for (const FrameSeen& f : rig.seen.frames) {
            EXPECT_EQ(f.flash, isFlashFrame(f.number, c.usPerFrame)) << f.number;
            uint64_t at = beepStartSample(f.number, c.usPerFrame, 44100);
            if (f.flash && at + beepSamples(44100) <= rig.seen.audio.size() / 2) {
                flashes.push_back(at);
            }
        }
        EXPECT_EQ(flashes.size(), 5u);
        EXPECT_EQ(findBeeps(rig.seen.audio), flashes);
    }
}

// --- Preview ----------------------------------------------------------------------------------

struct PreviewSeen final : PreviewSink {
    void previewFrame(const uint8_t* data, uint32_t bytes, const FormatBlock& format) override {
        std::lock_guard<std::mutex> g(seen.mutex);
        uint32_t number = 0;
        readFrameCode(data, 2, format.header.biWidth * 2, format.header.biWidth,
                      format.header.biHeight, &number);
        PicturePlan plan;
        preparePicture(&plan, format, kTestSignalInputPattern);
        std::vector<uint8_t> want(bytes);
        renderPicture(plan, number, usPerFrame, want.data());
        unstamped += std::memcmp(want.data(), data, bytes) == 0;
        seen.frames.push_back({number, 0, bytes, false});
        if (off)
            callsAfterOff++;
        seen.changed.notify_all();
    }
    Seen seen;
    uint32_t usPerFrame = 40000;
    int unstamped = 0;
    std::atomic<bool> off{false};
    std::atomic<int> callsAfterOff{0};
};

// A live picture that shows only the top-left part: while nothing streams, the test signal makes
// and sends just those rows and columns of a packed picture (the same pixels as the whole
// picture's), drawn into the sink's buffer when it offers one, and whole frames of RGB24 (bottom
// row first) or when asked for more than the picture has.
struct TopRowsSeen final : PreviewSink {
    void previewFrame(const uint8_t* data, uint32_t bytes, const FormatBlock& format) override {
        std::lock_guard<std::mutex> g(seen.mutex);
        const uint32_t number = uint32_t(seen.frames.size());  // the preview counts from 0
        FormatBlock whole = format;
        whole.header.biHeight = fullHeight;
        whole.header.biWidth = fullWidth;
        PicturePlan plan;
        preparePicture(&plan, whole, kTestSignalInputPattern);
        std::vector<uint8_t> want(testSignalFrameBytes(whole));
        renderPicture(plan, number, 40000, want.data());
        heights.push_back(format.header.biHeight);
        widths.push_back(format.header.biWidth);
        // The frame's rows are the whole picture's, cut to the frame's width.
        const size_t wantRow = want.size() / size_t(fullHeight);
        const size_t row = wantRow / size_t(fullWidth) * size_t(format.header.biWidth);
        bool same = bytes == row * size_t(format.header.biHeight) && bytes <= want.size();
        for (int y = 0; same && y < format.header.biHeight; ++y)
            same = std::memcmp(want.data() + size_t(y) * wantRow, data + size_t(y) * row, row) == 0;
        matching += same;
        seen.frames.push_back({number, 0, bytes, false});
        seen.changed.notify_all();
    }
    int previewRows() const override { return rows; }
    int previewColumns() const override { return columns; }
    uint8_t* previewBuffer(const FormatBlock& format) override {
        if (!offersBuffer)
            return nullptr;
        // What was drawn before must not show through: the whole frame is the source's.
        buffer.assign(testSignalFrameBytes(format) + 64, 0xA5);
        return buffer.data();
    }
    void previewDrawn(const FormatBlock& format) override {
        ++drawnInto;
        EXPECT_TRUE(std::all_of(buffer.end() - 64, buffer.end(), [](uint8_t b) {
            return b == 0xA5;
        })) << "drawn past the frame";
        previewFrame(buffer.data(), testSignalFrameBytes(format), format);
    }
    Seen seen;
    int rows = 0, columns = 0, fullHeight = 0, fullWidth = 0;
    bool offersBuffer = false;
    std::vector<uint8_t> buffer;
    std::vector<int32_t> heights, widths;
    int matching = 0, drawnInto = 0;
};

TEST(CapturePreview, OnlyThePartTheLivePictureShowsIsMade) {
    struct Case {
        uint32_t compression;
        int rows, columns;
        bool buffer;
        int expectHeight, expectWidth;
    };
    const Case cases[] = {{kFourccYUY2, 37, 0, false, 37, 128},
                          {kFourccUYVY, 1, 0, false, 1, 128},
                          {kFourccYUY2, 200, 0, false, 96, 128},
                          {kFourccYUY2, 37, 51, false, 37, 52},  // a whole pair more
                          {kFourccUYVY, 0, 64, true, 96, 64},
                          {kFourccYUY2, 40, 300, true, 40, 128},
                          {kBiRgb, 37, 51, true, 96, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE("compression " + std::to_string(c.compression) + ", rows " +
                     std::to_string(c.rows) + ", columns " + std::to_string(c.columns) +
                     (c.buffer ? ", drawn into the sink" : ""));
        Rig rig("");
        TopRowsSeen preview;
        preview.rows = c.rows;
        preview.columns = c.columns;
        preview.offersBuffer = c.buffer;
        preview.fullHeight = 96;
        preview.fullWidth = 128;
        ASSERT_TRUE(rig.connect());
        FormatBlock f = testSignalFormat(c.compression, 128, 96);
        ASSERT_TRUE(rig.window->setVideoFormat(&f, sizeof f));
        rig.window->setPreviewSink(&preview);
        ASSERT_TRUE(rig.window->setPreview(true));
        // Past a flash (frame 25), so that a flash frame is cut the same way.
        ASSERT_TRUE(preview.seen.waitFor([&] { return preview.seen.frames.size() >= 30; }));
        {
            std::lock_guard<std::mutex> g(preview.seen.mutex);
            EXPECT_EQ(preview.matching, int(preview.heights.size()));
            for (int32_t h : preview.heights)
                ASSERT_EQ(h, c.expectHeight);
            for (int32_t w : preview.widths)
                ASSERT_EQ(w, c.expectWidth);
            // RGB24 is never drawn into the sink; a packed picture always is when it can be.
            EXPECT_EQ(preview.drawnInto > 0, c.buffer && c.compression != kBiRgb);
        }
        // While streaming, the stream needs whole frames, and the live picture gets them too.
        ASSERT_TRUE(rig.stream());
        ASSERT_TRUE(rig.seen.waitFor([&] { return !rig.seen.frames.empty(); }));
        size_t from = 0;
        {
            std::lock_guard<std::mutex> g(preview.seen.mutex);
            preview.heights.clear();  // the preview's own frames ended before the first streamed
            from = preview.seen.frames.size();
        }
        ASSERT_TRUE(preview.seen.waitFor([&] { return preview.seen.frames.size() >= from + 5; }));
        std::vector<int32_t> streamed;
        {
            // Taken before the stop: the preview's own frames start again after it.
            std::lock_guard<std::mutex> g(preview.seen.mutex);
            streamed = preview.heights;
        }
        EXPECT_TRUE(rig.window->abort());
        ASSERT_TRUE(rig.window->setPreview(false));
        ASSERT_FALSE(streamed.empty());
        for (int32_t h : streamed)
            ASSERT_EQ(h, 96);
    }
}

int scribble(CaptureWindow*, VIDEOHDR* h) {
    std::memset(h->lpData, 0x55, 64);  // the recorder draws into frames like this
    return 0;
}

TEST(CapturePreview, RunsWithoutAndDuringStreamingAndStopsWhenOff) {
    Rig rig("");
    PreviewSeen preview;
    rig.window->setPreviewSink(&preview);
    ASSERT_TRUE(rig.connect());
    ASSERT_TRUE(rig.window->setPreview(true));
    ASSERT_TRUE(preview.seen.waitFor([&] { return preview.seen.frames.size() >= 5; }));
    {
        std::lock_guard<std::mutex> g(preview.seen.mutex);
        for (size_t i = 0; i < preview.seen.frames.size(); ++i) {
            EXPECT_EQ(preview.seen.frames[i].number, i);
        }
    }

    // Streaming: the preview still gets every frame, before the stream's callback draws in it.
    rig.window->setCallbackVideoStream(scribble);
    CAPTUREPARMS p{};
    rig.window->getSequenceSetup(&p, sizeof p);
    p.dwRequestMicroSecPerFrame = preview.usPerFrame;
    ASSERT_TRUE(rig.window->setSequenceSetup(&p, sizeof p));
    ASSERT_TRUE(rig.window->sequenceNoFile());
    size_t before = 0;
    {
        std::lock_guard<std::mutex> g(preview.seen.mutex);
        before = preview.seen.frames.size();
    }
    ASSERT_TRUE(preview.seen.waitFor([&] { return preview.seen.frames.size() >= before + 10; }));
    EXPECT_TRUE(rig.window->abort());
    ASSERT_TRUE(rig.window->setPreview(false));
    preview.off = true;
    std::lock_guard<std::mutex> g(preview.seen.mutex);
    EXPECT_EQ(preview.unstamped, int(preview.seen.frames.size()));
    EXPECT_EQ(preview.callsAfterOff.load(), 0);
}

// --- The siggen check --------------------------------------------------------------------------

TEST(SignalProbe, SixtySecondsOfStreamGiveTheRightCounts) {
    struct Case {
        bool ntsc;
        double frames;
        uint32_t buffer;
    };
    for (Case c : {Case{false, 1500.0, 7056}, Case{true, 60e6 / 33366, 5888}}) {
        SCOPED_TRACE(c.ntsc ? "NTSC" : "PAL");
        SignalProbeSettings settings;
        // The stream ends itself at exactly 60 s of clock time, so the counts do not depend on
        // how late this thread wakes (which the fast clock would multiply).
        settings.signalOptions = "end-after=60s";
        settings.seconds = 120;  // a bound only: the wait ends when the stream does
        settings.clockSpeed = kProbeSpeed;
        settings.ntsc = c.ntsc;
        settings.deviceRoot = "/nonexistent-lumarectix-test";
        SignalProbeReport r;
        std::string error;
        ASSERT_TRUE(probeTestSignal(settings, &r, &error)) << error;
        EXPECT_NEAR(double(r.frames), c.frames, 1.0);
        EXPECT_NEAR(double(r.audioBytes), 60.0 * 176400, double(c.buffer));
        EXPECT_EQ(r.audioBufferBytes, c.buffer);
        EXPECT_EQ(r.statusCodes, (std::vector<int>{IDS_CAP_STAT_CAP_INIT, IDS_CAP_STAT_CAP_FINI}));
        EXPECT_TRUE(r.allOnOneThread);
        EXPECT_EQ(r.abortResult, 0);  // it had ended by itself
    }
}

}  // namespace
