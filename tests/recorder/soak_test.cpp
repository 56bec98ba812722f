// Long runs: hours of test signal in 1-minute files on the fast clock, with the sound's clock
// drifting and frames lost, every file checked, and the memory flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <malloc.h>

#include "capture/testsignal/testsignal.h"
#include "tests/recorder/rig.h"
#include "tests/recorder/sound_check.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

// A clock the recorder keeps up with on small pictures, file switches included (a switch that
// takes 50 ms of real time is more than a second of clock time at 24x); LX_SOAK_SPEED
// overrides it.
double soakSpeed() {
    const char* s = std::getenv("LX_SOAK_SPEED");
    return s ? std::atof(s) : 24.0;
}

// LX_SOAK_HOURS runs the soak longer (24 for a day) than the suite has time for.
int soakHours(int hours) {
    const char* s = std::getenv("LX_SOAK_HOURS");
    return s ? std::max(2, std::atoi(s)) : hours;
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4;
}

// The least heap in use (bytes handed out by malloc, in every arena and in mapped blocks) over a
// minute of recording. What the queues and the pending sound hold comes and goes; what is left
// is what the recording keeps. Unlike the resident size, it leaves out free space an arena keeps
// after a burst of load, when the queues filled and the sound waited.
double leastHeapInUseOverAMinute(Rig& rig) {
    double least = std::numeric_limits<double>::max();
    for (int i = 0; i < 10; ++i) {
        rig.runFor(6);
        struct mallinfo2 m = mallinfo2();
        least = std::min(least, double(m.uordblks + m.hblkhd));
    }
    return least;
}

struct Soak {
    const char* signal;
    int hours;
};

void PrintTo(const Soak& s, std::ostream* os) {
    *os << s.signal << " for " << s.hours << " h";
}

class SoakTest : public ::testing::TestWithParam<Soak> {};

TEST_P(SoakTest, EveryFileOfHoursOfRecordingIsWhole) {
    Soak soak = GetParam();
    soak.hours = soakHours(soak.hours);
    RigOptions o;
    o.clockSpeed = soakSpeed();
    o.fileSeconds = 60;
    o.width = 176;
    o.height = 144;
    o.bitrateKbps = 256;
    o.signal = soak.signal;
    Rig rig(o);
    ASSERT_EQ(rig.start(), 0);
    // Memory after the first hour, then at the end: nothing the recording keeps grows with its
    // length beyond a record of each closed file (a few hundred bytes). The resident size is
    // reported too; it also holds what arenas kept after a busy moment, which does not grow
    // with the hours.
    rig.runFor(3600 - 60);
    const double firstHourHeap = leastHeapInUseOverAMinute(rig);
    const long firstHourKiB = residentKiB();
    rig.runFor(3600.0 * (soak.hours - 1) - 60);
    const double lastHeap = leastHeapInUseOverAMinute(rig);
    const long lastKiB = residentKiB();
    rig.recorder->StopRecording();
    const double heapGrowthKiB = (lastHeap - firstHourHeap) / 1024;
    EXPECT_LE(heapGrowthKiB, 4096) << "heap in use grew from " << firstHourHeap / 1024 << " KiB";
    RecordProperty("heap_growth_kib", std::to_string(heapGrowthKiB));
    RecordProperty("resident_growth_kib", std::to_string(lastKiB - firstHourKiB));
    std::printf("heap in use %.0f -> %.0f KiB, resident %ld -> %ld KiB\n", firstHourHeap / 1024,
                lastHeap / 1024, firstHourKiB, lastKiB);

    const auto& c = rig.recorder->counters();
    auto files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), size_t(soak.hours * 60));
    // Lost frames (1 in 500) and any lost to a full queue at a switch are all counted, and
    // their places hold the last frame again; no sound is cut or lost.
    uint64_t lostBySignal = uint64_t(rig.recorder->droppedFrames()) - c.framesQueueFull;
    EXPECT_NEAR(double(lostBySignal), soak.hours * 3600 * 25 / 500.0, 3);
    EXPECT_LE(uint64_t(rig.recorder->droppedFrames()) - c.framesRepeated, 2u);
    EXPECT_EQ(c.audioSamplesTrimmed, 0u);
    EXPECT_EQ(c.audioSamplesSilenced, 0u);
    const double cap = SoundLockLaw{}.capPpm * 1e-6;
    double worstFileSync = 0, worstPhaseMs = 0, lowHz = 1e9, highHz = 0;

    std::vector<double> flashes, beeps;
    double chainStart = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const ClosedFile& f = files[i];
        SCOPED_TRACE(f.path);
        EXPECT_EQ(f.number, files[0].number + i);
        EXPECT_TRUE(f.finalised);
        // Every file starts with its sound and picture together: each one before it ended with
        // audio and video of the same length.
        EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * 7056);
        if (i + 1 < files.size()) {
            // A minute is 1500 frames; the signal loses 3 of them, and a busy machine may lose
            // more to a full queue, which are counted. Lost frames' places hold the last frame
            // again, and frames a busy machine delivers late at a switch (up to a queue's
            // worth) go into the next file.
            EXPECT_LE(f.videoFrames, 1500u + 3 + 25);
            EXPECT_GE(f.videoFrames + c.framesQueueFull, 1500u - 3 - 28);
        }
        // Within the file: every flash has its beep within 5 ms, the tone runs on unbroken
        // and its pitch stays within the correction's cap (the sound clock drifts and wanders).
        SoundCheck sc = checkSound(f.path, c.framesQueueFull == 0);
        ASSERT_TRUE(sc.opened);
        EXPECT_EQ(sc.videoFrames, int(f.videoFrames));
        EXPECT_LE(sc.worstFlashToBeepSec, 0.005) << sc.worstWhere;
        EXPECT_LE(sc.worstBeepToFlashSec, 0.005) << sc.worstWhere;
        EXPECT_LE(sc.worstPhaseStepMs, 0.5);
        EXPECT_EQ(sc.longestQuietMs, 0);
        // The pitch needs half a second of tone: the last file, cut by the stop, may be shorter.
        const bool pitchMeasured = sc.toneMaxHz > 0;
        EXPECT_TRUE(pitchMeasured || i + 1 == files.size()) << "no tone long enough to measure";
        if (pitchMeasured) {
            EXPECT_GE(sc.toneMinHz, 440 * (1 - cap));
            EXPECT_LE(sc.toneMaxHz, 440 * (1 + cap));
            lowHz = std::min(lowHz, sc.toneMinHz);
            highHz = std::max(highHz, sc.toneMaxHz);
        }
        worstFileSync = std::max({worstFileSync, sc.worstFlashToBeepSec, sc.worstBeepToFlashSec});
        worstPhaseMs = std::max(worstPhaseMs, sc.worstPhaseStepMs);
        for (double fl : sc.flashTimesSec)
            flashes.push_back(chainStart + fl);
        for (double b : sc.beepTimesSec) {
            if (!beeps.empty() && chainStart + b - beeps.back() < kBeepDurationMs / 1000.0 + 0.005)
                continue;
            beeps.push_back(chainStart + b);
        }
        chainStart += f.videoFrames * 0.04;
    }
    // Markers: once each, in step. No flash or beep is repeated; none is missing unless a
    // full queue took its frame.
    for (size_t k = 1; k < flashes.size(); ++k)
        EXPECT_GT(flashes[k] - flashes[k - 1], 0.9) << k;
    for (size_t k = 1; k < beeps.size(); ++k)
        EXPECT_GT(beeps[k] - beeps[k - 1], 0.9) << k;
    const double seconds = chainStart;
    EXPECT_GE(double(flashes.size()), std::floor(seconds) - double(c.framesQueueFull));
    double worst = 0;
    for (double b : beeps) {
        if (b > seconds - 0.1)
            continue;
        double best = 1e9;
        for (double fl : flashes)
            best = std::min(best, std::fabs(b - fl));
        if (best < 0.5)
            worst = std::max(worst, best);
    }
    EXPECT_LE(worst, 0.005);
    RecordProperty("worst_offset_ms", std::to_string(worst * 1000));
    RecordProperty("tone_hz", std::to_string(lowHz) + ".." + std::to_string(highHz));
    std::printf(
        "soak %d h at %gx: %zu files, worst beep/flash %.2f ms (in files %.2f ms), tone "
        "%.3f..%.3f Hz, worst phase step %.3f ms, frames repeated %llu, trimmed %llu\n",
        soak.hours, soakSpeed(), files.size(), worst * 1000, worstFileSync * 1000, lowHz, highHz,
        worstPhaseMs, (unsigned long long)c.framesRepeated.load(),
        (unsigned long long)c.audioSamplesTrimmed.load());
    RecordProperty("queue_full_frames", std::to_string(c.framesQueueFull.load()));
}

INSTANTIATE_TEST_SUITE_P(Hours, SoakTest,
                         ::testing::Values(Soak{"audio-ppm=+300~50/600s,lost=1/500", 2}),
                         [](const auto&) { return "FastWanderingSound2h"; });

}  // namespace
}  // namespace lx::test
