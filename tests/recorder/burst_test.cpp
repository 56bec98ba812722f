// The workers write in bursts: whatever is queued when the capture ends or a stop comes, at any
// point of a burst and in the middle of a file switch, goes into the files, and the recording
// ends. Run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"

namespace lx::test {
namespace {

constexpr uint64_t kSoundBytesPerFrame = 7056;  // 44.1 kHz stereo at 25 frames a second
constexpr uint32_t kBurst = 8;                  // the workers' burst (recorder.h)

// Every frame queued is in a file, each file's sound is its frames' worth, and each frame lost
// to a full queue is counted as dropped.
void expectEverythingQueuedIsInTheFiles(Rig& rig) {
    const auto& c = rig.recorder->counters();
    uint64_t framesInFiles = 0;
    for (const ClosedFile& f : rig.recorder->closedFiles()) {
        EXPECT_TRUE(f.finalised) << f.path;
        EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * kSoundBytesPerFrame) << f.path;
        framesInFiles += f.videoFrames;
    }
    EXPECT_EQ(framesInFiles, c.framesWritten.load());
    EXPECT_EQ(framesInFiles, c.framesDelivered + c.framesDuplicated - c.framesSkipped -
                                 c.framesQueueFull - c.framesBadSize + c.framesRepeated)
        << "every queued frame is in a file";
    EXPECT_EQ(uint64_t(rig.recorder->droppedFrames()), c.framesQueueFull + c.framesNeverDelivered);
    EXPECT_EQ(c.audioBuffersLost.load(), 0u);
}

// The capture delivers a fixed number of frames and ends by itself: the last burst is short by
// anything from 0 to a burst less one, and the 1-second files put a switch near the end too.
TEST(RecorderBursts, TheCaptureEndingAtAnyPointOfABurstLeavesNothingQueued) {
    for (uint32_t pending = 0; pending < kBurst; ++pending) {
        const uint32_t frames = 3 * kBurst + pending;
        SCOPED_TRACE(frames);
        // Frame k starts at k * 40 ms: this many start before the end.
        Rig rig(SmallRig(4, 1, "end-after=" + std::to_string(frames * 40 - 20) + "ms"));
        ASSERT_EQ(rig.start(), 0);
        ASSERT_TRUE(rig.host.waitFor(EVT_RECORDING_ABORTED));
        rig.recorder->DetachFromWindow();  // joins the teardown
        EXPECT_EQ(rig.recorder->counters().framesDelivered.load(), frames);
        expectEverythingQueuedIsInTheFiles(rig);
    }
}

// A gate the writer preparation waits at from its fourth writer on: the second switch then
// waits for its writer with both workers paused and the queues filling, until a stop opens it.
struct WriterGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int prepared = 0;

    void pass() {
        std::unique_lock<std::mutex> lk(mutex);
        if (++prepared >= 4)
            opened.wait(lk, [&] { return open; });
    }
    void openUp() {
        std::lock_guard<std::mutex> g(mutex);
        open = true;
        opened.notify_all();
    }
};

TEST(RecorderBursts, AStopWhileASwitchWaitsWithBothWorkersPaused) {
    Rig rig(SmallRig(4, 1));
    WriterGate gate;
    RecorderFaults& faults = RecorderSeam::faults(*rig.recorder);
    faults.afterWriterPrepared = [&] { gate.pass(); };
    faults.stopping = [&] { gate.openUp(); };
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE, 1));
    // The second switch is due within the next file period and then waits at the gate.
    rig.runFor(1.5);
    EXPECT_EQ(rig.host.count(EVT_NEW_FILE), 1) << "the second switch did not wait";
    EXPECT_EQ(rig.recorder->StopRecording(), 0);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED), 1);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_ABORTED), 0);
    EXPECT_FALSE(rig.recorder->isRecording());
    expectEverythingQueuedIsInTheFiles(rig);
}

}  // namespace
}  // namespace lx::test
