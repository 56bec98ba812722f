// The analog side misbehaving while the picture goes on, on the test signal: a sound input that
// stops delivering (for a while or for good) costs no frame, files switch on time, silence of
// exactly the missing length stands in and is counted, said and listed; the sound that comes
// back lands where it belongs. A signal that goes is reported, listed and the recording goes on.
#include <gtest/gtest.h>

#include <cstdio>

#include "capture/testsignal/testsignal.h"
#include "evidence/manifest.h"
#include "evidence/verify.h"
#include "tests/recorder/manifest_lines.h"
#include "tests/recorder/rig.h"
#include "tests/recorder/sound_check.h"

namespace lx::test {
namespace {

constexpr double kSpeed = 4;
constexpr int kFileSeconds = 5;
constexpr uint64_t kRate = 44100;
constexpr uint64_t kBytesPerFrame = 7056;

struct Stall {
    const char* name;
    const char* signal;
    double stallAtSec, backAtSec;  // backAtSec < 0: for good
};

void PrintTo(const Stall& s, std::ostream* os) {
    *os << s.signal;
}

class SoundStall : public ::testing::TestWithParam<Stall> {};

TEST_P(SoundStall, CostsNoFrameAndIsFilledWithItsLengthOfSilence) {
    const Stall s = GetParam();
    constexpr double kRunSec = 17;
    Rig rig(SmallRig(kSpeed, kFileSeconds, s.signal));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(8);
    // Two seconds into the stall: said, naming the device.
    EXPECT_NE(rig.recorder->alerts().find("no sound from \"" + std::string(kTestSignalDescription) +
                                          "\" since "),
              std::string::npos)
        << rig.recorder->alerts();
    rig.runFor(kRunSec - 8);
    const bool back = s.backAtSec > 0;
    EXPECT_EQ(rig.recorder->alerts().empty(), back) << rig.recorder->alerts();
    rig.recorder->StopRecording();

    ExpectNoFramesLost(*rig.recorder, kSpeed);
    EXPECT_EQ(rig.recorder->droppedFrames(), 0);
    const auto& c = rig.recorder->counters();
    EXPECT_EQ(c.soundLosses, 1u);
    EXPECT_EQ(rig.host.count(EVT_SOUND_LOST), 1);
    EXPECT_EQ(rig.host.count(EVT_SOUND_BACK), back ? 1 : 0);
    // Exactly the stall's sound, to within one buffer (one frame time: 1764 samples).
    const double missingSec = (back ? s.backAtSec : kRunSec) - s.stallAtSec;
    EXPECT_NEAR(double(c.soundMissingSamples), missingSec * kRate, 1764.0 * (back ? 1 : 3));
    EXPECT_EQ(c.audioSamplesTrimmed, 0u);

    // Files switch on time, each ending with its frames' worth of sound.
    const std::vector<ClosedFile> files = rig.recorder->closedFiles();
    EXPECT_GE(files.size(), size_t(kRunSec / kFileSeconds));
    for (const ClosedFile& f : files) {
        EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * kBytesPerFrame) << f.path;
        if (&f != &files.back() && &f != &files.front()) {
            EXPECT_NEAR(f.videoFrames, kFileSeconds * 25, 2) << f.path;
        }
    }
    const std::vector<ManifestLine> lost = linesOf(rig.folder, "soundlost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].get("device"), kTestSignalDescription);
    const std::vector<ManifestLine> returned = linesOf(rig.folder, "soundback");
    ASSERT_EQ(returned.size(), back ? 1u : 0u);
    if (back) {
        EXPECT_EQ(uint64_t(returned[0].getInt("silence_samples")), c.soundMissingSamples.load());
    }
    int64_t listed = 0;
    for (const ManifestLine& f : linesOf(rig.folder, "file"))
        listed += f.getInt("silence_samples");
    // The files list it (the last frames' worth of it may lie past the last frame at the stop).
    EXPECT_GE(uint64_t(listed) + 2 * 1764, c.soundMissingSamples.load());

    // The file with the stall in it is quiet for the stall and no longer; the tone is unbroken
    // and every beep on its flash in the files without it: the sound came back in its place.
    double quietMs = 0;
    for (const ClosedFile& f : files) {
        SCOPED_TRACE(f.path);
        SoundCheck k = checkSound(f.path);
        ASSERT_TRUE(k.opened);
        quietMs = std::max(quietMs, k.longestQuietMs);
        const double start = double(f.number) * kFileSeconds, end = start + kFileSeconds;
        const bool clean = s.stallAtSec >= end + 0.5 || (back && s.backAtSec <= start - 0.5);
        std::printf("%s: quiet %.0f ms, worst %.2f ms, phase step %.3f ms%s\n", f.path.c_str(),
                    k.longestQuietMs, k.worstFlashToBeepSec * 1e3, k.worstPhaseStepMs,
                    clean ? "" : " (stall)");
        if (clean && &f != &files.back()) {
            EXPECT_EQ(k.longestQuietMs, 0);
            EXPECT_LE(k.worstFlashToBeepSec, 0.005);
            EXPECT_LE(k.worstPhaseStepMs, 0.5);
        }
    }
    // A file quiet throughout measures quiet but for its edges (0.15 s each, not measured).
    const double stallInOneFileMs = 1000 * std::min(missingSec, kFileSeconds - 0.3);
    EXPECT_NEAR(quietMs, stallInOneFileMs, 150);
}

INSTANTIATE_TEST_SUITE_P(
    Sound, SoundStall,
    ::testing::Values(Stall{"ForThreeSeconds", "audio-stall-after=6s,audio-return-after=3s", 6, 9},
                      Stall{"ForGood", "audio-stall-after=6s", 6, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A loaded machine holds the capture thread up for 0.8 s: the frames and the sound due
// meanwhile come late, in a burst, with their own capture times. Nothing was missing, so
// nothing is said or filled with silence, no frame is lost, and the tone runs on with every
// beep on its flash.
TEST(HeldUpCapture, IsNotTakenForMissingSound) {
    Rig rig(SmallRig(kSpeed, kFileSeconds, "hold-after=6s,hold-for=800ms"));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(12);
    rig.recorder->StopRecording();

    ExpectNoFramesLost(*rig.recorder, kSpeed);
    EXPECT_EQ(rig.recorder->droppedFrames(), 0);
    const auto& c = rig.recorder->counters();
    EXPECT_EQ(c.soundLosses, 0u);
    EXPECT_EQ(c.soundMissingSamples, 0u);
    EXPECT_EQ(c.audioSamplesSilenced, 0u);
    EXPECT_EQ(rig.host.count(EVT_SOUND_LOST), 0);
    EXPECT_TRUE(linesOf(rig.folder, "soundlost").empty());
    for (const ClosedFile& f : rig.recorder->closedFiles()) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * kBytesPerFrame);
        SoundCheck k = checkSound(f.path);
        ASSERT_TRUE(k.opened);
        EXPECT_EQ(k.longestQuietMs, 0);
        EXPECT_LE(k.worstFlashToBeepSec, 0.005);
        EXPECT_LE(k.worstPhaseStepMs, 0.5);
    }
}

// The card gives no pictures for a while (10 s, or over a minute) while its sound goes on: the
// last picture stands in for the lost frames as the gap goes on, so files switch on time with
// their frames' worth of sound, every lost frame is counted once, the tone runs on unbroken and
// the chain verifies.
struct PictureGap {
    const char* name;
    const char* signal;
    uint32_t lostCount, period;  // as lost=COUNT/PERIOD: the last COUNT frames of each PERIOD
    double runSec;
};

void PrintTo(const PictureGap& g, std::ostream* os) {
    *os << g.signal;
}

class PictureGaps : public ::testing::TestWithParam<PictureGap> {};

TEST_P(PictureGaps, AreFilledAsTheyGoOnAndCountedOnce) {
    const PictureGap g = GetParam();
    const double speed = SustainedClockSpeed(16, 176, 144);
    Rig rig(SmallRig(speed, kFileSeconds, g.signal));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(g.runSec);
    rig.recorder->StopRecording();

    const auto& c = rig.recorder->counters();
    EXPECT_EQ(c.framesQueueFull, 0u) << "the machine did not keep up at clock speed " << speed;
    const std::vector<ClosedFile> files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), size_t(g.runSec / kFileSeconds));
    uint64_t frames = 0;
    for (const ClosedFile& f : files) {
        SCOPED_TRACE(f.path);
        frames += f.videoFrames;
        EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * kBytesPerFrame);
        if (&f != &files.back()) {
            EXPECT_NEAR(f.videoFrames, kFileSeconds * 25, 2) << "the switch was not on time";
        }
        SoundCheck k = checkSound(f.path, false);
        ASSERT_TRUE(k.opened);
        std::printf("%s: %d frames, quiet %.0f ms, phase step %.3f ms\n", f.path.c_str(),
                    f.videoFrames, k.longestQuietMs, k.worstPhaseStepMs);
        if (&f != &files.back()) {
            EXPECT_EQ(k.longestQuietMs, 0) << "the sound went on through the gap";
            EXPECT_LE(k.worstPhaseStepMs, 0.5);
        }
    }
    // The frames of the time line the card lost, each counted once: written as repeats, and
    // the files hold what came and what stood in for the rest.
    uint64_t lost = 0;
    for (uint64_t i = 0; i < frames; ++i)
        lost += i % g.period >= g.period - g.lostCount;
    const uint64_t dropped = uint64_t(rig.recorder->droppedFrames());
    std::printf("%llu frames on the time line, %llu lost, %llu counted dropped, %llu delivered\n",
                (unsigned long long)frames, (unsigned long long)lost, (unsigned long long)dropped,
                (unsigned long long)c.framesDelivered.load());
    EXPECT_NEAR(double(dropped), double(lost), 2);
    EXPECT_EQ(c.framesRepeated.load() + c.framesNeverDelivered.load(), dropped);
    EXPECT_EQ(frames + c.framesSkipped.load(),
              c.framesDelivered.load() + c.framesRepeated.load() + c.framesDuplicated.load());
    // The pace is kept: the first second of a gap (before it is filled) may cost a copy or a
    // skip at its ends, two a gap at the most.
    EXPECT_LE(c.framesDuplicated + c.framesSkipped, 4u);
    EXPECT_EQ(c.soundLosses, 0u);
    EXPECT_EQ(c.soundMissingSamples, 0u);
    EXPECT_EQ(c.audioBuffersLost, 0u);
    EXPECT_EQ(c.audioSamplesTrimmed, 0u);
    VerifyReport r = VerifyFolder(rig.folder);
    EXPECT_TRUE(r.ok()) << (r.findings.empty() ? "" : r.findings.front());
}

INSTANTIATE_TEST_SUITE_P(Picture, PictureGaps,
                         ::testing::Values(PictureGap{"TenSeconds", "lost=250/300", 250, 300, 26},
                                           PictureGap{"OverAMinute", "lost=1550/1600", 1550, 1600,
                                                      70}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pulled cable: the card says its input has no signal. Said within a second (the first frame
// after it), listed at its start and its end, and the recording goes on through it.
TEST(SignalLoss, IsSaidListedAndRecordedThrough) {
    Rig rig(SmallRig(kSpeed, kFileSeconds, "no-signal-after=3s,signal-return-after=4s"));
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(2);
    EXPECT_TRUE(rig.recorder->signalPresent());
    EXPECT_EQ(rig.recorder->alerts(), "");
    rig.runFor(2);  // a second into the loss
    EXPECT_FALSE(rig.recorder->signalPresent());
    const std::string alert = rig.recorder->alerts();
    EXPECT_EQ(
        alert.rfind("NO SIGNAL from \"" + std::string(kTestSignalDescription) + "\" since ", 0), 0u)
        << alert;
    EXPECT_NE(alert.find("no signal"), std::string::npos) << "the card's own words: " << alert;
    rig.runFor(5);  // two seconds after it came back
    EXPECT_TRUE(rig.recorder->signalPresent());
    EXPECT_EQ(rig.recorder->alerts(), "");
    rig.recorder->StopRecording();

    EXPECT_EQ(rig.host.count(EVT_SIGNAL_LOST), 1);
    EXPECT_EQ(rig.host.count(EVT_SIGNAL_BACK), 1);
    EXPECT_EQ(rig.recorder->counters().signalLosses, 1u);
    ASSERT_EQ(linesOf(rig.folder, "signallost").size(), 1u);
    EXPECT_EQ(linesOf(rig.folder, "signallost")[0].get("device"), kTestSignalDescription);
    EXPECT_EQ(linesOf(rig.folder, "signalback").size(), 1u);
    ExpectNoFramesLost(*rig.recorder, kSpeed);
    EXPECT_GE(rig.recorder->closedFiles().size(), 2u);
    EXPECT_EQ(rig.recorder->counters().soundLosses, 0u) << "the sound went on";
}

// The source changes standard under a running recording: the card streams frames of the other
// size. A second of them ends the recording with the reason (never a file of dropped frames
// that ends normally), and the next start records the card's new format into new files.
TEST(FormatChange, EndsTheRecordingSayingWhyAndTheNextStartTakesTheNewFormat) {
    Rig rig(SmallRig(kSpeed, kFileSeconds, "std-change-after=3s"));
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_RECORDING_ABORTED));
    const std::string why = rig.recorder->failureReason();
    EXPECT_NE(why.find("it streams 176x120 (standard 1), the recording is 176x144"),
              std::string::npos)
        << why;
    rig.recorder->StopRecording();
    const std::vector<ClosedFile> before = rig.recorder->closedFiles();
    ASSERT_FALSE(before.empty());
    for (const ClosedFile& f : before) {
        EXPECT_GT(f.videoFrames, 50u) << f.path;
        EXPECT_EQ(f.audioBytes, uint64_t(f.videoFrames) * kBytesPerFrame) << f.path;
    }
    EXPECT_LE(rig.recorder->counters().framesBadSize, 26u) << "a second of them, no more";
    const std::vector<ManifestLine> lost = linesOf(rig.folder, "devicelost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].get("cause").find("format changed"), std::string::npos);

    // As a reconnect does: connect afresh, take the card's own format, start.
    ASSERT_EQ(rig.recorder->ConnectDriver(), 0);
    FormatBlock format{};
    rig.recorder->GetVideoFormat(&format);
    EXPECT_EQ(format.header.biHeight, 480);
    ASSERT_EQ(rig.recorder->SetVideoFormat(format), 0);
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(1);
    rig.recorder->StopRecording();
    const std::vector<ManifestLine> starts = linesOf(rig.folder, "start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].get("size"), "720x480");
    EXPECT_EQ(starts[1].get("fps"), "29.970");
    ASSERT_FALSE(rig.recorder->closedFiles().empty());
    EXPECT_GT(rig.recorder->closedFiles().front().videoFrames, 0u);
}

// The source changed after the format was read and before the stream began: the start is
// refused with the reason, and no file is left.
TEST(FormatChange, BetweenTheFormatReadAndTheStreamStartIsARefusalWithTheReason) {
    Rig rig(SmallRig(kSpeed, kFileSeconds, "std-change-after=1s"));
    rig.runFor(1.5);
    EXPECT_EQ(rig.start(), kStartStreamingRefused);
    const std::string why = rig.recorder->failureReason();
    EXPECT_NE(why.find("it streams 176x120 (standard 1), the recording was set up for 176x144"),
              std::string::npos)
        << why;
    EXPECT_FALSE(rig.recorder->isRecording());
    EXPECT_TRUE(rig.wmvFiles().empty());
}

}  // namespace
}  // namespace lx::test
