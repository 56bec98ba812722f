// The analog side misbehaving while the picture goes on, on the test signal: a sound input that
// stops delivering (for a while or for good) costs no frame, files switch on time, silence of
// exactly the missing length stands in and is counted, said and listed; the sound that comes
// back lands where it belongs. A signal that goes is reported, listed and the recording goes on.
#include <gtest/gtest.h>

#include <cstdio>

#include "capture/testsignal/testsignal.h"
#include "evidence/manifest.h"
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
