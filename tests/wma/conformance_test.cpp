// Every packet our encoder writes, decoded by libavcodec's wmav2, gives the encoder's own
// reconstruction: what the encoder believes the listener hears is what a player plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "tests/wma/wma_decoder.h"

namespace lx::wma::test {
namespace {

// The decoder works in single precision (its transform, the exponent table, the gain); the
// encoder reconstructs in double. Their difference stays below this, on the -1..1 scale
// (a thirtieth of a 16-bit step; the largest seen is 1.8e-7).
constexpr double kBound = 1e-6;

uint32_t Seed() {
    const char* env = std::getenv("LX_TEST_SEED");
    const uint32_t seed = env ? uint32_t(std::strtoul(env, nullptr, 10)) : 20270105u;
    std::printf("seed %u (LX_TEST_SEED)\n", seed);
    return seed;
}

// The material, the quality and the most frames a packet waits for (the file writer's bound,
// and none: packets that fill).
using Case = std::tuple<Material, int, int>;

class WmaConformance : public ::testing::TestWithParam<Case> {};

TEST_P(WmaConformance, DecoderGivesTheEncodersReconstruction) {
    const auto [material, quality, maxWait] = GetParam();
    const auto signal = MakeMaterial(material, 6.0, Seed());
    Coded coded = EncodeSignal(signal, quality, true, maxWait);
    ASSERT_FALSE(coded.packets.empty());
    int64_t next = 0;
    for (const Packet& p : coded.packets) {
        ASSERT_EQ(int(p.data.size()), coded.encoder.BlockBytes());
        ASSERT_GE(p.frames, 1);
        // No frame waits longer than the bound: once a frame is coded, at most maxWait more
        // are coded before the packet that ends it.
        if (maxWait >= 0) {
            EXPECT_LE(p.frames, maxWait + 1) << "packet from frame " << p.firstFrame;
        }
        EXPECT_EQ(p.firstFrame, next);
        next = p.firstFrame + p.frames;
    }
    const Decoded decoded = DecodeWithLibavcodec(coded.encoder, coded.packets);
    EXPECT_EQ(decoded.warnings, 0) << decoded.firstWarning;
    EXPECT_EQ(decoded.packetsRefused, 0);
    // Every frame coded is given out, then the flush's last half block.
    const size_t expected =
        size_t(coded.encoder.FramesCoded() + 1) * Encoder::kFrameSamples - size_t(kDecoderSkip);
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& out = decoded.channels[size_t(c)];
        const std::vector<float>& mine = coded.encoder.Reconstruction(c);
        ASSERT_EQ(out.size(), expected);
        double worst = 0;
        size_t worstAt = 0;
        // The flush gives the last block's overlap, which the reconstruction has no frame for.
        const size_t compared = std::min(out.size(), mine.size() - size_t(kDecoderSkip));
        for (size_t i = 0; i < compared; ++i) {
            const double d = std::fabs(double(out[i]) - mine[i + size_t(kDecoderSkip)]);
            if (d > worst) {
                worst = d;
                worstAt = i;
            }
        }
        EXPECT_LE(worst, kBound) << "channel " << c << " sample " << worstAt;
        std::printf("channel %d: %zu samples, largest difference %.3g\n", c, compared, worst);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Materials, WmaConformance,
    ::testing::Combine(::testing::Values(Material::Tone, Material::Speech, Material::Music,
                                         Material::Silence, Material::HalfSilence, Material::Noise),
                       ::testing::Values(50, 75, 90), ::testing::Values(1, -1)),
    [](const ::testing::TestParamInfo<Case>& info) {
        const int wait = std::get<2>(info.param);
        return MaterialName(std::get<0>(info.param)) + "AtQuality" +
               std::to_string(std::get<1>(info.param)) +
               (wait < 0 ? std::string("PacketsFilled")
                         : "WaitingAtMost" + std::to_string(wait) + "Frame");
    });

}  // namespace
}  // namespace lx::wma::test
