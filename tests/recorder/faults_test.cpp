// The recorder under the test signal's faults: lost frames are counted exactly, a drifting
// audio clock and jitter keep the sound in step with the frames written, and a capture counter
// that wraps counts no drop.
#include <gtest/gtest.h>

#include <cmath>

#include "capture/testsignal/testsignal.h"
#include "evidence/export.h"
#include "evidence/manifest.h"
#include "evidence/verify.h"
#include "tests/recorder/manifest_lines.h"
#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

struct Offsets {
    double worst = 0;  // largest |beep - flash| over every file, seconds
    int markers = 0;
    std::string where;  // file and beep time of the worst
};

// Pairs every beep with its nearest flash on the chain's time line (the files back to back),
// so a beep and a flash that a switch put into neighbouring files still pair up.
Offsets markerOffsets(const std::vector<ClosedFile>& files, double frameSec) {
    ReadBackOptions o;
    o.beepFrequencyHz = kBeepHz;
    o.beepLevel = 0.2;
    Offsets out;
    std::vector<double> flashes, beeps;
    double chainStart = 0;
    for (const ClosedFile& f : files) {
        FileReport r = readBack(f.path, o);
        EXPECT_TRUE(r.opened) << f.path;
        EXPECT_EQ(r.videoFrames, int(f.videoFrames)) << f.path;
        for (double fl : r.flashTimesSec)
            flashes.push_back(chainStart + fl);
        for (double b : r.beepTimesSec) {
            // A beep a switch cut in two shows as two onsets less than a beep apart.
            if (!beeps.empty() && chainStart + b - beeps.back() < kBeepDurationMs / 1000.0 + 0.005)
                continue;
            beeps.push_back(chainStart + b);
        }
        chainStart += f.videoFrames * frameSec;
    }
    for (double b : beeps) {
        if (b > chainStart - 0.1)
            continue;  // its flash may be past the last frame
        double best = 1e9;
        for (double fl : flashes)
            best = std::min(best, std::fabs(b - fl));
        if (best > out.worst) {
            out.worst = best;
            out.where = "beep at " + std::to_string(b) + " s of the chain";
        }
        out.markers++;
    }
    return out;
}

void expectAudioMatchesFrames(const std::vector<ClosedFile>& files) {
    for (const ClosedFile& f : files)
        EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * 7056) << f.path;
}

TEST(RecorderFaults, LostFramesAreCountedExactly) {
    Rig rig(SmallRig(20, 20, "lost=1/50"));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(90);
    rig.recorder->StopRecording();
    const auto& c = rig.recorder->counters();
    // The generator leaves out frame k when k % 50 == 49. From the frames delivered, find the
    // last frame number L; the drops before it are (L + 1) / 50.
    uint64_t delivered = c.framesDelivered, last = delivered - 1;
    while (last + 1 - (last + 1) / 50 < delivered)
        last++;
    EXPECT_EQ(rig.recorder->droppedFrames(), int32_t((last + 1) / 50));
    EXPECT_GT(rig.recorder->droppedFrames(), 40);
    auto files = rig.recorder->closedFiles();
    expectAudioMatchesFrames(files);
    Offsets off = markerOffsets(files, 0.04);
    EXPECT_GT(off.markers, 80);
    // A lost frame's place holds the last frame again, so the sound is not cut to match and
    // stays on its flashes.
    EXPECT_GE(c.framesRepeated + 1, uint64_t(rig.recorder->droppedFrames()));
    EXPECT_EQ(c.audioSamplesTrimmed, 0u);
    EXPECT_LE(off.worst, 0.005) << "worst beep/flash offset";
    RecordProperty("worst_offset_ms", std::to_string(int(off.worst * 1000)));
}

// A gap of n frame times is n - 1 lost frames, counted as lost, never as duplicates: at NTSC
// a frame time is not a whole number of milliseconds (two are 66 ms), and a frame of the
// wrong size after a lost one still counts the lost one; a frame late by some milliseconds
// (jitter) is no loss. A card whose time stamps start again from 0 is a break
// in its time line, counted once, and the frames after it are frames, not drops or skips.
TEST(RecorderFaults, LostFramesCountOnceAndLateFramesNone) {
    struct Case {
        const char* signal;
        uint32_t lostPeriod;  // B of lost=1/B; 0 none
        uint64_t breaks;      // breaks in the card's time line
    };
    for (const Case& c : {Case{"lost=1/5,std=1", 5, 0}, Case{"lost=1/5,bad-frames=7", 5, 0},
                          Case{"stamps-restart-after=3s", 0, 1}, Case{"jitter=25ms,std=1", 0, 0},
                          Case{"wrap-at=4294965000,stamps-restart-after=3s", 0, 1}}) {
        SCOPED_TRACE(c.signal);
        Rig rig(SmallRig(4, 4, c.signal));
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(9);
        rig.recorder->StopRecording();
        const auto& k = rig.recorder->counters();
        // The frames lost before the last one delivered (see LostFramesAreCountedExactly).
        uint64_t lost = 0;
        if (c.lostPeriod) {
            uint64_t last = k.framesDelivered - 1;
            while (last + 1 - (last + 1) / c.lostPeriod < k.framesDelivered)
                last++;
            lost = (last + 1) / c.lostPeriod;
        }
        EXPECT_EQ(uint64_t(rig.recorder->droppedFrames()), lost + k.framesBadSize);
        EXPECT_EQ(k.framesSkipped, 0u);
        // The last file may end with its last frame once more, to its sound's length.
        EXPECT_LE(k.framesDuplicated, 1u);
        EXPECT_EQ(k.timeDiscontinuities, c.breaks);
        EXPECT_EQ(linesOf(rig.folder, "timebreak").size(), c.breaks);
        EXPECT_GE(rig.recorder->closedFiles().size(), 2u) << "files switch after a break";
    }
}

// Every frame the card loses holds its place in the file as a repeat, so a file's times in the
// manifest are its frames' times, whatever the card lost: the chain of files has neither gap
// nor overlap, and a range exported from the middle of a file takes that file alone.
TEST(RecorderFaults, ManifestTimesCountEachFrameOnceWhateverTheCardLost) {
    for (const char* signal : {"lost=1/5", "bad-frames=3", "lost=1/5,bad-frames=7"}) {
        SCOPED_TRACE(signal);
        Rig rig(SmallRig(4, 4, signal));
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(13);
        rig.recorder->StopRecording();
        const std::vector<ManifestLine> files = linesOf(rig.folder, "file");
        ASSERT_GE(files.size(), 3u);
        int64_t dropped = 0;
        for (const ManifestLine& f : files) {
            const int64_t frames = f.getInt("frames");
            const int64_t span = ParseUtcMs(f.get("last_utc")) - ParseUtcMs(f.get("first_utc"));
            EXPECT_NEAR(double(span), double((frames - 1) * 40), 1.0) << f.get("name");
            dropped += f.getInt("dropped");
        }
        EXPECT_GT(dropped, 50) << "the signal's faults reached the files";
        VerifyReport verify = VerifyFolder(rig.folder);
        EXPECT_TRUE(verify.ok()) << joined(verify.findings);

        const ManifestLine& middle = files[1];
        ExportRequest request;
        request.folder = rig.folder;
        request.outDir = makeTempFolder("export");
        request.fromMs = ParseUtcMs(middle.get("first_utc")) + 500;
        request.toMs = ParseUtcMs(middle.get("last_utc")) - 500;
        ExportResult exported = ExportRange(request);
        ASSERT_TRUE(exported.ok) << exported.error;
        EXPECT_EQ(exported.files, std::vector<std::string>{middle.get("name")});
    }
}

// The drifting sound clock: sound_test.cpp.

// A file may be set to a day, and a day's capture PCM is over 4 GiB. The counts start where a
// file's are after 6 h 45 min, 1264 bytes short of 2^32, so the sound's count passes 2^32 with
// the first frame; the file still ends with its frames' worth, to the byte.
TEST(RecorderFaults, AFileWhoseSoundPassesFourGibibytesEndsWithItsFramesWorth) {
    Rig rig(SmallRig(4, 60));
    constexpr uint32_t kFramesBefore = 608'697;
    RecorderSeam::faults(*rig.recorder).firstFileFrames = kFramesBefore;
    RecorderSeam::faults(*rig.recorder).firstFileSoundBytes = uint64_t(kFramesBefore) * 7056;
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(2);
    rig.recorder->StopRecording();
    const std::vector<ClosedFile> files = rig.recorder->closedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(files[0].videoFrames, kFramesBefore + 25);
    EXPECT_GT(files[0].audioBytes, uint64_t(1) << 32);
    expectAudioMatchesFrames(files);
}

TEST(RecorderFaults, JitterAndAWrappingCounterCountNoDrop) {
    const double speed = SustainedClockSpeed(20, 176, 144);
    for (const char* signal :
         {"jitter=5ms", "wrap-at=4294960000", "wrap-at=4294967000,jitter=8ms"}) {
        SCOPED_TRACE(signal);
        Rig rig(SmallRig(speed, 5, signal));
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(15);
        rig.recorder->StopRecording();
        ExpectNoFramesLost(*rig.recorder, speed);
        const auto& c = rig.recorder->counters();
        EXPECT_EQ(c.framesDuplicated + c.framesSkipped + c.framesRepeated, 0u);
        expectAudioMatchesFrames(rig.recorder->closedFiles());
    }
}

// NTSC frames at the standard's 1001/30 ms, for more than the 100 000 frames after which a
// time line of 33367 us a frame is a whole frame behind them: none is taken for early and
// skipped, none repeated.
TEST(RecorderFaults, NtscFramesAtTheirOwnRateAreNeverSkippedOverAnHour) {
    // At most 40 times real time (88 s for the hour): at the 58 times this machine seemed to
    // sustain alone, a busy moment beside the rest of the suite filled the queue.
    const double speed = SustainedClockSpeed(40, 176, 144);
    Rig rig(SmallRig(speed, 900, "std=1"));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(3500);
    rig.recorder->StopRecording();
    ExpectNoFramesLost(*rig.recorder, speed);
    const auto& c = rig.recorder->counters();
    EXPECT_GT(c.framesDelivered, 100'000u);
    EXPECT_EQ(c.framesSkipped, 0u);
    EXPECT_EQ(c.framesDuplicated, 0u);
}

}  // namespace
}  // namespace lx::test

namespace lx::test {
namespace {

TEST(RecorderBadInput, FramesOfTheWrongSizeAreDroppedAndCounted) {
    // Every 10th frame comes half size, empty, or one byte long, in turn.
    Rig rig(SmallRig(20, 4, "bad-frames=10,odd-audio=3"));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(12);
    rig.recorder->StopRecording();
    const auto& c = rig.recorder->counters();
    EXPECT_GT(c.framesBadSize, 25u);
    EXPECT_EQ(uint64_t(rig.recorder->droppedFrames()), c.framesBadSize.load());
    // Buffers one byte short lose their partial sample frame; the rest stays in step.
    auto files = rig.recorder->closedFiles();
    expectAudioMatchesFrames(files);
    for (const ClosedFile& f : files) {
        FileReport r = readBack(f.path);
        EXPECT_EQ(r.videoFrames, int(f.videoFrames)) << f.path;
        EXPECT_EQ(r.width, 176);
    }
}

}  // namespace
}  // namespace lx::test
