// The recorder's threads under pressure: slow writer preparation, a write failure or the end of
// the capture while a stop is running, and many start/stop cycles. Run under the thread
// sanitizer too.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"

namespace lx::test {
namespace {

// Exactly one way of ending was reported, and the recorder is idle with every file closed.
void expectEndedOnce(Rig& rig) {
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED) + rig.host.count(EVT_RECORDING_ABORTED), 1);
    EXPECT_FALSE(rig.recorder->isRecording());
    for (const ClosedFile& f : rig.recorder->closedFiles())
        EXPECT_TRUE(f.finalised) << f.path;
}

TEST(RecorderStress, WriterPreparationSlowerThanAFilePeriod) {
    Rig rig(SmallRig(10, 1));
    Event never;
    // Each writer takes 1.5 file periods to prepare: switches wait for it while the queues fill.
    RecorderSeam::faults(*rig.recorder).afterWriterPrepared = [&] {
        waitOne(never, 1500, &rig.clock);
    };
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE, 3));
    rig.recorder->StopRecording();
    expectEndedOnce(rig);
    const auto& c = rig.recorder->counters();
    uint64_t inFiles = 0;
    for (const ClosedFile& f : rig.recorder->closedFiles())
        inFiles += f.videoFrames;
    // What the full queue lost is counted (and its places hold the last frame again);
    // everything queued is in a file.
    EXPECT_EQ(inFiles, c.framesDelivered - c.framesQueueFull - c.framesBadSize +
                           c.framesDuplicated - c.framesSkipped + c.framesRepeated);
    EXPECT_EQ(uint64_t(rig.recorder->droppedFrames()), c.framesQueueFull.load());
}

TEST(RecorderStress, AWriteFailureWhileStopIsRunning) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Rig rig(SmallRig(10, 1));
        std::atomic<bool> fail{false};
        RecorderSeam::faults(*rig.recorder).refuseWrite = [&](int kind) {
            return fail.load() && kind == (i % 2);
        };
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(0.2 + 0.1 * (i % 7));
        fail = true;
        rig.recorder->StopRecording();
        // A teardown the failing worker asked for may still be on its way; it finds the
        // recording stopped and reports nothing.
        rig.recorder->DetachFromWindow();
        expectEndedOnce(rig);
        EXPECT_EQ(rig.recorder->StartRecording(), E_FAIL);  // detached: disconnected
    }
}

TEST(RecorderStress, TheCaptureEndingWhileStopIsRunning) {
    int stopped = 0, aborted = 0;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        Rig rig(SmallRig(10, 1, "end-after=1s"));
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(0.9 + 0.01 * i);  // around the moment the capture ends
        rig.recorder->StopRecording();
        rig.recorder->DetachFromWindow();  // joins a teardown that may be under way
        expectEndedOnce(rig);
        stopped += rig.host.count(EVT_RECORDING_STOPPED);
        aborted += rig.host.count(EVT_RECORDING_ABORTED);
    }
    RecordProperty("stopped", stopped);
    RecordProperty("aborted", aborted);
}

TEST(RecorderStress, AThousandStartStopCycles) {
#ifdef LX_SANITIZER_BUILD
    const int cycles = 200;
#else
    const int cycles = 1000;
#endif
    Rig rig(SmallRig(20, 1));
    for (int i = 0; i < cycles; ++i) {
        ASSERT_EQ(rig.start(), 0) << i;
        ASSERT_EQ(rig.recorder->StopRecording(), 0);
    }
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED), cycles);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_ABORTED), 0);
}

}  // namespace
}  // namespace lx::test
