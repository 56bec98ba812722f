// lumarectix-siggen: streams the built-in test signal through a capture window and reports what
// arrived, to check the generator's pacing without a recorder.
//
//   lumarectix-siggen [--for SECONDS] [--clock-speed K] [--signal OPTIONS] [--ntsc]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/testsignal_probe.h"

namespace {

// Turns the command line into probe settings, runs one probe and prints the measured counts beside
// the values those settings lead one to expect. All options are read before streaming starts, so a
// bad one ends the program without touching the capture window. main fills the settings,
// probeTestSignal fills the report, and the rest of main only reads it. The figures are printed
// and not judged: a run that lost frames still ends with 0, while 1 means the probe failed and 2
// means bad usage.
const char kUsage[] =
    "usage: lumarectix-siggen [--for SECONDS] [--clock-speed K] [--signal OPTIONS] [--ntsc]\n"
    "Streams the built-in test signal without recording and reports its pacing.\n";

int usage(const std::string& option) {
    std::fprintf(stderr,
                 "lumarectix-siggen: %s; the options are --for SECONDS, --clock-speed K (both "
                 "above 0), --signal OPTIONS, --ntsc, --help, --version\n",
                 option.c_str());
    return 2;
}

// The whole text must be a number above 0: "5s" stops at the s and is refused, and empty text
// leaves end at text. *out is written even on failure, so a caller must not use it after false.
bool parseDouble(const char* text, double* out) {
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == '\0' && *out > 0;
}

}  // namespace

int main(int argc, char** argv) {
    lx::SignalProbeSettings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        bool takesValue = arg == "--for" || arg == "--clock-speed" || arg == "--signal";
        // Checked ahead of the branches so that each of the three can take argv[++i] without its
        // own bounds test.
        if (takesValue && !hasValue)
            return usage(arg + " needs a value");
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("lumarectix-siggen %s\n", LX_VERSION_STRING);
            return 0;
        } else if (arg == "--for") {
            if (!parseDouble(argv[++i], &settings.seconds))
                return usage("bad value for --for: " + std::string(argv[i]));
        } else if (arg == "--clock-speed") {
            if (!parseDouble(argv[++i], &settings.clockSpeed))
                return usage("bad value for --clock-speed: " + std::string(argv[i]));
        } else if (arg == "--signal") {
            settings.signalOptions = argv[++i];
        } else if (arg == "--ntsc") {
            settings.ntsc = true;
        } else {
            return usage("unknown option " + arg);
        }
    }

    lx::SignalProbeReport r;
    std::string error;
    if (!lx::probeTestSignal(settings, &r, &error)) {
        std::fprintf(stderr, "lumarectix-siggen: %s\n", error.c_str());
        return 1;
    }
    // A successful probe has set usPerFrame to 40000 or 33366, so the division is sound. 60 s at
    // 40000 us gives 1500 frames, and 60 s at 176400 bytes per second gives 10584000 bytes.
    double expectedFrames = settings.seconds * 1e6 / r.usPerFrame;
    double expectedBytes = settings.seconds * r.audioBytesPerSec;
    std::printf("streamed %.3f s at clock speed %g, %u us per frame\n", settings.seconds,
                settings.clockSpeed, r.usPerFrame);
    std::printf("frames delivered: %llu (expected %.1f)\n", (unsigned long long)r.frames,
                expectedFrames);
    std::printf("audio bytes delivered: %llu in %llu buffers (expected %.0f, buffer %u)\n",
                (unsigned long long)r.audioBytes, (unsigned long long)r.audioBuffers, expectedBytes,
                r.audioBufferBytes);
    std::printf("largest deviation of frame delivery from its deadline: %.1f ms\n",
                r.maxDeviationMs);
    std::printf("status codes:");
    for (int code : r.statusCodes)
        std::printf(" %d", code);
    std::printf("\ncallbacks on one thread: %s\n", r.allOnOneThread ? "yes" : "no");
    return 0;
}
