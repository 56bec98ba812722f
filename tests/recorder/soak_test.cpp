// Long runs: hours of test signal in 1-minute files on the fast clock, with the sound's clock
// drifting and frames lost, every file checked, and the memory flat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "capture/testsignal.h"
#include "tests/recorder/rig.h"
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

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4;
}

struct Soak {
    const char* signal;
    int hours;
};

class SoakTest : public ::testing::TestWithParam<Soak> {};

TEST_P(SoakTest, EveryFileOfHoursOfRecordingIsWhole) {
    const Soak soak = GetParam();
    RigOptions o;
    o.clockSpeed = soakSpeed();
    o.fileSeconds = 60;
    o.width = 176;
    o.height = 144;
    o.bitrateKbps = 256;
    o.signal = soak.signal;
    Rig rig(o);
    ASSERT_EQ(rig.start(), 0);
    // Memory after the first hour, then at the end: nothing grows with the recording's length.
    rig.runFor(3600);
    long firstHourKiB = residentKiB();
    rig.runFor(3600.0 * (soak.hours - 1));
    long lastKiB = residentKiB();
    rig.recorder->StopRecording();
    EXPECT_LE(lastKiB - firstHourKiB, 4096)
        << "resident memory grew from " << firstHourKiB << " KiB";
    RecordProperty("resident_growth_kib", std::to_string(lastKiB - firstHourKiB));

    const auto& c = rig.recorder->counters();
    auto files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), size_t(soak.hours * 60));
    // Lost frames (1 in 500) and any lost to a full queue at a switch are all counted.
    uint64_t lostBySignal = uint64_t(rig.recorder->droppedFrames()) - c.framesQueueFull;
    EXPECT_NEAR(double(lostBySignal), soak.hours * 3600 * 25 / 500.0, 3);

    ReadBackOptions ro;
    ro.beepFrequencyHz = kBeepHz;
    ro.beepLevel = 0.2;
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
            // more to a full queue, which are counted.
            EXPECT_LE(f.videoFrames, 1500u + 3);
            EXPECT_GE(f.videoFrames + c.framesQueueFull, 1500u - 3 - 28);
        }
        FileReport r = readBack(f.path, ro);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.videoFrames, int(f.videoFrames));
        for (double fl : r.flashTimesSec)
            flashes.push_back(chainStart + fl);
        for (double b : r.beepTimesSec) {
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
    EXPECT_LE(worst, 0.082);
    RecordProperty("worst_offset_ms", std::to_string(int(worst * 1000)));
    RecordProperty("queue_full_frames", std::to_string(c.framesQueueFull.load()));
}

INSTANTIATE_TEST_SUITE_P(Hours, SoakTest, ::testing::Values(Soak{"audio-ppm=+300,lost=1/500", 2}),
                         [](const auto&) { return "FastSound2h"; });

}  // namespace
}  // namespace lx::test
