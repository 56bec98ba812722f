// End-to-end: the recorder on the test signal writes a chain of files, and the files, read
// back with FFmpeg, hold every queued frame and every sample, in step, with nothing lost or
// repeated at a switch.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "capture/testsignal/testsignal.h"
#include "tests/recorder/recorder_seam.h"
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
    // Lost frames' places hold the last frame again.
    return c.framesDelivered + c.framesDuplicated - c.framesSkipped - c.framesQueueFull -
           c.framesBadSize + c.framesRepeated;
}

// The first file ends at the first switch, which tops its video up by the frames its sound is
// ahead (at most two, as the sound is kept within a frame of the picture); a later file gives
// back to the one before what that one's top-up took, so only the first keeps its own. Under a
// sanitizer the first switch also comes a frame late.
#ifdef LX_SANITIZER_BUILD
constexpr int kFirstFileTopUp = 3;
#else
constexpr int kFirstFileTopUp = 2;
#endif

struct ChainCheck {
    double frameSec;              // one frame time
    uint64_t audioBytesPerFrame;  // 0: NTSC, checked by the rotation's own rule
    int framesPerFile;            // one file period's worth
    double markerToleranceSec;    // beep vs flash
};

// Checks every closed file of a recording, reading each back: the middle files hold one file
// period to a frame, the first one period plus the frames that came before the switch clock
// started, and the frame numbers the generator drew into the pictures run on across the files
// with exactly the gaps and repeats the recorder counted.
void checkChain(COARecorder& recorder, const ChainCheck& want, int firstNumber) {
    const std::vector<ClosedFile> files = recorder.closedFiles();
    const RecordingCounters& counters = recorder.counters();
    ASSERT_FALSE(files.empty());
    double chainStart = 0;
    std::vector<double> flashes, beeps;
    std::vector<uint32_t> codes;  // frame numbers read from the pictures, the whole chain
    int unreadable = 0;
    ReadBackOptions options = markerOptions();
    options.onVideoFrame = [&](int, const uint8_t* luma, int stride, int width, int height) {
        uint32_t code = 0;
        if (readFrameCode(luma, 1, stride, width, height, &code)) {
            codes.push_back(code);
        } else {
            unreadable++;
        }
    };
    const uint64_t headStart = counters.framesBeforeSwitchClock.load();
    uint64_t chainFrames = 0, chainBytes = 0;
    const std::string codec = FfmpegNameOf(recorder.videoCodecInUse());
    for (size_t i = 0; i < files.size(); ++i) {
        const ClosedFile& f = files[i];
        SCOPED_TRACE(f.path);
        EXPECT_EQ(f.number, uint32_t(firstNumber + int(i)));
        EXPECT_TRUE(f.finalised);
        if (i == 0 && files.size() > 1) {
            const int64_t extra = int64_t(f.videoFrames) - want.framesPerFile - int64_t(headStart);
            EXPECT_GE(extra, -1) << "the first file: one period and the " << headStart
                                 << " frames delivered before the switch clock started";
            EXPECT_LE(extra, kFirstFileTopUp) << "the first file: one period, the " << headStart
                                              << " frames delivered before the switch clock "
                                                 "started and the switch's top-up";
        } else if (i + 1 < files.size()) {
            EXPECT_NEAR(f.videoFrames, want.framesPerFile, 1);
        }
        // The capture PCM that went in is exactly the frames' worth. At 29.97 fps it is counted
        // from the recording's start, in whole samples: every file ends with the chain's
        // frames' worth so far, and its own is within a sample of its frames.
        chainFrames += f.videoFrames;
        chainBytes += f.audioBytes;
        if (want.audioBytesPerFrame) {
            EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * want.audioBytesPerFrame);
        } else {
            EXPECT_EQ(chainBytes, chainFrames * 147147 / 100 * 4);
        }
        FileReport r = readBack(f.path, options);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.videoCodec, codec) << "the files carry the codec the recorder names";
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
    // Every picture's number is one more than the last one's, but where the recorder says it
    // left frames out (skipped early, lost by the capture, lost to a full queue) or put one in
    // twice.
    EXPECT_EQ(unreadable, 0) << "pictures whose frame number cannot be read";
    uint64_t missing = 0, repeated = 0;
    for (size_t k = 1; k < codes.size(); ++k) {
        const uint32_t step = (codes[k] - codes[k - 1]) & 0xFFFFFF;
        if (step == 0) {
            repeated++;
        } else if (step > 1) {
            missing += step - 1;
            EXPECT_LT(step, 1000u) << "picture " << k << " jumps from " << codes[k - 1];
        }
    }
    // droppedFrames: lost by the capture and lost to a full queue.
    EXPECT_EQ(missing, counters.framesSkipped + uint64_t(recorder.droppedFrames()))
        << "pictures missing between the first and the last";
    EXPECT_EQ(repeated, counters.framesDuplicated.load()) << "pictures repeated";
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
    o.clockSpeed = SustainedClockSpeed(4);
    o.fileSeconds = 10;
    Rig rig(o);
    std::string first = rig.folder + "00006-20070301120000.wmv";
    {
        std::FILE* f = std::fopen(first.c_str(), "w");
        std::fclose(f);
    }
    ASSERT_EQ(rig.recorder->SetRecordingFolder(rig.folder), 0);
    ASSERT_EQ(rig.start(), 0);
    // The default: Windows Media Video 9 codes PAL (Main level).
    EXPECT_EQ(rig.recorder->videoCodecInUse(), RigVideoCodec(720, 576));
    rig.runFor(65);
    ASSERT_EQ(rig.recorder->StopRecording(), 0);
    auto files = rig.recorder->closedFiles();
    ASSERT_EQ(files.size(), 7u);
    uint64_t inFiles = 0;
    for (auto& f : files)
        inFiles += f.videoFrames;
    EXPECT_EQ(inFiles, framesQueued(rig.recorder->counters())) << "nothing queued is lost";
    ExpectNoFramesLost(*rig.recorder, o.clockSpeed);
    checkChain(*rig.recorder, {0.04, 7056, 250, 0.04}, 7);
}

TEST(RecordingChain, NtscFilesStepByTheNtscFrameTime) {
    RigOptions o;
    o.clockSpeed = SustainedClockSpeed(4, 720, 480);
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
    ExpectNoFramesLost(*rig.recorder, o.clockSpeed);
    checkChain(*rig.recorder, {1001.0 / 30000.0, 0, 300, 0.034}, 0);
}

// The check above is only worth something if it fails when a frame really goes missing at a
// switch: the recorder is made to let one frame go unwritten just after the first switch. The
// same recording without the fault passes it.
TEST(RecordingChain, AFrameLostAtASwitchFailsTheChainCheck) {
    const double speed = SustainedClockSpeed(4, 352, 288);
    for (bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "one frame lost" : "nothing lost");
        RigOptions o = SmallRig(speed, 4);
        o.width = 352;  // room for a frame number the decoder reads back
        o.height = 288;
        o.bitrateKbps = 1024;
        Rig rig(o);
        std::atomic<int> lost{0};
        if (lose) {
            RecorderSeam::faults(*rig.recorder).loseFrame = [&] {
                return rig.host.count(EVT_NEW_FILE) >= 1 && lost.fetch_add(1) == 0;
            };
        }
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(10);
        ASSERT_EQ(rig.recorder->StopRecording(), 0);
        ASSERT_GE(rig.recorder->closedFiles().size(), 3u);
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            checkChain(*rig.recorder, {0.04, 7056, 100, 0.04}, 0);
        }
        std::string messages;
        bool sawMissing = false;
        for (int i = 0; i < failures.size(); ++i) {
            const std::string m = failures.GetTestPartResult(i).message();
            sawMissing |= m.find("pictures missing") != std::string::npos;
            messages += m + "\n";
        }
        if (lose) {
            EXPECT_GE(lost.load(), 1);
            EXPECT_TRUE(sawMissing) << "the chain check let a lost frame through:\n" << messages;
        } else {
            EXPECT_EQ(failures.size(), 0) << messages;
        }
    }
}

}  // namespace
}  // namespace lx::test
