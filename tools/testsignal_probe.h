// Streams the test signal through a capture window for a while and counts what arrives: the
// check behind lumarectix-siggen and its test.
//
// The probe connects a CaptureWindow to the "Test Signal" driver, sets 44100 Hz 16-bit stereo
// sound, sets the sequence setup (40000 us per frame and 7056-byte audio buffers; 33366 us and
// 5888 bytes with ntsc), installs the three callbacks, starts with sequenceNoFile, waits the
// given clock time (or until the stream ends by itself) and aborts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lx {

struct SignalProbeSettings {
    double seconds = 60.0;    // clock time to stream
    double clockSpeed = 1.0;  // the clock runs this many times faster than real time
    std::string signalOptions;
    bool ntsc = false;  // switch the source to NTSC-M first
    std::string deviceRoot = "/dev";
};

struct SignalProbeReport {
    uint32_t usPerFrame = 0;
    uint32_t audioBufferBytes = 0;
    uint32_t audioBytesPerSec = 0;
    uint64_t frames = 0;
    uint64_t audioBuffers = 0;
    uint64_t audioBytes = 0;
    // Largest |capture time - frame number x frame time| over all frames, in ms; the frame
    // number is read from the frame code (lost frames do not shift it).
    double maxDeviationMs = 0;
    std::vector<int> statusCodes;  // in the order they came
    bool allOnOneThread = true;    // every callback ran on the same thread
    int abortResult = 0;           // what abort() returned
};

// false with *error when the driver is missing or a step is refused.
bool probeTestSignal(const SignalProbeSettings& settings, SignalProbeReport* report,
                     std::string* error);

}  // namespace lx
