// End-to-end: the recorder on the test signal writes a chain of files, and the files, read
// back with FFmpeg, hold every queued frame and every sample, in step, with nothing lost or
// repeated at a switch.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "capture/testsignal.h"
#include "tests/recorder/rig.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

ReadBackOptions markerOptions() {
    ReadBackOptions o;
    o.beepFrequencyHz = kBeepHz;
    o.beepLevel = 0.2;
    return o;
}

uint64_t framesQueued(const RecordingCounters& c) {
    return c.framesDelivered + c.framesDuplicated - c.framesSkipped - c.framesQueueFull -
           c.framesBadSize;
}

struct ChainCheck {
    double frameSec;              // one frame time
    uint64_t audioBytesPerFrame;  // 0: NTSC, checked by the rotation's own rule
    int framesPerFile;            // expected in every file but the last
    int frameSlack;
    double markerToleranceSec;  // beep vs flash
};

// Checks every closed file of a recording, reading each back.
void checkChain(const std::vector<ClosedFile>& files, const ChainCheck& want, int firstNumber) {
    ASSERT_FALSE(files.empty());
    double chainStart = 0;
    std::vector<double> flashes, beeps;
    for (size_t i = 0; i < files.size(); ++i) {
        const ClosedFile& f = files[i];
        SCOPED_TRACE(f.path);
        EXPECT_EQ(f.number, uint32_t(firstNumber + int(i)));
        EXPECT_TRUE(f.finalised);
        if (i + 1 < files.size()) {
            EXPECT_NEAR(f.videoFrames, want.framesPerFile, want.frameSlack);
        }
        // The capture PCM that went in is exactly the frames' worth.
        if (want.audioBytesPerFrame) {
            EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * want.audioBytesPerFrame);
        } else {
            EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * 147147 / 100 * 4);
        }
        FileReport r = readBack(f.path, markerOptions());
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.audioStreamNumber, 1);
        EXPECT_EQ(r.videoStreamNumber, 2);
        EXPECT_EQ(r.videoFrames, int(f.videoFrames));
        const int64_t step = int64_t(std::trunc(1000.0 / (1.0 / want.frameSec) * 10000.0 + 1e-6));
        // The file keeps milliseconds: frame k sits at k x step, to the millisecond.
        for (size_t k = 0; k < r.videoPts100ns.size(); ++k) {
            ASSERT_NEAR(r.videoPts100ns[k], int64_t(k) * step, 10000) << "frame " << k;
        }
        int64_t fedSamples = int64_t(f.audioBytes / 4);
        EXPECT_GE(r.audioSamples, fedSamples);
        // Silence up to the next whole codec frame, and one more frame that carries the
        // codec's delay out.
        EXPECT_LE(r.audioSamples, fedSamples + 2 * 2048) << "padding is under two codec frames";
        EXPECT_TRUE(r.seekable);
        // Markers: each beep within tolerance of a flash, in this file's own time line.
        for (double b : r.beepTimesSec) {
            double best = 1e9;
            for (double fl : r.flashTimesSec)
                best = std::min(best, std::fabs(b - fl));
            if (b > 0.05 && b < r.videoFrames * want.frameSec - 0.05) {
                EXPECT_LE(best, want.markerToleranceSec) << "beep at " << b;
            }
        }
        for (double fl : r.flashTimesSec)
            flashes.push_back(chainStart + fl);
        for (double b : r.beepTimesSec) {
            // A beep that a switch cut in two shows as two onsets less than a beep apart.
            if (!beeps.empty() && chainStart + b - beeps.back() < kBeepDurationMs / 1000.0 + 0.005)
                continue;
            beeps.push_back(chainStart + b);
        }
        chainStart += f.videoFrames * want.frameSec;
    }
    // Across the chain every second has exactly one flash and one beep: none lost or
    // repeated at a switch.
    ASSERT_GE(flashes.size(), 2u);
    for (size_t k = 1; k < flashes.size(); ++k)
        EXPECT_NEAR(flashes[k] - flashes[k - 1], 1.0, 0.05) << k;
    for (size_t k = 1; k < beeps.size(); ++k)
        EXPECT_NEAR(beeps[k] - beeps[k - 1], 1.0, 0.05) << k;
}

TEST(RecordingChain, PalSixtyFiveSecondsMakeSevenFiles) {
    RigOptions o;
    o.clockSpeed = 4;
    o.fileSeconds = 10;
    Rig rig(o);
    std::string first = rig.folder + "00006-20070301120000.wmv";
    {
        std::FILE* f = std::fopen(first.c_str(), "w");
        std::fclose(f);
    }
    ASSERT_EQ(rig.recorder->SetRecordingFolder(rig.folder), 0);
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(65);
    ASSERT_EQ(rig.recorder->StopRecording(), 0);
    auto files = rig.recorder->closedFiles();
    ASSERT_EQ(files.size(), 7u);
    uint64_t inFiles = 0;
    for (auto& f : files)
        inFiles += f.videoFrames;
    EXPECT_EQ(inFiles, framesQueued(rig.recorder->counters())) << "nothing queued is lost";
    EXPECT_EQ(rig.recorder->droppedFrames(), 0);
    checkChain(files, {0.04, 7056, 250, 3, 0.04}, 7);
}

TEST(RecordingChain, NtscFilesStepByTheNtscFrameTime) {
    RigOptions o;
    o.clockSpeed = 4;
    o.fileSeconds = 10;
    o.signal = "std=1";
    Rig rig(o);
    FormatBlock f;
    rig.recorder->GetVideoFormat(&f);
    ASSERT_EQ(f.header.biWidth, 720);
    ASSERT_EQ(f.header.biHeight, 480);
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(25);
    ASSERT_EQ(rig.recorder->StopRecording(), 0);
    auto files = rig.recorder->closedFiles();
    ASSERT_EQ(files.size(), 3u);
    checkChain(files, {1001.0 / 30000.0, 0, 300, 3, 0.034}, 0);
}

}  // namespace
}  // namespace lx::test
