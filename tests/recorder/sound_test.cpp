// The sound path end to end on the test signal, read back with FFmpeg: a drifting sound clock
// is kept in step by resampling (every beep within 5 ms of its flash, the tone unbroken, its
// pitch changed by no more than the correction's cap, nothing trimmed), and lost frames and
// lost sound keep their places on the time line.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "capture/testsignal/testsignal.h"
#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"
#include "tests/recorder/sound_check.h"

namespace lx::test {
namespace {

constexpr double kSyncSec = 0.005;  // beep to flash
// A cut or insert of one frame of sound (1764 samples, 17.6 periods of 440 Hz) steps the
// tone's phase by 0.91 ms; the correction's own pitch changes explain up to about 0.3 ms
// across a beep.
constexpr double kPhaseStepMs = 0.5;
constexpr uint64_t kBytesPerFrame = 7056;
const double kCap = SoundLockLaw{}.capPpm * 1e-6;  // the correction's limit

// Checks every closed file: its PCM is its frames' worth, every flash has its beep within
// kSyncSec in the same file (and every beep its flash, unless flash frames may be lost), the
// tone runs on without a break, within the given pitch.
void checkFiles(const std::vector<ClosedFile>& files, bool beepsNeedFlashes, double minHz,
                double maxHz, double longestQuietMs = 0) {
    for (const ClosedFile& f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * kBytesPerFrame);
        SoundCheck s = checkSound(f.path, beepsNeedFlashes);
        ASSERT_TRUE(s.opened);
        EXPECT_EQ(s.videoFrames, int(f.videoFrames));
        // Where flash frames may be lost, up to every other one is.
        EXPECT_GE(s.flashes, int(f.videoFrames / 25 / (beepsNeedFlashes ? 1 : 2)) - 2);
        EXPECT_LE(s.worstFlashToBeepSec, kSyncSec) << s.worstWhere;
        EXPECT_LE(s.worstBeepToFlashSec, kSyncSec) << s.worstWhere;
        EXPECT_LE(s.worstPhaseStepMs, kPhaseStepMs) << "at " << s.worstPhaseStepAtSec << " s";
        EXPECT_LE(s.longestQuietMs, longestQuietMs);
        // The pitch needs half a second of tone: the last file, cut by the stop, may be shorter.
        const bool last = &f == &files.back();
        EXPECT_TRUE(s.toneMaxHz > 0 || last) << "no tone long enough to measure";
        if (s.toneMaxHz > 0) {
            EXPECT_GE(s.toneMinHz, minHz);
            EXPECT_LE(s.toneMaxHz, maxHz);
        }
        ::testing::Test::RecordProperty(
            "worst_sync_ms_" + std::to_string(f.number),
            std::to_string(std::max(s.worstFlashToBeepSec, s.worstBeepToFlashSec) * 1e3));
        ::testing::Test::RecordProperty(
            "tone_hz_" + std::to_string(f.number),
            std::to_string(s.toneMinHz) + ".." + std::to_string(s.toneMaxHz));
        std::printf(
            "%s: %d flashes, %d beeps, worst %.2f ms, tone %.3f..%.3f Hz, phase step "
            "%.3f ms, quiet %.0f ms\n",
            f.path.c_str(), s.flashes, s.beeps,
            std::max(s.worstFlashToBeepSec, s.worstBeepToFlashSec) * 1e3, s.toneMinHz, s.toneMaxHz,
            s.worstPhaseStepMs, s.longestQuietMs);
    }
}

struct Drift {
    const char* signal;
    double ppm;        // the sound clock's drift ...
    double wanderPpm;  // ... and how far it wanders from it
};

void PrintTo(const Drift& d, std::ostream* os) {
    *os << d.signal;
}

class AudioDrift : public ::testing::TestWithParam<Drift> {};

// Ten minutes of clock in 5-minute files.
TEST_P(AudioDrift, TenMinutesStayInStep) {
    const Drift d = GetParam();
    // Up to 20 times real time, as fast as this machine keeps up with.
    const double speed = SustainedClockSpeed(20, 176, 144);
    Rig rig(SmallRig(speed, 300, d.signal));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(600);
    rig.recorder->StopRecording();
    const auto& c = rig.recorder->counters();
    // On the fast clock a file switch that takes 60 ms of real time fills the video queue; what
    // that loses is counted and repeated, and nothing else is lost.
    EXPECT_EQ(uint64_t(rig.recorder->droppedFrames()), c.framesQueueFull.load());
    EXPECT_LE(c.framesQueueFull, 50u);
    EXPECT_EQ(c.audioSamplesTrimmed, 0u);
    EXPECT_EQ(c.audioSamplesSilenced, 0u);
    EXPECT_EQ(c.audioBuffersLost, 0u);
    // The correction has learnt the drift (it wanders by some hundred ppm on a busy machine).
    EXPECT_NEAR(c.soundCorrectionPpm, -d.ppm, std::fabs(d.wanderPpm) + 1000);
    auto files = rig.recorder->closedFiles();
    ASSERT_EQ(files.size(), 2u);
    // The tone the card heard is 440 Hz on its own clock: in the file it is 440 x (1 + drift),
    // give or take the correction's own unsteadiness, and never further from 440 than the cap.
    checkFiles(files, rig.recorder->droppedFrames() == 0, 440 * (1 - kCap), 440 * (1 + kCap));
}

INSTANTIATE_TEST_SUITE_P(Ppm, AudioDrift,
                         ::testing::Values(Drift{"audio-ppm=+500", 500, 0},
                                           Drift{"audio-ppm=-500", -500, 0},
                                           Drift{"audio-ppm=+2000", 2000, 0},
                                           Drift{"audio-ppm=-2000", -2000, 0},
                                           Drift{"audio-ppm=+300~50/600s", 300, 50},
                                           Drift{"audio-ppm=-1000~900/120s", -1000, 900}),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.signal + 10; *p; ++p) {
                                 name += *p == '+'                   ? "Fast"
                                         : *p == '-'                 ? "Slow"
                                         : *p == '~'                 ? "Wander"
                                         : std::isalnum(uint8_t(*p)) ? std::string(1, *p)
                                                                     : "_";
                             }
                             return name;
                         });

// Frames the card loses, and frames of the wrong size, keep their places: each holds the last
// frame again, counted as dropped; the sound is not cut and every kept flash has its beep.
TEST(RecorderSoundLosses, LostAndBadFramesKeepTheSoundInStep) {
    struct Case {
        const char* signal;
        bool flashFramesKept;  // no flash frame is among the lost ones
    };
    for (Case k :
         {Case{"lost=1/50", true}, Case{"lost=1/3", false}, Case{"bad-frames=50", false}}) {
        SCOPED_TRACE(k.signal);
        Rig rig(SmallRig(20, 20, k.signal));
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(45);
        rig.recorder->StopRecording();
        const auto& c = rig.recorder->counters();
        const uint64_t dropped = uint64_t(rig.recorder->droppedFrames());
        EXPECT_GT(dropped, 10u);
        // Every lost frame's place is taken (those lost just before the stop excepted).
        EXPECT_LE(dropped - c.framesRepeated, 2u);
        EXPECT_EQ(c.audioSamplesTrimmed, 0u);
        EXPECT_EQ(c.audioSamplesSilenced, 0u);
        uint64_t inFiles = 0;
        for (const ClosedFile& f : rig.recorder->closedFiles())
            inFiles += f.videoFrames;
        EXPECT_EQ(inFiles, c.framesWritten.load());
        checkFiles(rig.recorder->closedFiles(), k.flashFramesKept, 440 * (1 - kCap),
                   440 * (1 + kCap));
    }
}

// A sound buffer that cannot be kept is replaced by silence of exactly its length: the tone
// goes on after it at the phase it would have had, and every beep stays on its flash.
TEST(RecorderSoundLosses, ALostSoundBufferIsReplacedByItsLengthOfSilence) {
    Rig rig(SmallRig(20, 20));
    int buffers = 0, lost = 0;
    RecorderSeam::faults(*rig.recorder).loseSoundBuffer = [&] {
        // Buffers 13, 110, 207, ... (97k + 13): none of the beeps' (25m) in the first 80 s.
        bool lose = buffers++ % 97 == 13;
        lost += lose;
        return lose;
    };
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(45);
    rig.recorder->StopRecording();
    const auto& c = rig.recorder->counters();
    EXPECT_GE(lost, 10);
    EXPECT_EQ(c.audioBuffersLost, uint64_t(lost));
    // One buffer is 1764 samples; resampled by a correction of a few ppm, at most one more or
    // less.
    EXPECT_NEAR(double(c.audioSamplesSilenced), lost * 1764.0, lost);
    EXPECT_EQ(c.audioSamplesTrimmed, 0u);
    checkFiles(rig.recorder->closedFiles(), true, 440 * (1 - kCap), 440 * (1 + kCap), 45);
}

// Busy threads on one processor, the calling thread pinned to it with them: a recorder started
// from it has all its threads there too, and each of its wake-ups takes its turn beside them,
// as on a machine loaded by other work. The calling thread's processors are given back at the
// end.
class BusyNeighbours {
public:
    explicit BusyNeighbours(int count) {
        sched_getaffinity(0, sizeof was_, &was_);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &was_))
            ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyNeighbours() {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
        sched_setaffinity(0, sizeof was_, &was_);
    }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t was_;
    bool pinned_ = false;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A sound clock without drift, recorded beside a busy thread: the sound's callbacks run late by
// whatever the neighbour leaves them, which is no drift, so every file still starts on its own
// sample of the tone, the correction stays at exactly 1:1 and the tone never breaks.
TEST(RecorderSoundUnderLoad, WithoutDriftEveryFileStartsOnItsSampleBesideABusyThread) {
    BusyNeighbours busy(1);
    ASSERT_TRUE(busy.pinned());
    // Eighty seconds of clock in 8-second files. The clock's speed multiplies every lateness:
    // at 40 times real time, a wake-up late by 12 us is as late as the 0.5 ms of measurement
    // noise the lock rests within. As fast as the processor, shared with the neighbour, keeps
    // up with.
    const double speed = SustainedClockSpeed(40, 176, 144);
    constexpr int kFileSeconds = 8;
    Rig rig(SmallRig(speed, kFileSeconds));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(kFileSeconds * 10 + kFileSeconds / 2.0);
    rig.recorder->StopRecording();
    const std::vector<ClosedFile> files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), 10u);
    std::vector<std::string> paths;
    std::vector<int64_t> samples;
    for (const ClosedFile& f : files) {
        paths.push_back(f.path);
        samples.push_back(int64_t(f.audioBytes / 4));
    }
    const std::vector<double> starts = chainStartOffsets(paths, samples);
    for (size_t i = 0; i < starts.size(); ++i) {
        std::printf("file %zu starts %+.2f samples from its place\n", i, starts[i]);
        EXPECT_LE(std::fabs(starts[i]), 1.0) << paths[i];
    }
    const auto& c = rig.recorder->counters();
    EXPECT_EQ(c.soundCorrectionPpm.load(), 0.0) << "a clock without drift is resampled 1:1";
    EXPECT_EQ(c.audioSamplesTrimmed, 0u);
    EXPECT_EQ(c.audioSamplesSilenced, 0u);
    // The tone never breaks, every beep on its flash.
    checkFiles(files, rig.recorder->droppedFrames() == 0, 440 * (1 - kCap), 440 * (1 + kCap));
}

}  // namespace
}  // namespace lx::test
