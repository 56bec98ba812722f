// One step of the sound lock's control law: from the measured offset to the next correction in ppm.
#include "recorder/sound_lock.h"

#include <algorithm>
#include <cmath>

namespace lx {

SoundLockStep StepSoundLock(SoundLock* s, const SoundLockLaw& law, double offsetSamples,
                            double stepSec, double nowSec, uint32_t rate) {
    SoundLockStep out;
    out.correctionPpm = s->correctionPpm;
    if (rate == 0 || stepSec <= 0)
        return out;
    s->recent[s->recentNext] = offsetSamples / rate;
    s->recentNext = (s->recentNext + 1) % kSoundLockPeakWindow;
    s->recentCount = std::min(s->recentCount + 1, kSoundLockPeakWindow);
    // The upper quartile: late buffers (up to a quarter of them) fall below it.
    double sorted[kSoundLockPeakWindow];
    std::copy(s->recent, s->recent + s->recentCount, sorted);
    const int q = s->recentCount * 3 / 4;
    std::nth_element(sorted, sorted + q, sorted + s->recentCount);
    const double offsetSec = sorted[q];
    const double cap = law.capPpm * 1e-6;

    if (std::fabs(offsetSec) > law.reachSec) {
        const bool sameSide =
            s->beyond && std::signbit(offsetSec) == std::signbit(s->beyondLeastSec);
        if (!sameSide) {
            s->beyond = true;
            s->beyondSinceSec = nowSec;
            s->beyondLeastSec = offsetSec;
        } else if (std::fabs(offsetSec) < std::fabs(s->beyondLeastSec)) {
            s->beyondLeastSec = offsetSec;
        }
        // Mended by the least of what was seen, so that late measurements never move sound.
        if (nowSec - s->beyondSinceSec >= law.jumpAfterSec) {
            out.jumpSamples = -std::llround(s->beyondLeastSec * rate);
            for (int i = 0; i < s->recentCount; ++i)
                s->recent[i] -= s->beyondLeastSec;
            s->smoothedSec = offsetSec - s->beyondLeastSec;
            s->beyond = false;
        }
        // Meanwhile the loop holds what it had: such a measurement is no news of the drift.
        return out;
    }
    s->beyond = false;

    if (!s->started) {
        // The loop starts once the quartile stands on enough buffers to mean something.
        if (s->recentCount < kSoundLockPeakWindow / 2)
            return out;
        s->smoothedSec = offsetSec;
        s->started = true;
    } else {
        const double a = stepSec / (law.smoothingSec + stepSec);
        s->smoothedSec += a * std::clamp(offsetSec - s->smoothedSec, -law.clipSec, law.clipSec);
    }
    // Inside the rest band the offset counts as none: what the loop holds is its output.
    const double x = std::fabs(s->smoothedSec) <= law.restSec
                         ? 0.0
                         : s->smoothedSec - std::copysign(law.restSec, s->smoothedSec);
    s->soundSec += stepSec;
    const double boost = law.startSec > 0 ? std::max(0.0, 1 - s->soundSec / law.startSec) : 0;
    const double w = law.bandwidthRadPerSec * (1 + boost);
    const double kp = 2 * law.damping * w;
    const double ki = w * w;
    const double u = s->integral - kp * x;
    const double limited = std::clamp(u, -cap, cap);
    // The integral learns only while the output is not held at the cap in the same direction.
    if (u == limited || (u > limited) == (x > 0))
        s->integral = std::clamp(s->integral - ki * x * stepSec, -cap, cap);
    s->correctionPpm = limited * 1e6;
    out.correctionPpm = s->correctionPpm;
    return out;
}

}  // namespace lx
