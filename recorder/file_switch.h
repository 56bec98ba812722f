// The arithmetic of a file switch: how much sound a file's frames need, and how many bytes of
// sound and frames of video the old file still gets so that its sound and picture end together.
// Pure functions of the counts; RotationThread and the end of a recording act on the results.
#pragma once

#include <cstdint>

namespace lx {

// The sound one video frame carries, as a rational number of units of unitBytes bytes: the file
// holds a frame's worth of sound for `frames` frames when it holds
// floor(frames * unitsNum / unitsDen) units.
// - 25 frames a second: one capture buffer a frame (the buffer is sized to one frame's sound),
//   counted in bytes: units of 1 byte, bufferBytes / 1.
// - 29.97 frames a second (30000/1001): rate * 1001 / 30000 sample frames of 16-bit stereo
//   (4 bytes): 8008/5 at 48 kHz; every other rate is counted at 44.1 kHz's 147147/100, the
//   only other rate the writer's sound formats use.
struct SoundPerFrame {
    int64_t unitsNum = 0;
    int64_t unitsDen = 1;
    int64_t unitBytes = 1;
};

SoundPerFrame SoundPerFrameOf(bool ntsc, uint32_t sampleRate, uint32_t bufferBytes);

// A frame's worth at 29.97 fps is not a whole number of sample frames. A file holds whole
// ones; the fraction of a unit its frames' worth leaves over is carried into the next file, in
// 1/unitsDen of a unit (0 <= carry < unitsDen; always 0 at 25 fps). So a file that follows
// files of P frames in all holds, for its own F frames, floor((P + F) x r) - floor(P x r)
// units: along any number of files the recording's sound stays less than one unit behind its
// picture, and every file's sound is its frames' worth to within one unit.

// The sound bytes that `frames` frames of video need in a file started with `carry`.
int64_t SoundBytesForFrames(uint32_t frames, const SoundPerFrame& perFrame, int64_t carry);

// The carry the next file starts with after a file of `frames` frames started with `carry`.
int64_t SoundCarryAfter(uint32_t frames, const SoundPerFrame& perFrame, int64_t carry);

// What the old file gets before it is closed, with `frames` frames and `soundBytes` bytes of
// sound written into it. Sound short of the frames' worth: that much more sound. Sound beyond
// it: video frames until the frames' worth covers the sound (25 fps: the fewest frames that
// do; 29.97 fps: one frame more than the whole frames the surplus sample frames fill), then the
// sound those frames still need beyond what the file holds.
struct FileTopUp {
    int64_t soundAheadBytes = 0;  // the file's sound minus its frames' worth (negative: short)
    int32_t soundBytes = 0;       // sound still to write into the old file
    int32_t videoFrames = 0;      // frames still to write into the old file
};

// carry: what the file started with (SoundCarryAfter of the file before; 0 for the first).
// bufferBytes: the capture buffer's size; with 0 no top-up is made for sound ahead.
FileTopUp PlanFileTopUp(uint32_t frames, uint64_t soundBytes, int64_t carry, bool ntsc,
                        uint32_t sampleRate, uint32_t bufferBytes);

// A file that holds frames, but fewer than half the frames of a file period at the capture's
// frame period, is not closed at its period's end: its frames were written late (the backlog of
// a stall) and it goes on into the next period instead of leaving a tiny file.
bool FileTooShortToClose(uint32_t frames, int64_t period100ns, uint32_t usPerFrame);

}  // namespace lx
