// The V4L2 backend's logic against a fake card: opening, formats, sources, streaming with
// its status, time stamps, sound and failures. The capture thread is real.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/standard.h"
#include "capture/v4l2/v4l2.h"
#include "capture/v4l2/v4l2_device.h"
#include "platform/clock.h"
#include "v4l2_fake.h"

namespace lx {
namespace {

using test::fakeCard;

// Records what the capture thread delivers, in order.
struct Recorder final : CaptureSink, PreviewSink {
    // Guards the fields below, which the capture thread writes while the test thread reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // "300", "v <ms>", "a <bytes>", "301 <text>"
    std::vector<uint32_t> frameMs;
    // nonZeroAudio counts bytes, not samples; 0 means pure silence.
    uint32_t audioBytes = 0, nonZeroAudio = 0, previews = 0;
    // One entry for each event, so a test can show that a single thread delivered them.
    std::vector<std::thread::id> threads;

    // Each event goes in with the id of the thread that brought it, under one lock, so the two
    // lists keep the same length. The notify makes a pending waitFor test its condition again.
    void add(std::string e) {
        std::lock_guard<std::mutex> g(mutex);
        events.push_back(std::move(e));
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    void videoFrame(VIDEOHDR& h) override {
        {
            // The inner block releases the mutex before add takes it again; std::mutex is not
            // recursive, so holding it would deadlock. It also means frameMs grows slightly before
            // the matching "v" event exists, so a wait on one says nothing about the other.
            std::lock_guard<std::mutex> g(mutex);
            frameMs.push_back(h.dwTimeCaptured);
        }
        add("v " + std::to_string(h.dwTimeCaptured));
    }
    void audioBuffer(WAVEHDR& w) override {
        {
            std::lock_guard<std::mutex> g(mutex);
            audioBytes += w.dwBytesRecorded;
            // Counts before the event is added, so once a test sees the "a" event the totals
            // already include that buffer.
            for (uint32_t i = 0; i < w.dwBytesRecorded; ++i)
                nonZeroAudio += w.lpData[i] != 0;
        }
        add("a " + std::to_string(w.dwBytesRecorded));
    }
    void status(int id, const char* text) override {
        // Keeps the text only for the ids whose wording the tests check; other statuses are
        // recorded as the bare number, which keeps comparisons such as "300" exact.
        add(id == IDS_CAP_STAT_CAP_FINI || id == IDS_CAP_STAT_SIGNAL_LOST ||
                    id == IDS_CAP_STAT_STANDARD
                ? std::to_string(id) + " " + text
                : std::to_string(id));
    }
    void previewFrame(const uint8_t*, uint32_t, const FormatBlock&) override {
        // Preview frames are counted without an event, so a test can require that events stays
        // empty while only the live picture runs.
        std::lock_guard<std::mutex> g(mutex);
        previews++;
        changed.notify_all();
    }
    // Bounded wait for a condition on the recorded state.
    bool waitFor(const std::function<bool()>& done) {
        // The condition runs with the mutex held, so it may read the fields directly but must not
        // lock the mutex itself. After 10 s of real time the wait gives up and returns false, so a
        // broken device fails the test instead of hanging it.
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, std::chrono::seconds(10), done);
    }
    // Counts events that begin with the prefix: "301" matches "301 Capture end", and "a " with its
    // space matches sound buffers. It takes no lock because the conditions given to waitFor call
    // it with the mutex already held.
    size_t count(const std::string& prefix) {
        size_t n = 0;
        for (auto& e : events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
};

// Each test talks to one shared fake card through fakeCard() and opens the real device code on top
// of it. The device gets its system calls from fakeV4l2Sys(), so a test sets up the card, drives
// it with produce or fail, and then looks at what reached the Recorder and what state the card was
// left in.
class V4l2DeviceTest : public ::testing::Test {
protected:
    // The fake card is shared by the tests, so settings and counters from the test before must be
    // cleared.
    void SetUp() override { test::resetFakeCard(); }

    std::unique_ptr<V4l2Device> open(std::string* error = nullptr, uint32_t stallMs = 2000) {
        V4l2DeviceConfig c;
        // The device gets a pointer to the fixture's clock. The fixture outlives the test body, so
        // the clock is still there when the device is destroyed.
        c.clock = &clock;
        c.sys = &test::fakeV4l2Sys();
        c.path = fakeCard().path;
        c.audioDevice = audioDevice;
        c.stallMs = stallMs;
        return openV4l2Device(c, error);
    }
    // Produces a frame and waits until the sink has seen `frames` frames in all.
    void frame(Recorder& r, int64_t us, size_t frames) {
        // An ASSERT in a helper leaves the helper and not the test, so a failure here is recorded
        // and the test body carries on.
        ASSERT_TRUE(fakeCard().produce(us));
        // Waiting for each frame before the next is produced keeps the order fixed and the card
        // from running out of free buffers.
        ASSERT_TRUE(r.waitFor([&] { return r.frameMs.size() >= frames; }));
    }

    Clock clock;
    // Read by open() at each call, so a test may change it first. "none" opens no sound device.
    std::string audioDevice = "none";
};

TEST_F(V4l2DeviceTest, EnumeratesCaptureNodesThatStream) {
    auto& c = fakeCard();
    c.path = "/fake/video0";
    // Two nodes are to be left out: this one delivers metadata and no video, and video2 captures
    // video but only through read and write. Both flags, video capture and streaming, are needed
    // to be listed.
    c.others["/fake/video1"] = {V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, "vivid", "vivid"};
    c.others["/fake/video2"] = {V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, "old", "bttv"};
    c.others["/fake/video4"] = {V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, "vivid", "vivid"};
    std::vector<DeviceEntry> out;
    enumerateV4l2Nodes(test::fakeV4l2Sys(), "/fake", out);
    // The results come in the order of the node numbers, with video0 first and video4 second.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].description, "Osprey-450e (osprey) /fake/video0");
    EXPECT_EQ(out[0].locator, "/fake/video0");
    EXPECT_EQ(out[0].version, "6.1.7");
    EXPECT_EQ(out[1].description, "vivid (vivid) /fake/video4");
    // Enumeration has to open each node to ask what it can do, and must close the ones it rejects
    // as well.
    EXPECT_EQ(c.opens, c.closes);
}

TEST_F(V4l2DeviceTest, OpenFailuresNameTheDeviceAndTheReason) {
    struct Case {
        const char* what;
        std::function<void(test::FakeCard&)> setup;
        // Name of the sound device to open. Only the last row names one, which shows that a
        // missing sound device fails the whole open.
        std::string audio;
        std::string reason;
    } cases[] = {
        {"missing", [](auto& c) { c.openErrno = ENOENT; }, "none", "no such device"},
        {"exclusive open", [](auto& c) { c.openErrno = EBUSY; }, "none", "busy"},
        {"queue held elsewhere", [](auto& c) { c.reqbufsBusy = true; }, "none", "busy"},
        {"no permission", [](auto& c) { c.openErrno = EACCES; }, "none", "permission denied"},
        {"no streaming", [](auto& c) { c.node.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE; },
         "none", "does not support streaming"},
        {"output only", [](auto& c) { c.node.caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING; },
         "none", "not a video capture device"},
        {"no formats", [](auto& c) { c.formats.clear(); }, "none", "no pixel formats"},
        {"no sound device", [](auto&) {}, "lx_no_such_pcm", "\"lx_no_such_pcm\""},
    };
    for (const Case& k : cases) {
        // Each row starts from a fresh card, so one row's fault and its open and close counts do
        // not carry over into the next.
        test::resetFakeCard();
        k.setup(fakeCard());
        // Goes through the fixture's member because open() builds its configuration from it.
        audioDevice = k.audio;
        std::string error;
        auto d = open(&error);
        EXPECT_EQ(d, nullptr) << k.what;
        // The message leads with the device path and then gives the reason. "busy" is expected
        // both when the open itself fails and when the card opens but its buffers are held by
        // someone else.
        EXPECT_NE(error.find("/fake/video0: "), std::string::npos) << k.what << ": " << error;
        EXPECT_NE(error.find(k.reason), std::string::npos) << k.what << ": " << error;
        // A failed open must give back its descriptor at whatever step it stopped.
        EXPECT_EQ(fakeCard().opens, fakeCard().closes) << k.what;
    }
}

TEST_F(V4l2DeviceTest, FormatsAreReportedSetAndRefused) {
    auto d = open();
    ASSERT_NE(d, nullptr);
    CAPDRIVERCAPS caps{};
    d->getCaps(caps);
    EXPECT_EQ(caps.fHasOverlay, 0);
    EXPECT_EQ(caps.fHasDlgVideoFormat, 1);
    EXPECT_EQ(caps.fHasDlgVideoSource, 1);

    FormatBlock f{};
    ASSERT_TRUE(d->getFormat(f));
    EXPECT_EQ(f.header.biSize, 40u);
    EXPECT_EQ(f.header.biWidth, 720);
    EXPECT_EQ(f.header.biHeight, 576);
    EXPECT_EQ(f.header.biCompression, kFourccYUY2);
    EXPECT_EQ(f.header.biBitCount, 16);
    // Two bytes a pixel for YUY2: 720 x 576 x 2 = 829,440.
    EXPECT_EQ(f.header.biSizeImage, 720u * 576 * 2);

    // Another pixel format the card offers is taken and then reported as it is.
    FormatBlock uyvy = f;
    uyvy.header.biCompression = kFourccUYVY;
    uyvy.header.biHeight = 480;
    ASSERT_TRUE(d->setFormat(uyvy));
    ASSERT_TRUE(d->getFormat(f));
    EXPECT_EQ(f.header.biCompression, kFourccUYVY);
    EXPECT_EQ(f.header.biHeight, 480);

    // A size the card would change and a format it lacks are refused; nothing changes.
    FormatBlock odd = f;
    // A driver may answer a format request by adjusting it instead of failing. The device must
    // notice that 1000 did not come back unchanged and refuse.
    odd.header.biWidth = 1000;
    EXPECT_FALSE(d->setFormat(odd));
    FormatBlock rgb = f;
    rgb.header.biCompression = kBiRgb;
    rgb.header.biBitCount = 24;
    EXPECT_FALSE(d->setFormat(rgb));
    // Reads the format back after both refusals to show that the earlier UYVY choice is still in
    // force.
    ASSERT_TRUE(d->getFormat(f));
    EXPECT_EQ(f.header.biCompression, kFourccUYVY);
    EXPECT_EQ(f.header.biWidth, 720);

    std::vector<FormatOption> options;
    ASSERT_TRUE(d->formatOptions(options));
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].name, "YUY2");
    EXPECT_EQ(options[1].compression, kFourccUYVY);
    EXPECT_EQ(options[0].sizes.size(), 3u);
    // The card now describes a range of sizes instead of a list. formatOptions turns the range
    // into a few fixed choices, and the vector is reused, so old entries must not remain in it.
    fakeCard().stepwiseSizes = true;
    ASSERT_TRUE(d->formatOptions(options));
    EXPECT_EQ(options[0].sizes.size(), 5u);  // 160, 320, 352, 640 and 720 wide

    // The fields have to agree: 2 channels of 16 bits make 4 bytes a sample, and 44,100 x 4 =
    // 176,400 bytes a second.
    WAVEFORMATEX wf{kWaveFormatPcm, 2, 44100, 176400, 4, 16, 0};
    EXPECT_TRUE(d->setAudioFormat(wf));
    wf.wFormatTag = 0x161;  // a compressed format is not captured
    EXPECT_FALSE(d->setAudioFormat(wf));
}

TEST_F(V4l2DeviceTest, StandardAndSources) {
    auto d = open();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->videoStandard(), kStdPalBdghi);  // 0xff
    // When the card cannot tell its standard the answer is kStdUnknown, not the value read before.
    fakeCard().stdFails = true;
    EXPECT_EQ(d->videoStandard(), kStdUnknown);
    fakeCard().stdFails = false;

    SourceOptions s;
    ASSERT_TRUE(d->sourceOptions(s));
    EXPECT_EQ(s.inputs, (std::vector<std::string>{"Composite", "S-Video"}));
    EXPECT_EQ(s.currentInput, 0);
    std::vector<uint32_t> codes;
    for (auto& [code, name] : s.standards)
        codes.push_back(code);
    // The order is part of the check, and so is the count: each standard is listed once.
    EXPECT_EQ(codes, (std::vector<uint32_t>{kStdNtscM, kStdPalBdghi, kStdPalM, kStdSecam}));
    EXPECT_EQ(s.standards[0].second, "NTSC-M");
    EXPECT_EQ(s.currentStandard, kStdPalBdghi);

    // One call sets both the input and the standard, and the three checks after it look at the
    // card itself as well as at what the device reports.
    ASSERT_TRUE(d->applySource(1, kStdNtscM));
    EXPECT_EQ(fakeCard().input, 1);
    EXPECT_EQ(fakeCard().std, V4L2_STD_NTSC_M);
    EXPECT_EQ(d->videoStandard(), kStdNtscM);
    ASSERT_TRUE(d->applySource(1, kStdSecam));
    EXPECT_EQ(d->videoStandard(), kStdSecam);
    // The card has two inputs, numbered 0 and 1, so 5 is out of range.
    EXPECT_FALSE(d->applySource(5, kStdPalBdghi));  // no such input
}

TEST_F(V4l2DeviceTest, StreamsFramesWithTimesFromTheBufferStamps) {
    auto d = open();
    ASSERT_NE(d, nullptr);
    Recorder r;
    StreamSettings s;
    s.usPerFrame = 33366;
    s.captureAudio = false;
    ASSERT_TRUE(d->startStreaming(s, &r));
    EXPECT_FALSE(d->startStreaming(s, &r));  // once at a time
    // The time per frame goes to the card as a fraction of a second: 33,366 / 1,000,000.
    EXPECT_EQ(fakeCard().timePerFrame.numerator, 33366u);
    EXPECT_EQ(fakeCard().timePerFrame.denominator, 1000000u);

    // The card's clock is far from zero; capture times start at the first frame.
    const int64_t base = 5000LL * 1000000 + 123;
    // Stamps 33,367 us apart from a large base. The differences from the first are 0, 33.367,
    // 66.734, 100.101 and 133.468 ms, and the fraction is cut off, not rounded: 66.734 gives 66.
    for (int i = 0; i < 5; ++i)
        frame(r, base + i * 33367, i + 1);
    // Videostandard may be asked from any thread while frames come.
    EXPECT_EQ(d->videoStandard(), kStdPalBdghi);
    // Stopping reports true when it ended a running stream and false when there was none.
    EXPECT_TRUE(d->stopStreaming());
    EXPECT_FALSE(d->stopStreaming());

    EXPECT_EQ(r.frameMs, (std::vector<uint32_t>{0, 33, 66, 100, 133}));
    // The start status, five frames and the end status. They can be read without the lock because
    // the capture has ended.
    ASSERT_EQ(r.events.size(), 7u);
    EXPECT_EQ(r.events.front(), "300");
    EXPECT_EQ(r.events.back(), "301 Capture end");
    for (auto& t : r.threads)
        EXPECT_EQ(t, r.threads[0]);  // one capture thread
    EXPECT_NE(r.threads[0], std::this_thread::get_id());
    auto& c = fakeCard();
    // Each mapped buffer must be unmapped, the card's buffers released and the stream switched
    // off, or the next start would find the card busy.
    EXPECT_EQ(c.mapped, c.unmapped);
    EXPECT_TRUE(c.buffers.empty());
    EXPECT_FALSE(c.streaming);
}

TEST_F(V4l2DeviceTest, SilenceWithoutASoundDeviceKeepsPaceWithThePicture) {
    auto d = open();
    ASSERT_NE(d, nullptr);
    WAVEFORMATEX wf{kWaveFormatPcm, 2, 44100, 176400, 4, 16, 0};
    ASSERT_TRUE(d->setAudioFormat(wf));
    Recorder r;
    StreamSettings s;
    s.usPerFrame = 40000;
    // 40 ms of sound: 44,100 x 0.04 = 1,764 samples of 4 bytes. One buffer therefore matches one
    // frame time.
    s.audioBufferBytes = 7056;
    ASSERT_TRUE(d->startStreaming(s, &r));
    for (int i = 0; i < 10; ++i)
        frame(r, 1000000 + i * 40000, i + 1);
    // Frame 3 is lost on the way: its time still gets its sound.
    for (int i = 11; i < 15; ++i)
        frame(r, 1000000 + i * 40000, i);
    // 14 frames arrive, because index 10 is not produced, yet 15 buffers are due. The last frame
    // has the time 14 x 40 = 560 ms, so the picture spans 15 frame times. Sound follows the time
    // stamps and not the number of frames.
    ASSERT_TRUE(r.waitFor([&] { return r.count("a ") >= 15; }));
    ASSERT_TRUE(d->stopStreaming());
    // Checked again after the stop, since the wait accepts 15 or more and an extra buffer would
    // pass it.
    EXPECT_EQ(r.count("a "), 15u);
    EXPECT_EQ(r.audioBytes, 15u * 7056);
    EXPECT_EQ(r.nonZeroAudio, 0u);
    // Event 0 is the start status; the first frame comes next and its sound after it.
    EXPECT_EQ(r.events[1], "v 0");
    EXPECT_EQ(r.events[2], "a 7056");
}

TEST_F(V4l2DeviceTest, AnUnpluggedCardEndsTheStream) {
    auto d = open();
    ASSERT_NE(d, nullptr);
    Recorder r;
    StreamSettings s;
    s.captureAudio = false;
    ASSERT_TRUE(d->startStreaming(s, &r));
    for (int i = 0; i < 3; ++i)
        frame(r, 1000 + i * 40000, i + 1);
    // The three frames have been seen by now, so the failure hits a stream that is running and not
    // one that is starting.
    fakeCard().fail(ENODEV);
    ASSERT_TRUE(r.waitFor([&] { return r.count("301") == 1; }));
    // The stream ended on the capture thread, so there is nothing left to stop. The call still has
    // to work and just reports false.
    EXPECT_FALSE(d->stopStreaming());  // it had ended by itself
    EXPECT_NE(r.events.back().find("No such device"), std::string::npos) << r.events.back();
    EXPECT_NE(d->lastError().find("/fake/video0"), std::string::npos);
    // The buffers are given back on the failure path too.
    EXPECT_EQ(fakeCard().mapped, fakeCard().unmapped);
}

TEST_F(V4l2DeviceTest, AStalledStreamEndsAfterTwoSecondsOfClockTime) {
    Clock fast(200.0);
    V4l2DeviceConfig c;
    c.clock = &fast;
    c.sys = &test::fakeV4l2Sys();
    c.path = fakeCard().path;
    c.audioDevice = "none";
    auto d = openV4l2Device(c, nullptr);
    ASSERT_NE(d, nullptr);
    Recorder r;
    // Taken before the start, so the time measured below covers the whole wait and cannot fall
    // short of the limit by accident.
    int64_t startMs = fast.nowMs();
    ASSERT_TRUE(d->startStreaming(StreamSettings{}, &r));
    // One frame and then nothing, so the stall is found in a stream that had already delivered.
    ASSERT_TRUE(fakeCard().produce(0));
    ASSERT_TRUE(r.waitFor([&] { return r.count("301") == 1; }));
    EXPECT_GE(fast.nowMs() - startMs, 2000);
    EXPECT_EQ(r.frameMs.size(), 1u);
    EXPECT_NE(r.events.back().find("no frame"), std::string::npos) << r.events.back();
    EXPECT_FALSE(d->stopStreaming());
}

// A pulled cable: the input's status says no signal and no sync lock. Read once a second of
// clock while streaming, told with the card's words, and its end told; the stream goes on.
TEST_F(V4l2DeviceTest, ALossOfSignalIsToldWhileTheStreamGoesOn) {
    Clock fast(50.0);
    V4l2DeviceConfig c;
    c.clock = &fast;
    c.sys = &test::fakeV4l2Sys();
    c.path = fakeCard().path;
    c.audioDevice = "none";
    // 3,600,000 ms is one hour. The clock here runs fast and the test leaves long gaps between
    // frames, so a short limit would end the stream as stalled.
    c.stallMs = 3'600'000;
    auto d = openV4l2Device(c, nullptr);
    ASSERT_NE(d, nullptr);
    Recorder r;
    ASSERT_TRUE(d->startStreaming(StreamSettings{}, &r));
    ASSERT_TRUE(fakeCard().produce(0));
    ASSERT_TRUE(r.waitFor([&] { return r.frameMs.size() == 1; }));
    {
        // The capture thread may read the status at any moment, so both bits are set under the
        // card's mutex and seen together.
        std::lock_guard<std::mutex> g(fakeCard().mutex);
        fakeCard().inputStatus = V4L2_IN_ST_NO_SIGNAL | V4L2_IN_ST_NO_H_LOCK;
    }
    ASSERT_TRUE(r.waitFor([&] { return r.count("312") == 1; }));
    {
        // The stream is still running, so the event list may grow while it is read; the lock
        // prevents that.
        std::lock_guard<std::mutex> g(r.mutex);
        EXPECT_EQ(r.events.back(), "312 no signal, no horizontal sync lock");
    }
    ASSERT_TRUE(fakeCard().produce(40000));  // noise frames are frames
    ASSERT_TRUE(r.waitFor([&] { return r.frameMs.size() == 2; }));
    {
        std::lock_guard<std::mutex> g(fakeCard().mutex);
        fakeCard().inputStatus = 0;
    }
    ASSERT_TRUE(r.waitFor([&] { return r.count("313") == 1; }));
    // The status is read again and again while the signal is gone, but the loss must be told once,
    // not at each reading.
    EXPECT_EQ(r.count("312"), 1u);

    // The source switches to NTSC while the card records PAL: said once.
    {
        std::lock_guard<std::mutex> g(fakeCard().mutex);
        // The recorded and the detected standard change under one lock, so the device cannot see a
        // half-made pair and report a mismatch that was not meant.
        fakeCard().std = V4L2_STD_PAL;
        fakeCard().detectedStd = V4L2_STD_NTSC_M;
    }
    ASSERT_TRUE(r.waitFor([&] { return r.count("314") == 1; }));
    {
        std::lock_guard<std::mutex> g(r.mutex);
        EXPECT_EQ(r.events.back(),
                  "314 the source is NTSC-M, the card records PAL-BDGHI and cannot switch while "
                  "it streams");
    }
    // None of these reports may end the stream, and the stop below still finds it running.
    EXPECT_EQ(r.count("301"), 0u);
    EXPECT_TRUE(d->stopStreaming());
}

TEST_F(V4l2DeviceTest, PreviewRunsWithoutRecordingAndAcrossFormatChanges) {
    auto d = open();
    ASSERT_NE(d, nullptr);
    Recorder preview;
    ASSERT_TRUE(d->setPreview(true, &preview));
    // No recording has been started; the preview alone makes the card stream.
    ASSERT_TRUE(fakeCard().produce(1000));
    ASSERT_TRUE(preview.waitFor([&] { return preview.previews == 1; }));
    EXPECT_TRUE(preview.events.empty());  // no status without a recording

    // The format changes under a running live picture, which goes on in the new format.
    FormatBlock f{};
    ASSERT_TRUE(d->getFormat(f));
    f.header.biHeight = 480;
    ASSERT_TRUE(d->setFormat(f));
    // The second switch-on shows that the stream was stopped and started again around the change,
    // without a new setPreview call.
    EXPECT_EQ(fakeCard().streamOns, 2);
    EXPECT_EQ(fakeCard().fmt.height, 480u);
    ASSERT_TRUE(fakeCard().produce(2000));
    ASSERT_TRUE(preview.waitFor([&] { return preview.previews == 2; }));

    // A recording shares the frames with the live picture and hands it back at its end.
    Recorder rec;
    StreamSettings s;
    s.captureAudio = false;
    ASSERT_TRUE(d->startStreaming(s, &rec));
    // A live picture can be restarted in a new format, but a recording has to keep the one it
    // began with, so even the format already in use is refused.
    EXPECT_FALSE(d->setFormat(f));  // not while recording
    frame(rec, 3000, 1);
    ASSERT_TRUE(preview.waitFor([&] { return preview.previews == 3; }));
    ASSERT_TRUE(d->stopStreaming());
    // With the recording over, the frame must reach the preview and no longer the recorder, whose
    // count stays at 1.
    ASSERT_TRUE(fakeCard().produce(4000));
    ASSERT_TRUE(preview.waitFor([&] { return preview.previews == 4; }));
    EXPECT_EQ(rec.frameMs.size(), 1u);

    ASSERT_TRUE(d->setPreview(false, nullptr));
    // With neither a preview nor a recording left, the card stops streaming and its buffers are
    // unmapped.
    EXPECT_FALSE(fakeCard().streaming);
    EXPECT_EQ(fakeCard().mapped, fakeCard().unmapped);
}

}  // namespace
}  // namespace lx
