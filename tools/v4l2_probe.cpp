// lumarectix-probe: connects to a capture driver through the capture window, reports its standard
// and format, streams for a while with the live picture on and reports what came: frames,
// capture times, sound. For checking a card (or the virtual one) without the recorder.
//
//   lumarectix-probe --driver TEXT [--seconds N] [--audio-device NAME] [--device-root DIR]
//                    [--recordable]
//
// Prints key=value lines (kUsage explains them). Exit status: 0 streamed, 1 connect or stream
// failed, 2 bad usage, 3 --recordable and the card is not in YUY2 at PAL-BDGHI or NTSC-M.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "capture/capture_window.h"
#include "capture/standard.h"
#include "capture/v4l2/v4l2_map.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace {

// Measures a live capture by letting callbacks fill one global tally, g, which main prints once
// streaming is over. main parses the options, finds and connects the driver, reports its format,
// installs the callbacks and starts the stream. It then sleeps on endedEvent until the capture
// reports its end or the time runs out. The counters are atomic and the end text has its own
// mutex, so callbacks may run on another thread than main. The tally is never reset, so it serves
// one stream per process.
struct Counts {
    std::atomic<uint32_t> frames{0};
    std::atomic<uint32_t> firstMs{0};
    std::atomic<uint32_t> lastMs{0};
    std::atomic<uint32_t> maxGapMs{0};
    std::atomic<uint64_t> audioBytes{0};
    std::atomic<uint32_t> audioBuffers{0};
    std::atomic<int> audioPeak{0};
    std::atomic<uint32_t> previewFrames{0};
    std::atomic<int> began{0};
    std::atomic<int> ended{0};
    std::mutex textMutex;
    std::string endText;  // guarded by textMutex
    lx::Event endedEvent;
} g;

// n is the count before this frame, so 0 marks the first one, which has no gap. Capture times 0,
// 40 and 120 give firstMs 0, lastMs 120 and maxGapMs 80. The maximum is read, compared and stored
// in separate steps, which relies on frame callbacks not overlapping.
int onFrame(lx::CaptureWindow*, lx::VIDEOHDR* h) {
    uint32_t n = g.frames.fetch_add(1);
    if (n == 0)
        g.firstMs = h->dwTimeCaptured;
    else
        g.maxGapMs = std::max<uint32_t>(g.maxGapMs, h->dwTimeCaptured - g.lastMs);
    // Updated last, because the gap above needs the previous frame's time.
    g.lastMs = h->dwTimeCaptured;
    return 0;
}

// Reads the buffer as the 16-bit samples that main asks for; a change of sample size there has to
// be made here too. Both channels go into one peak.
int onAudio(lx::CaptureWindow*, lx::WAVEHDR* w) {
    g.audioBytes += w->dwBytesRecorded;
    g.audioBuffers++;
    const int16_t* s = reinterpret_cast<const int16_t*>(w->lpData);
    int peak = g.audioPeak;
    // Bytes are halved to get samples, so 5 bytes give 2 and the odd byte is ignored. Samples are
    // widened to int before abs, so -32768 counts as 32768, the largest peak possible.
    for (uint32_t i = 0; i < w->dwBytesRecorded / 2; ++i)
        peak = std::max(peak, std::abs(int(s[i])));
    g.audioPeak = peak;
    return 0;
}

int onStatus(lx::CaptureWindow*, int id, const char* text) {
    if (id == lx::IDS_CAP_STAT_CAP_INIT)
        g.began++;
    if (id == lx::IDS_CAP_STAT_CAP_FINI) {
        g.ended++;
        {
            std::lock_guard<std::mutex> l(g.textMutex);
            g.endText = text ? text : "";
        }
        // Set only after the text is stored, so that main finds endText filled in when it wakes. A
        // null text has become an empty one by then.
        g.endedEvent.set();
    }
    return 0;
}

struct Preview final : lx::PreviewSink {
    void previewFrame(const uint8_t*, uint32_t, const lx::FormatBlock&) override {
        g.previewFrames++;
    }
};

const char kUsage[] =
    "Usage: lumarectix-probe --driver TEXT [options]\n"
    "Connects to a capture driver, streams for a while and reports what came, without\n"
    "recording.\n"
    "  --driver TEXT        the first driver whose description contains TEXT, e.g. \"vivid\"\n"
    "                       or \"Test Signal\"\n"
    "  --seconds N          how long to stream (default 3)\n"
    "  --audio-device NAME  ALSA capture device (default \"default\"; \"none\": silence)\n"
    "  --device-root DIR    where the /dev/video* nodes are looked for (default /dev)\n"
    "  --recordable         end with status 3, before streaming, when a recording would\n"
    "                       refuse the card's format or standard\n"
    "  --help, --version\n"
    "Output, one key=value a line: driver, version (the device found), standard and\n"
    "standard_name (the video standard, 1 NTSC-M, 3 PAL-BDGHI), format, compression, bits,\n"
    "width, height (the pixel format), recordable (1 when a recording accepts it); after\n"
    "streaming: elapsed_ms, frames, first_ms, last_ms and max_gap_ms (capture times),\n"
    "preview_frames, audio_buffers, audio_bytes, audio_peak (largest sample, 0 = silence),\n"
    "status_300 and status_301 (the capture's begin and end reports), ended_early,\n"
    "end_text, last_error.\n"
    "Exit status: 0 streamed, 1 connecting or streaming failed, 2 bad usage, 3 --recordable\n"
    "and the card is not in YUY2 at PAL-BDGHI or NTSC-M.\n";

// Returns the exit status as well as printing, so main can leave with a single return statement.
int badUsage(const std::string& text) {
    std::fprintf(stderr, "lumarectix-probe: %s (see --help)\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string driver;
    double seconds = 3;
    bool recordable = false;
    lx::Clock clock;
    lx::CaptureConfig config;
    config.clock = &clock;
    // Arguments act in order: --help or --version ends the run at once, but a bad option before it
    // is reported first.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("lumarectix-probe %s\n", LX_VERSION_STRING);
            return 0;
        }
        if (a == "--recordable") {
            recordable = true;
            continue;
        }
        // Names are checked before values, so the last else below can only mean --device-root.
        if (a != "--driver" && a != "--seconds" && a != "--audio-device" && a != "--device-root")
            return badUsage("unknown option " + a +
                            "; the options are --driver, --seconds, "
                            "--audio-device, --device-root, --recordable, --help, --version");
        if (i + 1 >= argc)
            return badUsage(a + " needs a value");
        // The next argument is taken whatever it looks like, even when it starts with dashes.
        std::string v = argv[++i];
        if (a == "--driver") {
            driver = v;
        } else if (a == "--seconds") {
            char* end = nullptr;
            seconds = std::strtod(v.c_str(), &end);
            // For "3x" strtod stops at the x, so *end is not the terminator. An empty value would
            // pass that test and is checked separately. The negated range also refuses NaN, for
            // which both comparisons are false.
            if (v.empty() || *end != '\0' || !(seconds > 0 && seconds <= 86400))
                return badUsage("--seconds takes a number of seconds from 0 to 86400, not " + v);
        } else if (a == "--audio-device") {
            config.audioDevice = v;
        } else {
            config.deviceRoot = v;
        }
    }
    if (driver.empty())
        return badUsage("--driver TEXT is needed, e.g. --driver vivid");

    uint32_t index = 0;
    std::string name;
    // Stops at the first match, or at the first index that has no driver.
    for (; lx::captureDriverDescription(config, index, &name, nullptr); ++index) {
        if (name.find(driver) != std::string::npos)
            break;
    }
    std::string version;
    // Asked again to get the version and to tell the two outcomes apart: with drivers 0 and 1 and
    // no match, index is 2 and this call fails as well.
    if (!lx::captureDriverDescription(config, index, &name, &version)) {
        std::printf("error=no capture driver matches \"%s\"\n", driver.c_str());
        return 1;
    }
    std::printf("driver=%s\nversion=%s\n", name.c_str(), version.c_str());

    lx::CaptureWindow window(config);
    Preview preview;
    window.setPreviewSink(&preview);
    if (!window.driverConnect(index)) {
        std::printf("error=%s\n", window.lastError().c_str());
        return 1;
    }
    window.setPreview(true);
    lx::FormatBlock format{};
    format.header.biSize = 40;
    window.getVideoFormat(&format, sizeof format);
    uint32_t standard = lx::QueryVideoStandard(&window);
    const auto& h = format.header;
    std::printf("standard=%u\nstandard_name=%s\n", standard, lx::videoStandardName(standard));
    std::printf("format=%s\ncompression=0x%08x\nbits=%u\nwidth=%d\nheight=%d\n",
                lx::fourccName(h.biCompression).c_str(), h.biCompression, h.biBitCount, h.biWidth,
                h.biHeight);
    bool canRecord = h.biCompression == lx::kFourccYUY2 &&
                     (standard == lx::kStdPalBdghi || standard == lx::kStdNtscM);
    std::printf("recordable=%d\n", canRecord ? 1 : 0);
    // Comes after the format lines, so they are printed even when the card is refused.
    if (recordable && !canRecord)
        return 3;

    // 2 channels of 16 bits make 4 bytes per sample frame, and 44100 x 4 = 176400 bytes per
    // second.
    lx::WAVEFORMATEX wf{lx::kWaveFormatPcm, 2, 44100, 176400, 4, 16, 0};
    window.setAudioFormat(&wf, sizeof wf);
    lx::CAPTUREPARMS parms{};
    // Read first so that fields not set below keep their current values.
    window.getSequenceSetup(&parms, sizeof parms);
    // 33366 us is about 29.97 frames per second; every other standard gets 40000 us, 25 per
    // second.
    parms.dwRequestMicroSecPerFrame = standard == lx::kStdNtscM ? 33366 : 40000;
    parms.fYield = 1;
    parms.fCaptureAudio = 1;
    parms.wNumVideoRequested = lx::kStreamVideoBuffers;
    parms.dwAudioBufferSize = 0;
    window.setSequenceSetup(&parms, sizeof parms);
    // Installed before the start so that the begin report and first frame are counted.
    window.setCallbackVideoStream(onFrame);
    window.setCallbackWaveStream(onAudio);
    window.setCallbackStatus(onStatus);
    if (!window.sequenceNoFile()) {
        std::printf("error=%s\n", window.device()->lastError().c_str());
        return 1;
    }
    int64_t startMs = clock.nowMs();
    // True when the end report came before the time ran out. Seconds become whole milliseconds,
    // 2.5 giving 2500; the 86400 limit gives 86400000, which fits 32 bits.
    bool endedEarly = lx::waitOne(g.endedEvent, static_cast<uint32_t>(seconds * 1000), &clock);
    // Taken before abort, so stopping the stream does not add to the elapsed time.
    int64_t elapsedMs = clock.nowMs() - startMs;
    if (!endedEarly)
        window.abort();
    // Read before the disconnect, while the device is still connected.
    std::string error = window.device()->lastError();
    window.setCallbackVideoStream(nullptr);
    window.setCallbackWaveStream(nullptr);
    window.setCallbackStatus(nullptr);
    window.setPreview(false);
    window.driverDisconnect();

    std::string endText;
    {
        std::lock_guard<std::mutex> l(g.textMutex);
        endText = g.endText;
    }
    std::printf("elapsed_ms=%lld\nframes=%u\nfirst_ms=%u\nlast_ms=%u\nmax_gap_ms=%u\n",
                static_cast<long long>(elapsedMs), g.frames.load(), g.firstMs.load(),
                g.lastMs.load(), g.maxGapMs.load());
    std::printf("preview_frames=%u\naudio_buffers=%u\naudio_bytes=%llu\naudio_peak=%d\n",
                g.previewFrames.load(), g.audioBuffers.load(),
                static_cast<unsigned long long>(g.audioBytes.load()), g.audioPeak.load());
    std::printf("status_300=%d\nstatus_301=%d\nended_early=%d\nend_text=%s\nlast_error=%s\n",
                g.began.load(), g.ended.load(), endedEarly ? 1 : 0, endText.c_str(), error.c_str());
    // An early end counts as a failure even if frames arrived.
    return endedEarly ? 1 : 0;
}
