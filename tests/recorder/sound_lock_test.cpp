// The sound lock's control law against a simulated card (a sound clock that drifts, measured
// with noise), and the resampler it drives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "recorder/resampler.h"
#include "recorder/sound_lock.h"

namespace lx {
namespace {

constexpr uint32_t kRate = 44100;
constexpr double kStep = 0.04;  // one buffer a frame

struct LockRun {
    double worstAfterSec = 0;  // largest |offset| after the first `settleSec`
    double worstSec = 0;
    double finalPpm = 0;
    double largestPpm = 0;
    int64_t jumped = 0;  // samples inserted (+) or trimmed (-) in all
};

// The sound gains (drift + correction) x time against the picture; the loop sees the offset
// as a busy machine shows it: a callback run late makes the sound look behind: most by under
// half a millisecond, three in ten by up to noiseSec, one in twenty by up to 100 ms
// (deterministic).
LockRun simulate(double driftPpm, double wanderPpm, double wanderPeriodSec, double noiseSec,
                 double seconds, double settleSec = 0, SoundLockLaw law = {}) {
    SoundLock lock;
    LockRun run;
    double offset = 0, ppm = 0;
    uint32_t seed = 12345;
    for (double t = 0; t < seconds; t += kStep) {
        const double p = driftPpm + wanderPpm * std::sin(2 * M_PI * t / wanderPeriodSec);
        offset += (p + ppm) * 1e-6 * kStep;
        seed = seed * 1664525u + 1013904223u;
        const double unit = double(seed >> 8) / double(1 << 24);  // 0..1
        double late = noiseSec > 0 ? 0.0005 * unit : 0;           // most callbacks nearly on time
        if ((seed >> 4) % 10 < 3)
            late = noiseSec * unit;  // three in ten late by up to noiseSec
        if (noiseSec > 0 && (seed >> 4) % 20 == 0)
            late = 0.1 * unit;  // one in twenty by up to 100 ms
        SoundLockStep s = StepSoundLock(&lock, law, (offset - late) * kRate, kStep, t, kRate);
        offset += double(s.jumpSamples) / kRate;
        run.jumped += s.jumpSamples;
        ppm = s.correctionPpm;
        run.largestPpm = std::max(run.largestPpm, std::fabs(ppm));
        run.worstSec = std::max(run.worstSec, std::fabs(offset));
        if (t >= settleSec)
            run.worstAfterSec = std::max(run.worstAfterSec, std::fabs(offset));
    }
    run.finalPpm = ppm;
    return run;
}

TEST(SoundLock, HoldsADriftingClockWithinAFewMillisecondsWithoutJumps) {
    struct Case {
        double ppm, wanderPpm, wanderPeriodSec, noiseSec;
        double worstMs;  // over the whole run, the first seconds included
    };
    const Case cases[] = {
        {-500, 0, 1, 0, 2.0},    {500, 0, 1, 0, 2.0},       {-2000, 0, 1, 0, 5.0},
        {2000, 0, 1, 0, 5.0},    {300, 50, 600, 0, 1.0},    {-1000, 900, 120, 0, 5.0},
        {500, 0, 1, 0.005, 3.0}, {-2000, 0, 1, 0.005, 5.0}, {300, 50, 600, 0.020, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.ppm << " ppm ~" << c.wanderPpm << " noise " << c.noiseSec);
        LockRun r = simulate(c.ppm, c.wanderPpm, c.wanderPeriodSec, c.noiseSec, 600);
        EXPECT_LE(r.worstSec * 1000, c.worstMs);
        EXPECT_EQ(r.jumped, 0) << "no silence, no trim";
        EXPECT_LE(r.largestPpm, SoundLockLaw{}.capPpm);
        if (c.wanderPpm == 0 && c.noiseSec == 0) {
            EXPECT_NEAR(r.finalPpm, -c.ppm, 1.0) << "the integral has learnt the drift";
            // Held at the edge of the rest band, where the loop stops moving.
            EXPECT_LE(simulate(c.ppm, 0, 1, 0, 600, 60).worstAfterSec * 1000,
                      SoundLockLaw{}.restSec * 1000 + 0.1);
        }
    }
}

// A card without drift, measured with a busy machine's noise: the correction rests at exactly
// 1:1 (the sound reaches the files sample for sample), where a loop without the rest band
// follows the noise.
TEST(SoundLock, WithoutDriftTheCorrectionRestsAtExactlyOneToOne) {
    for (double noiseSec : {0.0, 0.005, 0.020}) {
        SCOPED_TRACE(testing::Message() << "noise " << noiseSec);
        const LockRun r = simulate(0, 0, 1, noiseSec, 600);
        EXPECT_EQ(r.largestPpm, 0.0);
        EXPECT_EQ(r.jumped, 0);
    }
    SoundLockLaw restless;
    restless.restSec = 0;
    EXPECT_GT(simulate(0, 0, 1, 0.005, 600, 0, restless).largestPpm, 0.0);
}

TEST(SoundLock, OnlyAnOffsetBeyondReachForASecondIsMendedAtOnce) {
    struct Case {
        double offsetSec;     // appears at once (a stall, a lost stretch of sound)
        double lastsSec;      // and is seen for this long (then the measurement is back)
        int64_t wantSamples;  // the jump: silence (+) or trim (-)
    };
    const Case cases[] = {
        {0.200, 0.04, 0},   // one late measurement: nothing moves
        {-0.200, 0.80, 0},  // under a second: nothing moves
        {-0.200, 5, 8820},  // sound 200 ms behind: 200 ms of silence
        {0.120, 5, -5292},  // sound 120 ms ahead: 120 ms trimmed
        {0.030, 5, 0},      // within reach: resampled away
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offsetSec << " s for " << c.lastsSec << " s");
        SoundLock lock;
        SoundLockLaw law;
        int64_t jumped = 0;
        double offset = 0;
        for (double t = 0; t < 10; t += kStep) {
            const bool shown = t >= 2 && t < 2 + c.lastsSec;
            if (t >= 2 && t - kStep < 2 && c.lastsSec > 1)
                offset = c.offsetSec;  // a real step of the offset
            double seen = shown && c.lastsSec <= 1 ? c.offsetSec : offset;
            SoundLockStep s = StepSoundLock(&lock, law, seen * kRate, kStep, t, kRate);
            jumped += s.jumpSamples;
            offset += double(s.jumpSamples) / kRate;
            offset += s.correctionPpm * 1e-6 * kStep;
        }
        EXPECT_NEAR(double(jumped), double(c.wantSamples), 0.002 * kRate);
        if (c.wantSamples == 0) {
            EXPECT_EQ(jumped, 0);
        }
    }
}

TEST(SoundLock, ADriftBeyondTheCapIsHeldAtTheCapAndMendedBySilence) {
    // The sound clock 6000 ppm slow: the correction stays at the cap, and what it cannot make
    // up is inserted as silence whenever the sound falls more than the reach behind.
    LockRun r = simulate(-6000, 0, 1, 0, 120);
    EXPECT_NEAR(r.finalPpm, SoundLockLaw{}.capPpm, 1e-6);
    EXPECT_GT(r.jumped, 0);
    EXPECT_NEAR(double(r.jumped) / kRate, 120 * 2000e-6, 0.05);
    EXPECT_LE(r.worstSec, SoundLockLaw{}.reachSec + 2000e-6 * 2);
}

// The resampler gives (1 + ppm / 10^6) as many samples as it is given, without a jump.
TEST(SoundResampler, GivesTheCorrectedNumberOfSamples) {
    for (double ppm : {0.0, 100.0, -100.0, 2000.0, -4000.0}) {
        SCOPED_TRACE(ppm);
        SoundResampler r;
        ASSERT_TRUE(r.open(kRate, 2));
        r.setCorrectionPpm(ppm);
        std::vector<int16_t> in(1764 * 2), out;
        uint64_t given = 0, made = 0;
        for (int b = 0; b < 25 * 60; ++b) {  // a minute of 440 Hz in buffers of one frame
            for (int i = 0; i < 1764; ++i) {
                int16_t v = int16_t(3277 * std::sin(2 * M_PI * 440 * double(given + i) / kRate));
                in[size_t(i) * 2] = in[size_t(i) * 2 + 1] = v;
            }
            out.clear();
            made += r.convert(in.data(), 1764, &out);
            given += 1764;
            r.setCorrectionPpm(ppm);
        }
        const double want = double(given) * (1 + ppm * 1e-6);
        // libswresample's step has a resolution of some ppm; the sound lock, which counts what
        // comes out, makes up for it.
        EXPECT_NEAR(double(made) + r.delaySamples(), want, 3.0 + 20e-6 * double(given));
    }
}

}  // namespace
}  // namespace lx
