// Keeps the sound on the picture's time line. A card's sound clock runs a little fast or slow
// against its picture (tens to hundreds of ppm, drifting as it warms up), so the sound the
// recorder receives gains or loses against the frames. The audio path measures, at every sound
// buffer, how far the sound is ahead of the frames queued (in samples), and this control law
// turns that into a small change of the resampling ratio that holds the offset near zero: a
// proportional-integral loop whose integral learns the card's drift.
//
// A buffer the driver stamps is measured at its stamp. One it does not is measured when its
// callback runs: never early, only late (which makes the sound look behind), so the loop takes
// the upper quartile of the last second's offsets and smooths it.
// Only an offset beyond the loop's reach for a whole second of clock time (a stall, a card
// that drifts past the cap) is mended at once, by silence or by trimming, and that is counted.
#pragma once

#include <cstdint>

namespace lx {

struct SoundLockLaw {
    double capPpm = 4000;              // the largest change of pitch the correction may make
    double bandwidthRadPerSec = 0.25;  // how fast the loop follows (natural frequency)
    // Twice as fast at the start, easing to the above over this long, so that a card's drift
    // is learnt before it has moved the sound by much.
    double startSec = 30;
    double damping = 1.0;
    double smoothingSec = 0.5;  // the offset is low-passed over about this long
    // A value further than this from the low-passed offset counts only this far: the true
    // offset moves at most capPpm a second.
    double clipSec = 0.004;
    // Within this of zero the smoothed offset is the measurement's own noise (capture times
    // in whole milliseconds, buffers handed over late), not news of a drift: the loop then
    // neither moves nor learns, so that a card without drift is resampled at exactly 1:1 and
    // its sound reaches the files sample for sample.
    double restSec = 0.0005;
    double reachSec = 0.040;  // beyond this, for jumpAfterSec of clock, it is mended at once
    double jumpAfterSec = 1.0;
};

constexpr int kSoundLockPeakWindow = 25;  // buffers the quartile is taken over

struct SoundLock {
    double recent[kSoundLockPeakWindow] = {};
    int recentCount = 0, recentNext = 0;
    double smoothedSec = 0;  // the low-passed offset
    double integral = 0;     // the drift learnt, as a ratio (1e-6 = 1 ppm)
    double correctionPpm = 0;
    double soundSec = 0;  // sound time stepped through
    bool beyond = false;
    double beyondSinceSec = 0;  // clock time the offset went beyond reach
    double beyondLeastSec = 0;  // the smallest offset (by magnitude) since
    bool started = false;
};

struct SoundLockStep {
    double correctionPpm = 0;  // from now on: positive gives more output samples than input
    int64_t jumpSamples = 0;   // > 0: insert this much silence now; < 0: trim this much sound
};

// One step of the loop. offsetSamples: how far the sound is ahead (+) of or behind (-) the
// frames, in output samples; stepSec: the sound time since the previous step (one buffer);
// nowSec: the clock; rate: samples per second. A jump moves the offset by jumpSamples at
// once; the caller applies it to the sound that follows.
SoundLockStep StepSoundLock(SoundLock* lock, const SoundLockLaw& law, double offsetSamples,
                            double stepSec, double nowSec, uint32_t rate);

}  // namespace lx
