// The integer forward transform and its quantisation: the inverse gives back what went in, and
// the vector path sends exactly the levels of the plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/test_seed.h"
#include "wmv9/transform.h"

namespace lx::wmv9 {
namespace {

// Blocks that reach the transform's extremes, then random ones.
std::vector<std::vector<int16_t>> ResidualBlocks() {
    std::vector<std::vector<int16_t>> blocks;
    auto add = [&](auto value) {
        std::vector<int16_t> b(64);
        for (int i = 0; i < 64; ++i)
            b[i] = static_cast<int16_t>(value(i >> 3, i & 7));
        blocks.push_back(b);
    };
    add([](int, int) { return 255; });
    add([](int, int) { return -255; });
    add([](int, int) { return 0; });
    // Signs that follow a basis function give the largest output there.
    for (int k = 0; k < 8; ++k) {
        static constexpr int kSigns[8][8] = {
            {1, 1, 1, 1, 1, 1, 1, 1},     {1, 1, 1, 1, -1, -1, -1, -1}, {1, 1, -1, -1, -1, -1, 1, 1},
            {1, -1, -1, -1, 1, 1, 1, -1}, {1, -1, -1, 1, 1, -1, -1, 1}, {1, -1, 1, 1, -1, -1, 1, -1},
            {1, -1, 1, -1, -1, 1, -1, 1}, {1, -1, 1, -1, 1, -1, 1, -1}};
        add([k](int y, int x) { return 255 * kSigns[k][x] * kSigns[(k + 3) & 7][y]; });
    }
    LX_TEST_SEED(seed, 21);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(-255, 255), small(-6, 6);
    for (int n = 0; n < 400; ++n)
        add([&](int, int) { return n % 2 ? any(rng) : small(rng); });
    return blocks;
}

TEST(Wmv9Transform, InverseGivesBackTheSamplesAtTheFinestStep) {
    // Levels at step 1 with rounding to the nearest are the inverse's coefficients: the inverse
    // of them is the block again, to within its own rounding.
    BlockQuantiser q;
    MakeBlockQuantiser(1, 0.5f, 4095, 0, 0, 0, &q);
    int worst = 0;
    for (const std::vector<int16_t>& block : ResidualBlocks()) {
        int16_t levels[64];
        portable::TransformQuantise(block.data(), 8, q, levels);
        InverseTransform8x8(levels);
        for (int i = 0; i < 64; ++i)
            worst = std::max(worst, std::abs(levels[i] - block[i]));
    }
    EXPECT_LE(worst, 1);
}

TEST(Wmv9Transform, LevelsAreTheCoefficientsOverTheStep) {
    // At a coarse step every level is the nearest of coefficient / step, within the small
    // difference the single-precision scale makes, and the limit holds.
    struct Case {
        int step;
        float bias;
        int limit;
    };
    const Case cases[] = {{2, 0.5f, 2047}, {17, 0.5f, 2047}, {62, 0.0625f, 255}, {4, 0.5f, 3}};
    const std::vector<std::vector<int16_t>> blocks = ResidualBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + ", limit " + std::to_string(c.limit));
        BlockQuantiser q;
        MakeBlockQuantiser(c.step, c.bias, c.limit, 0, 0, 0, &q);
        for (const std::vector<int16_t>& block : blocks) {
            int32_t y[64];
            ForwardTransform8x8(block.data(), 8, y);
            int16_t levels[64];
            const bool any = TransformQuantise(block.data(), 8, q, levels);
            bool nonzero = false;
            for (int i = 0; i < 64; ++i) {
                const double exact = std::abs(CoefficientOf(i, y[i])) / c.step + c.bias;
                const int expected = std::min(static_cast<int>(exact), c.limit);
                const bool onEdge = std::abs(exact - std::round(exact)) < 1e-4;
                if (!onEdge) {
                    ASSERT_EQ(std::abs(levels[i]), expected) << "position " << i;
                }
                if (levels[i] != 0) {
                    ASSERT_EQ(levels[i] < 0, y[i] < 0) << "position " << i;
                }
                nonzero = nonzero || levels[i] != 0;
            }
            EXPECT_EQ(any, nonzero);
        }
    }
}

TEST(Wmv9Transform, VectorPathSendsThePlainPathsLevels) {
    if (!TransformHasSimd())
        GTEST_SKIP() << "this build has no vector path";
    // Residuals and pixels, at steps from the finest to the coarsest, with the intra picture's
    // own DC step and a limit that clips.
    struct Case {
        int acStep, acLimit, dcStep, dcLimit;
        float bias;
    };
    const Case cases[] = {{2, 2047, 2, 1023, 0.5f},
                          {3, 2047, 0, 0, 0.0625f},
                          {16, 2047, 8, 255, 0.25f},
                          {63, 255, 21, 255, 0.0625f},
                          {5, 7, 0, 0, 0.5f}};
    const std::vector<std::vector<int16_t>> blocks = ResidualBlocks();
    LX_TEST_SEED(seed, 9);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pixel(0, 255);
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.acStep));
        BlockQuantiser q;
        MakeBlockQuantiser(c.acStep, c.bias, c.acLimit, c.dcStep, 0.5f, c.dcLimit, &q);
        for (size_t n = 0; n < blocks.size(); ++n) {
            // A residual, `stride` values a row inside a wider picture.
            std::vector<int16_t> wide(8 * 24, 7);
            for (int i = 0; i < 64; ++i)
                wide[(i >> 3) * 24 + 4 + (i & 7)] = blocks[n][i];
            std::vector<uint8_t> pixels(8 * 40);
            for (uint8_t& p : pixels)
                p = static_cast<uint8_t>(n < 3 ? 255 * (n & 1) : pixel(rng));
            // The path this processor takes (AVX2 where it has it), and SSE2 alone.
            for (const bool sse2Only : {false, true}) {
                SCOPED_TRACE(sse2Only ? "SSE2" : "default path");
                int16_t plain[64], vector[64];
                const bool plainAny = portable::TransformQuantise(wide.data() + 4, 24, q, plain);
                const bool vectorAny = sse2Only
                                           ? sse2::TransformQuantise(wide.data() + 4, 24, q, vector)
                                           : TransformQuantise(wide.data() + 4, 24, q, vector);
                ASSERT_EQ(plainAny, vectorAny) << "residual block " << n;
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ(plain[i], vector[i]) << "residual block " << n << ", position " << i;

                const bool plainPixels =
                    portable::TransformQuantise(pixels.data() + 3, 40, q, plain);
                const bool vectorPixels =
                    sse2Only ? sse2::TransformQuantise(pixels.data() + 3, 40, q, vector)
                             : TransformQuantise(pixels.data() + 3, 40, q, vector);
                ASSERT_EQ(plainPixels, vectorPixels) << "pixel block " << n;
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ(plain[i], vector[i]) << "pixel block " << n << ", position " << i;
            }
        }
    }
}

TEST(Wmv9Transform, DcOnlyInverseIsTheWholeInverse) {
    // Every DC coefficient there is: the value the shortcut gives is every sample of the whole
    // inverse, on the plain path and the vector one.
    for (int dc = -32768; dc <= 32767; ++dc) {
        const int16_t value = InverseTransformDc(static_cast<int16_t>(dc));
        for (const bool plain : {true, false}) {
            int16_t block[64] = {};
            block[0] = static_cast<int16_t>(dc);
            if (plain)
                portable::InverseTransform8x8(block);
            else
                InverseTransform8x8(block);
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(block[i], value)
                    << "DC " << dc << ", sample " << i << (plain ? " (plain)" : " (vector)");
        }
    }
}

TEST(Wmv9Transform, VectorInverseIsThePlainInverse) {
    if (!TransformHasSimd())
        GTEST_SKIP() << "this build has no vector path";
    // Dequantised levels from small to the largest a picture sends (2047 at step 15), some so
    // large that the 16-bit rows wrap, as the decoder's do.
    LX_TEST_SEED(seed, 11);
    std::mt19937 rng(seed);
    for (const int most : {3, 60, 900, 30705, 32767}) {
        std::uniform_int_distribution<int> value(-most, most), sparse(0, 5);
        for (int n = 0; n < 300; ++n) {
            int16_t plain[64], vector[64];
            for (int i = 0; i < 64; ++i)
                plain[i] = static_cast<int16_t>(sparse(rng) == 0 || i == 0 ? value(rng) : 0);
            std::memcpy(vector, plain, sizeof plain);
            portable::InverseTransform8x8(plain);
            InverseTransform8x8(vector);
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(plain[i], vector[i]) << "within " << most << ", block " << n
                                               << ", sample " << i;
        }
    }
}

}  // namespace
}  // namespace lx::wmv9
