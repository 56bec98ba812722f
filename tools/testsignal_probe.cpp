// The test signal probe: a capture window on the test signal, counting what frames and sound come.
#include "tools/testsignal_probe.h"

#include <cmath>

#include "capture/capture_window.h"
#include "capture/standard.h"
#include "capture/testsignal/testsignal.h"
#include "capture/testsignal/testsignal_options.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace lx {

namespace {

// Filled by the callbacks on the capture thread; read once abort() has joined it.
struct ProbeState {
    SignalProbeReport* report = nullptr;
    FormatBlock format{};
    uint32_t wrapAtMs = 0;
    uint32_t callbackThread = 0;
    Event ended;  // status 301 came

    // Each of the three callbacks calls this first. The first thread id seen becomes the
    // reference, with 0 standing for none yet; one call from another thread clears allOnOneThread
    // for the rest of the run.
    void onThread() {
        uint32_t id = currentThreadId();
        if (callbackThread == 0)
            callbackThread = id;
        if (id != callbackThread)
            report->allOnOneThread = false;
    }
};

ProbeState* stateOf(CaptureWindow* window) {
    return static_cast<ProbeState*>(window->userData());
}

int onFrame(CaptureWindow* window, VIDEOHDR* frame) {
    ProbeState* s = stateOf(window);
    s->onThread();
    SignalProbeReport& r = *s->report;
    const BITMAPINFOHEADER& h = s->format.header;
    // The count of frames so far serves as the frame number for RGB pictures, where no frame code
    // is read.
    uint32_t number = uint32_t(r.frames);
    if (h.biCompression != kBiRgb) {
        // Both packed layouts use two bytes per pixel, hence the step of 2 and the row length of
        // biWidth * 2. UYVY has its luma in the second byte of each pair, so reading starts one
        // byte later.
        const uint8_t* luma = frame->lpData + (h.biCompression == kFourccUYVY ? 1 : 0);
        readFrameCode(luma, 2, ptrdiff_t(h.biWidth) * 2, h.biWidth, h.biHeight, &number);
    }
    // Time is measured from wrapAtMs in 32-bit unsigned arithmetic, so it stays right when the
    // counter passes its top. With wrapAtMs 4294967290 and a capture time of 34 the result is 40,
    // which is exactly when frame 1 is due at 40000 us per frame.
    double capturedMs = double(uint32_t(frame->dwTimeCaptured - s->wrapAtMs));
    double dueMs = double(number) * r.usPerFrame / 1000.0;
    r.maxDeviationMs = std::max(r.maxDeviationMs, std::fabs(capturedMs - dueMs));
    ++r.frames;
    return 0;
}

int onAudio(CaptureWindow* window, WAVEHDR* buffer) {
    ProbeState* s = stateOf(window);
    s->onThread();
    ++s->report->audioBuffers;
    s->report->audioBytes += buffer->dwBytesRecorded;
    return 0;
}

int onStatus(CaptureWindow* window, int id, const char*) {
    ProbeState* s = stateOf(window);
    s->onThread();
    s->report->statusCodes.push_back(id);
    if (id == IDS_CAP_STAT_CAP_FINI)
        s->ended.set();
    return 0;
}

// Takes the lowest matching index. The first index without a description ends the search, so the
// drivers are expected to be numbered without gaps.
bool findTestSignal(const CaptureConfig& config, uint32_t* index) {
    for (uint32_t i = 0; i < kMaxDrivers; ++i) {
        std::string name;
        if (!captureDriverDescription(config, i, &name, nullptr))
            return false;
        if (name.find("Test Signal") != std::string::npos) {
            *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

bool probeTestSignal(const SignalProbeSettings& settings, SignalProbeReport* report,
                     std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    *report = SignalProbeReport{};
    // The options are parsed here for wrapAtMs, which onFrame needs; the window gets the same text
    // unparsed through config. Bad options therefore fail before any driver is looked for.
    SignalOptions options;
    std::string why;
    if (!parseSignalOptions(settings.signalOptions, &options, &why))
        return fail(why);

    // The clock and the state below are declared before the window because it is given pointers to
    // both: locals are destroyed in reverse order, so the window goes first.
    Clock clock(settings.clockSpeed);
    CaptureConfig config;
    config.clock = &clock;
    config.signalOptions = settings.signalOptions;
    config.deviceRoot = settings.deviceRoot;
    uint32_t index = 0;
    if (!findTestSignal(config, &index))
        return fail("no Test Signal driver");

    ProbeState state;
    state.report = report;
    state.wrapAtMs = options.wrapAtMs;
    CaptureWindow window(config);
    window.setUserData(&state);
    if (!window.driverConnect(index))
        return fail(window.lastError());
    // The standard is switched before the format is read, so that onFrame works with the picture
    // size in force while streaming.
    if (settings.ntsc && !window.device()->applySource(kTestSignalInputPattern, kStdNtscM)) {
        return fail("the source refused NTSC-M: " + window.device()->lastError());
    }
    if (!window.getVideoFormat(&state.format, sizeof state.format)) {
        return fail("cannot read the video format");
    }

    WAVEFORMATEX wave{};
    wave.wFormatTag = kWaveFormatPcm;
    wave.nChannels = 2;
    wave.nSamplesPerSec = 44100;
    wave.wBitsPerSample = 16;
    // One block is 2 channels of 2 bytes, and 44100 blocks of 4 bytes make the 176400 bytes per
    // second below. These fields must change together.
    wave.nBlockAlign = 4;
    wave.nAvgBytesPerSec = 176400;
    if (!window.setAudioFormat(&wave, sizeof wave))
        return fail("the audio format was refused");

    CAPTUREPARMS parms{};
    // The current setup is read first so that the fields not assigned below keep their values.
    window.getSequenceSetup(&parms, sizeof parms);
    parms.fYield = 1;
    parms.dwRequestMicroSecPerFrame = settings.ntsc ? 33366 : 40000;
    // One buffer holds about one frame time of sound: 176400 bytes/s over 40 ms is 7056 bytes.
    // Over 33.366 ms it is 5885.76, and 5888 is the next multiple of the 4-byte block.
    parms.dwAudioBufferSize = settings.ntsc ? 5888 : 7056;
    parms.fCaptureAudio = 1;
    parms.AVStreamMaster = AVSTREAMMASTER_NONE;
    if (!window.setSequenceSetup(&parms, sizeof parms))
        return fail("sequence setup refused");
    // Must be set before streaming starts, since onFrame computes each deadline from usPerFrame.
    report->usPerFrame = parms.dwRequestMicroSecPerFrame;
    report->audioBufferBytes = parms.dwAudioBufferSize;
    report->audioBytesPerSec = wave.nAvgBytesPerSec;

    window.setCallbackVideoStream(onFrame);
    window.setCallbackWaveStream(onAudio);
    window.setCallbackStatus(onStatus);
    if (!window.sequenceNoFile()) {
        return fail("streaming refused: " + window.device()->lastError());
    }
    // The upper limit keeps the value within 32 bits, as converting a larger double to uint32_t is
    // undefined. 60 s becomes 60000 ms, and times above 4000000 s are cut to that.
    double ms = std::clamp(settings.seconds * 1000.0, 0.0, 4.0e9);
    // The wait runs on the probe's own clock, so settings.seconds is clock time and not real time.
    // Status 301 ends it early; abort() follows in either case, and an early end still returns
    // true.
    waitOne(state.ended, uint32_t(ms), &clock);
    report->abortResult = window.abort();
    window.setCallbackVideoStream(nullptr);
    window.setCallbackWaveStream(nullptr);
    window.setCallbackStatus(nullptr);
    window.driverDisconnect();
    return true;
}

}  // namespace lx
