// The test signal device. One capture thread ("testsignal") runs while the preview is on or a
// stream is going; it is restarted whenever what it makes changes (format, source, streaming on
// or off), so everything it reads is fixed for its life except the preview sink.
//
// Pacing: the thread reads the clock once at its start (t0). Frame k is due at t0 + k x frame
// time and audio buffer j when its last sample has been captured, that is at
// t0 + (j + 1) x buffer samples / (rate x (1 + ppm / 10^6)), or the time soundClockTime100ns
// gives for a wandering sound clock. Each deadline is computed afresh
// from t0, never by adding up waits, so the source cannot drift. The thread delivers whatever
// is due first; when it falls behind it delivers the late ones at once and catches up. A stop
// still delivers what was due at the moment it was asked for, then status 301.
//
// Streams: frame k is one that starts before end-after (when set), an audio buffer one that ends
// by then; so end-after=2s gives 50 frames and 2 s of sound at 25 frames per second. A stream
// that ended by itself leaves the preview dark until stopStreaming joins its thread and starts
// the preview again. Under vanish-after a stream ends by itself when the device goes, and a gone
// device is not listed, cannot be opened and refuses to stream; under stall-after a stream goes
// silent without ending.
#include "capture/testsignal/testsignal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "capture/standard.h"
#include "capture/testsignal/testsignal_card.h"
#include "capture/testsignal/testsignal_options.h"
#include "capture/testsignal/testsignal_pattern.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace lx {

namespace {

using i128 = __int128;

constexpr int64_t k100nsPerMs = 10000;
constexpr int64_t kNever = INT64_MAX;
constexpr uint32_t kMinUsPerFrame = 1000;
constexpr uint32_t kMaxUsPerFrame = 10000000;
constexpr uint32_t kMaxAudioBufferSeconds = 10;
constexpr int kMaxFlushed = 1000;  // deliveries owed at a stop that still go out

// Thread exit codes.
constexpr uint32_t kStoppedOnRequest = 0;
constexpr uint32_t kEndedByItself = 1;

// 525-line standards run at 29.97 frames per second with 480 lines; all others at 25 with 576.
bool is525Lines(uint32_t standard) {
    return standard == kStdNtscM || standard == kStdNtscJ || standard == kStdPalM;
}

int32_t standardHeight(uint32_t standard) {
    return is525Lines(standard) ? 480 : 576;
}

WAVEFORMATEX defaultWave() {
    WAVEFORMATEX w{};
    w.wFormatTag = kWaveFormatPcm;
    w.nChannels = 2;
    w.nSamplesPerSec = 44100;
    w.wBitsPerSample = 16;
    w.nBlockAlign = 4;
    w.nAvgBytesPerSec = 44100 * 4;
    return w;
}

bool waveValid(const WAVEFORMATEX& w) {
    return w.wFormatTag == kWaveFormatPcm && w.wBitsPerSample == 16 && w.nChannels >= 1 &&
           w.nChannels <= 8 && w.nSamplesPerSec >= 8000 && w.nSamplesPerSec <= 192000 &&
           w.nBlockAlign == w.nChannels * 2 &&
           w.nAvgBytesPerSec == w.nSamplesPerSec * w.nBlockAlign;
}

// Everything one run of the capture thread makes, fixed at its start.
struct RunPlan {
    CaptureSink* sink = nullptr;      // null: preview only
    int64_t periodNum100ns = 400000;  // frame k starts k x num / den after t0
    int64_t periodDen = 1;
    uint32_t usPerFrame = 40000;  // for the flash rule
    FormatBlock format{};
    int input = 0;
    bool audio = false;
    WAVEFORMATEX wave{};
    uint32_t bufferFrames = 0;  // sample frames per audio buffer
};

class TestSignalDevice final : public CaptureDevice {
public:
    TestSignalDevice(const Clock& clock, const SignalOptions& options)
        : clock_(clock), options_(options) {
        uint32_t standard = options.standard.value_or(kStdPalBdghi);
        if (options.standardChangeAfter100ns &&
            clock.now100ns() >= *options.standardChangeAfter100ns) {
            standard = is525Lines(standard) ? kStdPalBdghi : kStdNtscM;  // the source changed
            changedAtOpen_ = true;
        }
        standard_.store(standard);
        format_ = testSignalFormat(options.pixelFormat, 720, standardHeight(standard));
        wave_ = defaultWave();
    }
    ~TestSignalDevice() override {
        std::lock_guard<std::mutex> g(controlMutex_);
        stopThread();
    }

    void getCaps(CAPDRIVERCAPS& caps) override {
        caps.fHasOverlay = 0;
        caps.fHasDlgVideoFormat = 1;
        caps.fHasDlgVideoSource = 1;
    }

    bool getFormat(FormatBlock& format) override {
        std::lock_guard<std::mutex> g(controlMutex_);
        format = format_;
        if (sourceChanged_.load()) {  // std-change-after: what the card now streams
            format.header.biHeight = changedHeight(format.header.biHeight);
            format.header.biSizeImage = testSignalFrameBytes(format);
        }
        return true;
    }

    bool setFormat(const FormatBlock& format) override {
        std::lock_guard<std::mutex> g(controlMutex_);
        if (options_.refuseFormat)
            return fail("the format is refused (refuse=format)");
        if (streaming_)
            return fail("the format cannot change while streaming");
        if (!testSignalFormatValid(format)) {
            return fail("unsupported format " + std::to_string(format.header.biWidth) + "x" +
                        std::to_string(format.header.biHeight) + ", " +
                        std::to_string(format.header.biBitCount) + " bits");
        }
        format_ = testSignalFormat(format.header.biCompression, format.header.biWidth,
                                   format.header.biHeight);
        restartPreview();
        return true;
    }

    bool setAudioFormat(const WAVEFORMATEX& format) override {
        std::lock_guard<std::mutex> g(controlMutex_);
        if (options_.refuseAudioFormat) {
            return fail("the audio format is refused (refuse=audioformat)");
        }
        if (streaming_)
            return fail("the audio format cannot change while streaming");
        if (!waveValid(format))
            return fail("unsupported audio format (16-bit PCM only)");
        wave_ = format;
        return true;
    }

    bool startStreaming(const StreamSettings& settings, CaptureSink* sink) override {
        std::lock_guard<std::mutex> g(controlMutex_);
        if (options_.refuseStream)
            return fail("streaming is refused (refuse=stream)");
        if (isDeviceGone(options_, clock_.now100ns()))
            return fail("the device is gone (vanish-after)");
        if (streaming_ || !sink)
            return fail("already streaming or no sink");
        if (std::string why; !sourceReadable(&why))
            return fail(why);
        if (settings.usPerFrame < kMinUsPerFrame || settings.usPerFrame > kMaxUsPerFrame) {
            return fail("unsupported frame time " + std::to_string(settings.usPerFrame) + " us");
        }
        RunPlan plan = basePlan();
        plan.sink = sink;
        // The frame time asked for, in whole microseconds; for NTSC's 33366 or 33367 (1001/30
        // ms truncated or rounded) the card delivers its standard's own 1001/30 ms, as a real
        // card does.
        const bool ntscAsked = std::abs(int64_t(settings.usPerFrame) * 3 - 100100) <= 3;
        if (!(plan.periodDen == 30 && ntscAsked)) {
            plan.periodNum100ns = int64_t(settings.usPerFrame) * 10;
            plan.periodDen = 1;
        }
        plan.usPerFrame = settings.usPerFrame;
        plan.audio = settings.captureAudio;
        plan.wave = wave_;
        uint64_t bytes = settings.audioBufferBytes;
        if (bytes == 0)
            bytes = uint64_t(wave_.nAvgBytesPerSec) * settings.usPerFrame / 1000000;
        uint64_t frames = (bytes + wave_.nBlockAlign - 1) / wave_.nBlockAlign;
        if (frames == 0)
            frames = 1;
        if (frames > uint64_t(wave_.nSamplesPerSec) * kMaxAudioBufferSeconds) {
            return fail("audio buffer of " + std::to_string(bytes) + " bytes is too large");
        }
        plan.bufferFrames = uint32_t(frames);
        stopThread();
        if (!startThread(plan)) {
            restartPreview();
            return fail("cannot start the capture thread");
        }
        streaming_ = true;
        return true;
    }

    bool stopStreaming() override {
        std::lock_guard<std::mutex> g(controlMutex_);
        if (!streaming_)
            return false;
        uint32_t exit = stopThread();
        streaming_ = false;
        restartPreview();
        return exit == kStoppedOnRequest;
    }

    uint32_t videoStandard() override { return standard_.load(); }

    std::string cardName() override { return kTestSignalDescription; }
    std::string soundSource() override { return kTestSignalDescription; }
    std::string lastError() override {
        std::lock_guard<std::mutex> g(controlMutex_);
        return lastError_;
    }

    bool setPreview(bool on, PreviewSink* sink) override {
        std::lock_guard<std::mutex> g(controlMutex_);
        if (options_.refusePreview)
            return fail("the preview is refused (refuse=preview)");
        {
            std::lock_guard<std::mutex> p(previewMutex_);
            previewSink_ = on ? sink : nullptr;
        }
        previewOn_ = on;
        if (on && !thread_)
            return startThread(basePlan()) || fail("cannot start the preview");
        if (!on && !streaming_)
            stopThread();
        return true;
    }

    bool formatOptions(std::vector<FormatOption>& out) override {
        std::lock_guard<std::mutex> g(controlMutex_);
        std::vector<std::pair<int32_t, int32_t>> sizes;
        if (is525Lines(standard_.load())) {
            sizes = {{720, 480}, {704, 480}, {640, 480}, {352, 240}, {320, 240}, {160, 120}};
        } else {
            sizes = {{720, 576}, {704, 576}, {640, 480}, {352, 288}, {320, 240}, {176, 144}};
        }
        out = {
            {kFourccYUY2, 16, "YUY2", sizes},
            {kFourccUYVY, 16, "UYVY", sizes},
            {kBiRgb, 24, "RGB24", sizes},
        };
        return true;
    }

    bool sourceOptions(SourceOptions& out) override {
        std::lock_guard<std::mutex> g(controlMutex_);
        out.inputs = {"Test pattern", "Colour bars"};
        out.currentInput = input_;
        out.standards.clear();
        for (uint32_t code = kStdNtscM; code <= kStdPalNc; ++code) {
            out.standards.emplace_back(code, videoStandardName(code));
        }
        out.currentStandard = standard_.load();
        return true;
    }

    bool applySource(int input, uint32_t standard) override {
        std::lock_guard<std::mutex> g(controlMutex_);
        if (streaming_)
            return fail("the source cannot change while streaming");
        if (input != kTestSignalInputPattern && input != kTestSignalInputBars) {
            return fail("no input " + std::to_string(input));
        }
        if (standard < kStdNtscM || standard > kStdPalNc) {
            return fail("no video standard " + std::to_string(standard));
        }
        input_ = input;
        if (standard != standard_.load()) {
            standard_.store(standard);
            format_ = testSignalFormat(format_.header.biCompression, 720, standardHeight(standard));
        }
        restartPreview();
        return true;
    }

private:
    // Whether the source= file (if any) can be played now; why not in *why.
    bool sourceReadable(std::string* why) const {
        return options_.sourcePath.empty() ||
               openSourceVideo(options_.sourcePath, 2, 2, false, why) != nullptr;
    }

    // The picture height after a change of standard (std-change-after): PAL's 576 lines become
    // NTSC's 480 and the other way round, in proportion.
    int32_t changedHeight(int32_t height) const {
        const bool from525 = is525Lines(options_.standard.value_or(kStdPalBdghi));
        return (from525 ? height * 576 / 480 : height * 480 / 576) & ~1;
    }

    bool fail(std::string why) {
        lastError_ = std::move(why);
        return false;
    }

    // What the thread makes when it only feeds the preview: the standard's own rate.
    RunPlan basePlan() const {
        RunPlan plan;
        if (is525Lines(standard_.load())) {
            plan.periodNum100ns = 10010000;  // 1001/30 ms
            plan.periodDen = 30;
            plan.usPerFrame = 33367;
        }
        plan.format = format_;
        plan.input = input_;
        return plan;
    }

    // Called with controlMutex_ held.
    bool startThread(const RunPlan& plan) {
        thread_ = Thread::start([this, plan] { return run(plan); }, {.name = "testsignal"});
        if (!thread_)
            return false;
        waitOne(running_);
        return true;
    }

    // Called with controlMutex_ held. Returns the thread's exit code (kStoppedOnRequest when
    // there was none).
    uint32_t stopThread() {
        if (!thread_)
            return kStoppedOnRequest;
        stopRequestedAt_.store(clock_.now100ns());
        {
            std::lock_guard<std::mutex> g(stopMutex_);
            stopAsked_ = true;
        }
        stopWake_.notify_all();
        thread_->join();
        uint32_t exit = thread_->exitCode();
        thread_.reset();
        std::lock_guard<std::mutex> g(stopMutex_);
        stopAsked_ = false;
        return exit;
    }

    // Called with controlMutex_ held: a preview-only thread picks up the new settings.
    void restartPreview() {
        if (streaming_)
            return;
        stopThread();
        if (previewOn_)
            startThread(basePlan());
    }

    // Waits until the clock reads at100ns; false when a stop was asked for first. One sleep to
    // the instant itself (a frame costs one wake-up of this thread), not to the millisecond
    // before it and then the rest.
    bool waitUntil(int64_t at100ns) {
        std::unique_lock<std::mutex> lk(stopMutex_);
        for (;;) {
            if (stopAsked_)
                return false;
            if (at100ns == kNever) {
                stopWake_.wait(lk);
                continue;
            }
            if (at100ns - clock_.now100ns() <= 0)
                return true;
            // 100 ns past the instant: realAt rounds down, and waking a hair early would cost
            // a second wait.
            stopWake_.wait_until(lk, clock_.realAt(at100ns + 1));
        }
    }

    uint32_t run(const RunPlan& plan) {
        CaptureSink* sink = plan.sink;
        // A source that can no longer be read leaves the test pattern (startStreaming checked
        // it just before).
        CardPicture picture;
        prepareCardPicture(&picture, options_, plan.format, plan.input, nullptr);
        std::vector<uint8_t> frame(testSignalFrameBytes(plan.format));

        CardSound sound;
        std::vector<int16_t> samples;
        i128 audioDen = 0;
        const SoundClock soundClock{.ppm = options_.audioPpm,
                                    .wanderPpm = options_.audioWanderPpm,
                                    .wanderPeriod100ns = options_.audioWanderPeriod100ns};
        if (sink && plan.audio) {
            prepareCardSound(&sound, options_, plan.wave.nSamplesPerSec, plan.wave.nChannels,
                             plan.usPerFrame, soundClock, plan.periodNum100ns, plan.periodDen);
            samples.resize(size_t(plan.bufferFrames) * plan.wave.nChannels);
            audioDen = i128(plan.wave.nSamplesPerSec) * (1000000 + options_.audioPpm);
        }
        // The stream begins once everything is prepared, so frame 0 is not late.
        const int64_t t0 = clock_.now100ns();
        streamStart100ns_ = t0;
        if (sink && options_.standardChangeAfter100ns && !changedAtOpen_ &&
            t0 >= *options_.standardChangeAfter100ns && !sourceChanged_.exchange(true)) {
            // The source changed after the format was read and before this stream began.
            standard_.store(is525Lines(standard_.load()) ? kStdPalBdghi : kStdNtscM);
        }
        running_.set();
        if (sink)
            sink->status(IDS_CAP_STAT_CAP_INIT, "Capture started");
        int64_t end = sink && options_.endAfter100ns ? *options_.endAfter100ns : kNever;
        const char* endedBy = "the stream ended (end-after)";
        if (sink && options_.vanishAfter100ns && nextVanishAt(options_, t0) - t0 < end) {
            end = nextVanishAt(options_, t0) - t0;
            endedBy = "the device is gone (vanish-after)";
        }
        // Nothing is delivered from the stall on; the stream then waits for its stop.
        const int64_t stall = sink && options_.stallAfter100ns ? *options_.stallAfter100ns : kNever;
        const int64_t limit = std::min(end, stall);
        const uint32_t wrapAtMs = sink ? options_.wrapAtMs : 0;

        uint64_t k = 0;  // next frame
        uint64_t j = 0;  // next audio buffer
        // The next thing due, in clock time since t0; kNever when the stream has nothing left.
        auto next = [&](bool* video) {
            while (sink && isFrameLost(options_, k))
                ++k;
            int64_t frameStart = int64_t(i128(k) * plan.periodNum100ns / plan.periodDen);
            int64_t frameAt = kNever;
            if (frameStart < limit)
                frameAt = frameStart + (sink ? frameJitter100ns(options_, k) : 0);
            int64_t audioAt = kNever;
            if (audioDen != 0) {
                i128 samplesEnd = i128(j + 1) * plan.bufferFrames;
                int64_t bufferEnd = soundClock.wanders()
                                        ? soundClockTime100ns(soundClock, plan.wave.nSamplesPerSec,
                                                              uint64_t(samplesEnd))
                                        : int64_t(samplesEnd * 10000000 * 1000000 / audioDen);
                if (bufferEnd <= limit)
                    audioAt = bufferEnd;
            }
            *video = frameAt <= audioAt;
            return std::min(frameAt, audioAt);
        };
        bool signalLost = false;  // what the input status last said
        // A held-up thread (hold-after): from its first item due at or after the hold, nothing
        // goes out until the hold ends; then what fell due meanwhile goes out at once.
        int64_t holdAt = sink && options_.holdAfter100ns ? *options_.holdAfter100ns : kNever;
        auto deliver = [&](bool video, int64_t at) {
            // The analog faults: sound that stops without an error, a signal that goes.
            if (!video && isSoundStalled(options_, at)) {
                ++j;  // never delivered
                return;
            }
            if (video && isSignalLost(options_, at) != signalLost) {
                signalLost = !signalLost;
                sink->status(signalLost ? IDS_CAP_STAT_SIGNAL_LOST : IDS_CAP_STAT_SIGNAL_BACK,
                             signalLost ? "no signal, no horizontal sync lock" : "signal");
            }
            if (video) {
                // A card stamps a frame when it is captured, not when software gets to it: the
                // capture time is the frame's due time (with its jitter), whatever the lateness
                // of this thread, which a fast clock would multiply.
                int64_t capturedAt = int64_t(i128(k) * plan.periodNum100ns / plan.periodDen) +
                                     frameJitter100ns(options_, k);
                if (sink && options_.stampsRestartAfter100ns &&
                    capturedAt >= *options_.stampsRestartAfter100ns) {
                    capturedAt -= *options_.stampsRestartAfter100ns;  // the counter restarted
                }
                deliverFrame(picture, plan, k++, capturedAt, wrapAtMs, frame);
                return;
            }
            renderCardSound(sound, j * plan.bufferFrames, plan.bufferFrames, samples.data());
            WAVEHDR h{};
            // Stamped as a card stamps its frames: on the frames' counter, at the instant the
            // last sample was captured (the buffer's due time), not when this thread got to it.
            int64_t capturedAt = at;
            if (sink && options_.stampsRestartAfter100ns &&
                capturedAt >= *options_.stampsRestartAfter100ns) {
                capturedAt -= *options_.stampsRestartAfter100ns;
            }
            h.dwFlags = kWaveTimeCaptured;
            h.dwTimeCaptured = wrapAtMs + uint32_t(capturedAt / k100nsPerMs);
            h.dwTimeCaptured100ns = uint32_t(capturedAt % k100nsPerMs);
            h.lpData = reinterpret_cast<uint8_t*>(samples.data());
            h.dwBufferLength = h.dwBytesRecorded = plan.bufferFrames * plan.wave.nBlockAlign;
            if (options_.oddAudioEvery && (j + 1) % options_.oddAudioEvery == 0)
                h.dwBytesRecorded -= 1;  // one byte short of whole sample frames
            ++j;
            sink->audioBuffer(h);
        };

        for (;;) {
            bool video = false;
            int64_t at = next(&video);
            if (at == kNever) {
                if (stall < end) {
                    waitUntil(kNever);
                    break;
                }
                if (waitUntil(t0 + end))
                    return finish(sink, kEndedByItself, endedBy);
                break;
            }
            if (at >= holdAt) {
                const int64_t until = holdAt + *options_.holdFor100ns;
                holdAt = kNever;
                if (!waitUntil(t0 + until))
                    break;
            }
            if (!waitUntil(t0 + at))
                break;
            deliver(video, at);
        }
        // Asked to stop: what was due when the stop was asked for has been captured and still
        // goes out, so that what a stream delivers does not depend on how late this thread ran.
        const int64_t stopAt = stopRequestedAt_.load() - t0;
        bool video = false;
        for (int n = 0; sink && n < kMaxFlushed; ++n) {
            const int64_t at = next(&video);
            if (at > stopAt)
                break;
            deliver(video, at);
        }
        return finish(sink, kStoppedOnRequest);
    }

    void deliverFrame(CardPicture& picture, const RunPlan& plan, uint64_t k,
                      int64_t capturedAt100ns, uint32_t wrapAtMs, std::vector<uint8_t>& frame) {
        {
            // The preview gets the frame before the stream's sink, which may draw into it.
            std::lock_guard<std::mutex> p(previewMutex_);
            if (!plan.sink && !previewSink_)
                return;
            // For the live picture alone, only the part it shows of a packed picture is made,
            // into the sink's own buffer when it has one.
            const int rows = plan.format.header.biHeight, width = plan.format.header.biWidth;
            if (!plan.sink && plan.format.header.biCompression != kBiRgb &&
                cardPictureMakesParts(picture)) {
                const int wantRows = previewSink_->previewRows();
                const int wantColumns = previewSink_->previewColumns();
                FormatBlock part = plan.format;
                if (wantRows > 0 && wantRows < rows)
                    part.header.biHeight = wantRows;
                if (wantColumns > 0 && wantColumns < width)
                    part.header.biWidth = std::min(width, (wantColumns + 1) & ~1);
                part.header.biSizeImage =
                    uint32_t(part.header.biWidth) * 2 * uint32_t(part.header.biHeight);
                uint8_t* into = previewSink_->previewBuffer(part);
                renderCardPicture(picture, k, plan.usPerFrame, into ? into : frame.data(),
                              part.header.biHeight, part.header.biWidth);
                if (into)
                    previewSink_->previewDrawn(part);
                else
                    previewSink_->previewFrame(frame.data(), part.header.biSizeImage, part);
                return;
            }
            renderCardPicture(picture, k, plan.usPerFrame, frame.data());
            if (previewSink_) {
                previewSink_->previewFrame(frame.data(), uint32_t(frame.size()), plan.format);
            }
        }
        // Not under previewMutex_: the sink's callbacks may ask the window for the standard
        // while the window's thread, holding its own lock, sets the preview.
        if (!plan.sink)
            return;
        VIDEOHDR h{};
        h.lpData = frame.data();
        h.dwBufferLength = uint32_t(frame.size());
        h.dwBytesUsed = deliveredFrameBytes(options_, k, uint32_t(frame.size()));
        if (options_.standardChangeAfter100ns && !changedAtOpen_ &&
            streamStart100ns_ + capturedAt100ns >= *options_.standardChangeAfter100ns) {
            // The source changed standard: the card follows it, at the other size.
            if (!sourceChanged_.exchange(true)) {
                standard_.store(is525Lines(standard_.load()) ? kStdPalBdghi : kStdNtscM);
            }
            FormatBlock now = plan.format;
            now.header.biHeight = changedHeight(now.header.biHeight);
            h.dwBytesUsed = testSignalFrameBytes(now);
        }
        std::vector<uint8_t> longer;
        if (h.dwBytesUsed > h.dwBufferLength) {  // a frame longer than the format's
            longer.assign(frame.begin(), frame.end());
            longer.resize(h.dwBytesUsed);
            h.lpData = longer.data();
            h.dwBufferLength = h.dwBytesUsed;
        }
        h.dwTimeCaptured = wrapAtMs + uint32_t(capturedAt100ns / k100nsPerMs);
        plan.sink->videoFrame(h);
    }

    // why: what ended a stream that ended by itself.
    uint32_t finish(CaptureSink* sink, uint32_t exit, const char* why = "") {
        if (sink)
            sink->status(IDS_CAP_STAT_CAP_FINI, exit == kEndedByItself ? why : "Capture ended");
        return exit;
    }

    const Clock& clock_;
    const SignalOptions options_;
    std::atomic<uint32_t> standard_{kStdPalBdghi};
    std::atomic<bool> sourceChanged_{false};  // std-change-after came during a stream
    bool changedAtOpen_ = false;              // it came before the device was opened
    int64_t streamStart100ns_ = 0;            // capture thread: t0 of the running stream

    // Guarded by controlMutex_: the settings and the thread that runs on them.
    std::mutex controlMutex_;
    FormatBlock format_{};
    WAVEFORMATEX wave_{};
    int input_ = kTestSignalInputPattern;
    bool previewOn_ = false;
    bool streaming_ = false;
    std::unique_ptr<Thread> thread_;
    std::string lastError_;

    // Asks the capture thread to end; its waits sleep on stopWake_.
    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    bool stopAsked_ = false;                   // guarded by stopMutex_
    std::atomic<int64_t> stopRequestedAt_{0};  // clock time of the last stop asked for
    Event running_;                            // the capture thread has read t0

    // Guarded by previewMutex_, held while the preview sink runs.
    std::mutex previewMutex_;
    PreviewSink* previewSink_ = nullptr;
};

void enumerateTestSignal(const CaptureConfig& config, std::vector<DeviceEntry>& out) {
    SignalOptions options;
    if (config.clock && parseSignalOptions(config.signalOptions, &options, nullptr) &&
        isDeviceGone(options, config.clock->now100ns())) {
        return;  // unplugged
    }
    DeviceEntry e;
    e.description = kTestSignalDescription;
    e.version = kTestSignalVersion;
    e.locator = "testsignal";
    out.push_back(std::move(e));
}

std::unique_ptr<CaptureDevice> openTestSignal(const CaptureConfig& config, const DeviceEntry&,
                                              std::string* error) {
    std::string why;
    SignalOptions options;
    if (!config.clock) {
        why = "no clock given";
    } else if (!parseSignalOptions(config.signalOptions, &options, &why)) {
        // why names the option
    } else if (options.refuseConnect) {
        why = "the connection is refused (refuse=connect)";
    } else if (isDeviceGone(options, config.clock->now100ns())) {
        why = "the device is gone (vanish-after)";
    } else if (!options.sourcePath.empty() &&
               !openSourceVideo(options.sourcePath, 2, 2, false, &why)) {
        // why names the file
    } else {
        return std::make_unique<TestSignalDevice>(*config.clock, options);
    }
    if (error)
        *error = why;
    return nullptr;
}

}  // namespace

const CaptureBackend kTestSignalBackend = {"testsignal", enumerateTestSignal, openTestSignal};

}  // namespace lx
