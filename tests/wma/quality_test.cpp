// Our encoder's sound measured: the noise-to-mask ratio (quality_measure.h), SNR and bandwidth
// of the decoded sound on the test tone, speech-like and music-like material, per quality and
// against FFmpeg's wmav2 at the same bytes per second; and what silence costs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "tests/wma/quality_measure.h"
#include "tests/wma/wma_decoder.h"

namespace lx::wma::test {
namespace {

uint32_t Seed() {
    const char* env = std::getenv("LX_TEST_SEED");
    const uint32_t seed = env ? uint32_t(std::strtoul(env, nullptr, 10)) : 20270105u;
    std::printf("seed %u (LX_TEST_SEED)\n", seed);
    return seed;
}

// Both channels' scores, the worse NMR and SNR of the two.
QualityScore Score(const std::vector<std::vector<float>>& source, const RoundTrip& r) {
    QualityScore worst{-1e9, 1e9, 1e9};
    for (size_t c = 0; c < source.size(); ++c) {
        const QualityScore s = MeasureQuality(source[c], r.decoded[c]);
        worst.noiseToMaskDb = std::max(worst.noiseToMaskDb, s.noiseToMaskDb);
        worst.snrDb = std::min(worst.snrDb, s.snrDb);
        worst.bandwidthHz = std::min(worst.bandwidthHz, s.bandwidthHz);
    }
    return worst;
}

void Print(const char* what, const RoundTrip& r, const QualityScore& s) {
    std::printf("%-28s %6.1f kbit/s  NMR %6.2f dB  SNR %5.1f dB  bandwidth %5.0f Hz\n", what,
                r.bytesPerSecond * 8 / 1000, s.noiseToMaskDb, s.snrDb, s.bandwidthHz);
}

class WmaQuality : public ::testing::TestWithParam<Material> {};

// Quality 90 scores better than 75, and 75 better than 50; and at the bytes per second ours
// takes at 75, FFmpeg's fixed-rate encoder scores worse.
TEST_P(WmaQuality, OrderedByQualityAndAheadOfFfmpegAtTheSameRate) {
    const Material m = GetParam();
    const auto source = MakeMaterial(m, 8.0, Seed());
    std::map<int, QualityScore> scores;
    std::map<int, RoundTrip> trips;
    for (int q : {50, 75, 90}) {
        trips[q] = OursRoundTrip(source, q);
        EXPECT_EQ(trips[q].warnings, 0);
        scores[q] = Score(source, trips[q]);
        Print((MaterialName(m) + " ours q" + std::to_string(q)).c_str(), trips[q], scores[q]);
    }
    EXPECT_LT(scores[90].noiseToMaskDb, scores[75].noiseToMaskDb);
    EXPECT_LT(scores[75].noiseToMaskDb, scores[50].noiseToMaskDb);
    for (int q : {50, 75, 90}) {
        // FFmpeg's at our rate, or at its lowest above it when it refuses ours (a tone takes
        // ours less than FFmpeg's encoder will go down to).
        RoundTrip theirs;
        for (double bits = trips[q].bytesPerSecond * 8; theirs.decoded.empty() && bits < 4e5;
             bits *= 1.25)
            theirs = FfmpegRoundTrip(source, int64_t(bits));
        ASSERT_FALSE(theirs.decoded.empty());
        const QualityScore s = Score(source, theirs);
        Print((MaterialName(m) + " FFmpeg at ours q" + std::to_string(q)).c_str(), theirs, s);
        EXPECT_LE(trips[q].bytesPerSecond, theirs.bytesPerSecond * 1.05)
            << "more bytes than FFmpeg";
        EXPECT_LT(scores[q].noiseToMaskDb, s.noiseToMaskDb) << "quality " << q;
    }
}

INSTANTIATE_TEST_SUITE_P(Materials, WmaQuality,
                         ::testing::Values(Material::Tone, Material::Speech, Material::Music),
                         [](const ::testing::TestParamInfo<Material>& info) {
                             return MaterialName(info.param);
                         });

// Silence costs next to nothing when packets may wait to fill: speech with two seconds of
// silence after every two takes at quality 50 at most half of what FFmpeg's fixed 64 kbps
// stream takes. The file writer lets a packet wait one frame at most (what a crash may lose):
// each packet of silence then covers two frames, and the stream still takes less than the
// fixed rate's.
TEST(WmaQuality, HalfSilenceTakesAtMostHalfOfSixtyFourKbps) {
    const auto source = MakeMaterial(Material::HalfSilence, 8.0, Seed());
    const RoundTrip filled = OursRoundTrip(source, 50, -1);
    const RoundTrip bounded = OursRoundTrip(source, 50, 1);
    const RoundTrip fixed = FfmpegRoundTrip(source, 64 * 1024);
    Print("HalfSilence ours q50 filled", filled, Score(source, filled));
    Print("HalfSilence ours q50 wait 1", bounded, Score(source, bounded));
    Print("HalfSilence FFmpeg 64 kbps", fixed, Score(source, fixed));
    EXPECT_LE(filled.bytesPerSecond, fixed.bytesPerSecond / 2);
    EXPECT_LT(bounded.bytesPerSecond, fixed.bytesPerSecond);
}

}  // namespace
}  // namespace lx::wma::test
