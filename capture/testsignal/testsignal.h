// The built-in test signal generator: a real capture source without a card.
//
// It offers one device, "Lumarectix Test Signal", which paces itself on the engine clock and
// delivers a picture and a sound that are pure functions of the frame number and of the sample
// number, so that a reader of the recorded files can tell which frames and which sound made it
// there and measure how well they line up.
//
// The picture (packed 4:2:2, or RGB24 when asked for), W x H pixels:
//   - eight vertical colour bars that scroll left by 8 pixels a frame ("Test pattern"; they
//     stand still with the "Colour bars" input), a red box that bounces across the picture,
//     and the frame number in eight seven-segment digits above the middle of the picture;
//   - the frame code: a strip of 32 cells across the middle rows (see frameCodeGeometry), each
//     cell black (Y 16) or white (Y 235), bit 31 first. Bits 31..8 hold the frame number
//     modulo 2^24, bits 7..0 a check byte (see frameCodeWord). The recorder's date/time box
//     sits in a corner and never covers it;
//   - a flash once a second: on every frame whose number is a multiple of flashPeriodFrames(),
//     frame 0 included, every pixel outside the frame code strip is Y 235, U = V = 128.
// The sound (16-bit PCM, every channel the same): a steady 440 Hz tone at -20 dBFS; at each
// flash a 40 ms beep of 3 kHz at -6 dBFS replaces the tone. The beep of flash frame f begins at
// sample floor(f x usPerFrame x rate / 10^6) with phase 0: the flash frame's time on the
// sample time line. Sample n is a pure function of n (see testSignalSample).
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/driver.h"

namespace lx {

extern const CaptureBackend kTestSignalBackend;

constexpr char kTestSignalDescription[] = "Lumarectix Test Signal";
constexpr char kTestSignalVersion[] = "1.0";

// The inputs the source dialog offers.
constexpr int kTestSignalInputPattern = 0;  // "Test pattern": moving bars and box
constexpr int kTestSignalInputBars = 1;     // "Colour bars": still bars, no box

// Largest picture the generator makes, either way.
constexpr int32_t kTestSignalMaxSide = 4096;

// Picture facts.
constexpr uint8_t kFlashLuma = 235;
constexpr uint8_t kCodeBlackLuma = 16;
constexpr uint8_t kCodeWhiteLuma = 235;
constexpr int kFrameCodeCells = 32;
constexpr uint32_t kFrameCodeModulo = 1u << 24;

// Sound facts.
constexpr int kToneHz = 440;
constexpr int kToneAmplitude = 3277;  // 0.1 x 32767: -20 dBFS
constexpr int kBeepHz = 3000;
constexpr int kBeepAmplitude = 16422;  // 0.501 x 32767: -6 dBFS
constexpr int kBeepDurationMs = 40;

// Frames from one flash to the next: 10^6 / usPerFrame rounded to the nearest whole number,
// at least 1 (25 at 40000 us, 30 at 33366 or 33367 us).
uint32_t flashPeriodFrames(uint32_t usPerFrame);
bool isFlashFrame(uint64_t frameNumber, uint32_t usPerFrame);
// The sound's sampling clock against real time: ppm fast (+) or slow (-), and optionally a slow
// wander around that: at real time t the clock runs ppm + wanderPpm x sin(2 pi t / period) fast.
struct SoundClock {
    int32_t ppm = 0;
    int32_t wanderPpm = 0;
    int64_t wanderPeriod100ns = 0;
    bool wanders() const { return wanderPpm != 0 && wanderPeriod100ns > 0; }
};
// Samples (fractional) the sound clock has counted by real time t.
long double soundClockSamples(const SoundClock& clock, uint32_t samplesPerSec, int64_t t100ns);
// The real time at which the sound clock has counted `samples` samples (rounded down).
int64_t soundClockTime100ns(const SoundClock& clock, uint32_t samplesPerSec, uint64_t samples);

// The sample at which the beep of flash frame frameNumber begins.
// With audio-ppm the sampling clock runs fast or slow against real time: the beep of a flash at
// real time t then begins at sample floor(soundClockSamples(t)), t x rate x (1 + ppm / 10^6)
// without a wander.
uint64_t beepStartSample(uint64_t frameNumber, uint32_t usPerFrame, uint32_t samplesPerSec,
                         int32_t audioPpm = 0);
uint64_t beepStartSample(uint64_t frameNumber, uint32_t usPerFrame, uint32_t samplesPerSec,
                         const SoundClock& clock);
// Samples in one beep: kBeepDurationMs of them.
uint32_t beepSamples(uint32_t samplesPerSec);
// Sample n of the sound (the same on every channel). samplesPerSec must be > 0.
int16_t testSignalSample(uint64_t n, uint32_t usPerFrame, uint32_t samplesPerSec,
                         int32_t audioPpm = 0);
int16_t testSignalSample(uint64_t n, uint32_t usPerFrame, uint32_t samplesPerSec,
                         const SoundClock& clock);

// The 32-bit word the frame code strip shows for a frame number.
uint32_t frameCodeWord(uint64_t frameNumber);

// Where the frame code strip lies in a W x H picture (cells of cellWidth x height pixels from
// (left, top)); false when the picture is too small to hold one.
struct FrameCodeGeometry {
    int left = 0;
    int top = 0;
    int cellWidth = 0;
    int height = 0;
};
bool frameCodeGeometry(int width, int height, FrameCodeGeometry* out);

// Reads the frame code back from a luma plane: pixel (x, y) is luma[y * rowStride + x *
// pixelStride], top row first. Gives the frame number modulo 2^24; false when the picture is
// too small or the check byte does not match. Works on decoded pictures too (it averages the
// middle of every cell and cuts at mid grey).
bool readFrameCode(const uint8_t* luma, ptrdiff_t pixelStride, ptrdiff_t rowStride, int width,
                   int height, uint32_t* frameNumber);

// Bytes of one frame in this format (RGB24 rows are padded to 4 bytes); 0 when the format is not
// one the generator makes.
uint32_t testSignalFrameBytes(const FormatBlock& format);

}  // namespace lx
