// The picture layer's writers on their own, driven with levels made here rather than by the
// encoder's analysis: libavcodec's wmv3 decoder must give back exactly the picture those levels
// describe, worked out here from the levels alone (dequantised, inverse transformed, added to
// the reference), with nothing on FFmpeg's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "tests/test_seed.h"
#include "tests/wmv9/wmv3_decoder.h"
#include "wmv9/coefficient_coding.h"
#include "wmv9/encoder.h"
#include "wmv9/intra_picture.h"
#include "wmv9/motion_vector_coding.h"
#include "wmv9/predicted_picture.h"
#include "wmv9/tables.h"
#include "wmv9/transform.h"

namespace lx::wmv9::test {
namespace {

constexpr int kWidth = 176;  // 11 x 9 macroblocks: odd counts in both directions
constexpr int kHeight = 144;
constexpr int kMbw = kWidth / 16;
constexpr int kMbh = kHeight / 16;
constexpr int kBlocks = 6;

// Where block k of a macroblock lies: plane, x and y in that plane's samples.
struct Place {
    int plane, x, y;
};
Place PlaceOf(int mbX, int mbY, int k) {
    if (k < 4)
        return {0, mbX * 16 + (k & 1) * 8, mbY * 16 + (k >> 1) * 8};
    return {k - 3, mbX * 8, mbY * 8};
}

// The residual the levels of one block describe at `dcStep` (the DC's) and `acStep`.
void Dequantise(const int16_t* levels, int dcStep, int acStep, int16_t block[64]) {
    block[0] = static_cast<int16_t>(levels[0] * dcStep);
    for (int i = 1; i < 64; ++i)
        block[i] = static_cast<int16_t>(levels[i] * acStep);
    InverseTransform8x8(block);
}

uint8_t Clamp(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Writes `block` into the picture at `at`, or adds it to what is there.
void PutBlock(MacroblockPicture& pic, const Place& at, const int16_t block[64], bool add) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t& v = pic.Row(at.plane, at.y + y)[at.x + x];
            v = Clamp((add ? v : 0) + block[y * 8 + x]);
        }
}

EncoderSettings Settings() {
    EncoderSettings s;
    s.width = kWidth;
    s.height = kHeight;
    return s;
}

// How the levels of a block are drawn.
enum class Levels {
    DcOnly,      // a DC level and nothing else
    SmallDense,  // -2..2 in every position
    Sparse,      // a few levels of -6..6 among zeros
    Escapes,     // a few large levels, beyond the tables' runs and levels
    AcRepeated,  // the first row and column as the block on the left has them
};

std::string LevelsName(Levels l) {
    switch (l) {
        case Levels::DcOnly:
            return "DcOnly";
        case Levels::SmallDense:
            return "SmallDense";
        case Levels::Sparse:
            return "Sparse";
        case Levels::Escapes:
            return "Escapes";
        case Levels::AcRepeated:
            return "AcRepeated";
    }
    return "?";
}

struct SyntaxCase {
    Levels levels;
    int quantiser;  // PQINDEX
    bool halfStep;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) {
    *os << LevelsName(c.levels) << "_Pq" << c.quantiser << (c.halfStep ? "Half" : "");
}

std::string CaseName(const ::testing::TestParamInfo<SyntaxCase>& info) {
    std::ostringstream name;
    PrintTo(info.param, &name);
    return name.str();
}

// Fills one block's 64 levels (row * 8 + column). `left` is the block before it, or null.
void DrawBlock(Levels kind, int pq, std::mt19937& random, const int16_t* left, int16_t* l) {
    std::fill(l, l + 64, int16_t{0});
    auto draw = [&](int lo, int hi) {
        return static_cast<int16_t>(lo + static_cast<int>(random() % unsigned(hi - lo + 1)));
    };
    // AC levels as large as the escape forms carry, and small enough that the dequantised
    // block stays within the transform's range.
    const int largest = std::min(MaxEscapeLevel(pq), 1400 / (2 * pq + 1));
    switch (kind) {
        case Levels::DcOnly:
            break;
        case Levels::SmallDense:
            for (int i = 1; i < 64; ++i)
                l[i] = draw(-2, 2);
            break;
        case Levels::Sparse:
            for (int n = 0; n < 4; ++n)
                l[1 + random() % 63] = draw(-6, 6);
            break;
        case Levels::Escapes:
            for (int n = 0; n < 3; ++n)
                l[1 + random() % 63] = draw(-largest, largest);
            l[63] = draw(1, 3);  // a last level after a long run
            break;
        case Levels::AcRepeated:
            for (int i = 1; i < 8; ++i) {
                l[i * 8] = left ? left[i * 8] : draw(-4, 4);
                l[i] = draw(-1, 1);
            }
            l[9] = draw(-3, 3);
            break;
    }
}

class IntraSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// Every level of an I picture made by hand: the picture decodes to those levels' samples.
TEST_P(IntraSyntax, HandMadeLevelsDecodeToTheirPicture) {
    const SyntaxCase c = GetParam();
    LX_TEST_SEED(seed, 29);
    std::mt19937 random(seed);
    const int dcStep = kDcScale[c.quantiser];
    const int acStep = 2 * c.quantiser + (c.halfStep && c.quantiser < 9 ? 1 : 0);
    std::vector<int16_t> levels(static_cast<size_t>(kMbw) * kMbh * kBlocks * 64);
    MacroblockPicture expected;
    expected.Allocate(kMbw, kMbh);
    for (int mbY = 0; mbY < kMbh; ++mbY)
        for (int mbX = 0; mbX < kMbw; ++mbX)
            for (int k = 0; k < kBlocks; ++k) {
                const size_t b = (static_cast<size_t>(mbY) * kMbw + mbX) * kBlocks + k;
                int16_t* l = &levels[b * 64];
                // Left neighbour in the same plane: the block before in the macroblock, or the
                // macroblock on the left's.
                const int16_t* left = nullptr;
                if (k == 1 || k == 3)
                    left = l - 64;
                else if (mbX > 0)
                    left = l - kBlocks * 64 + (k < 4 ? 64 : 0);
                DrawBlock(c.levels, c.quantiser, random, left, l);
                // The DC: a mosaic from dark to bright, with jumps that need the escape form.
                const int mean = (mbX * 37 + mbY * 91 + k * 53) % 256;
                l[0] = static_cast<int16_t>(std::lround(mean * 8.0 / dcStep));
                int16_t block[64];
                Dequantise(l, dcStep, acStep, block);
                PutBlock(expected, PlaceOf(mbX, mbY, k), block, false);
            }
    IntraPictureParams params;
    params.quantiser = c.quantiser;
    params.halfStep = c.halfStep;
    params.frameCount = 1;
    IntraPictureInfo info;
    IntraPictureWork work;
    const std::vector<uint8_t> frame = WriteIntraPicture(levels, kMbw, kMbh, params, &info, work);
    Decoders decoders(kWidth, kHeight, SequenceHeader(Settings()));
    ASSERT_TRUE(decoders.fast.Opened() && decoders.exact.Opened());
    TakeDecoderWarnings();
    EXPECT_EQ(decoders.Check(frame, expected, kWidth, kHeight), "");
    EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
    if (c.levels == Levels::AcRepeated) {
        EXPECT_GT(info.acPredictedMacroblocks, 0) << "the case is meant to take AC prediction";
    }
    if (c.levels == Levels::Escapes) {
        EXPECT_GT(info.forms.count[3], 0) << "the case is meant to need the third escape";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntraSyntax,
    ::testing::Values(SyntaxCase{Levels::DcOnly, 4, false}, SyntaxCase{Levels::DcOnly, 1, false},
                      SyntaxCase{Levels::SmallDense, 8, true}, SyntaxCase{Levels::Sparse, 9, false},
                      SyntaxCase{Levels::Escapes, 2, false}, SyntaxCase{Levels::Escapes, 31, false},
                      SyntaxCase{Levels::AcRepeated, 5, false}),
    CaseName);

class PredictedSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// A P picture made by hand over a flat I picture, so that whatever vector a macroblock takes
// predicts the same samples: macroblocks skipped, others with drawn vectors (near, far, outside
// the picture) and coded blocks of the drawn levels, the hybrid bits chosen at random where the
// prediction asks for one. The decoder gives the reference where nothing is sent and the
// reference plus the levels' residual where they are.
TEST_P(PredictedSyntax, HandMadeMacroblocksDecodeToTheirPicture) {
    const SyntaxCase c = GetParam();
    LX_TEST_SEED(seed, 30);
    std::mt19937 random(seed);
    IntraPictureParams intra;
    intra.quantiser = 4;
    std::vector<int16_t> intraLevels(static_cast<size_t>(kMbw) * kMbh * kBlocks * 64, 0);
    for (size_t b = 0; b < intraLevels.size(); b += 64)
        intraLevels[b] = static_cast<int16_t>(std::lround(120 * 8.0 / kDcScale[intra.quantiser]));
    MacroblockPicture reference;
    reference.Allocate(kMbw, kMbh);
    {
        int16_t block[64];
        Dequantise(intraLevels.data(), kDcScale[intra.quantiser], 2 * intra.quantiser, block);
        for (int p = 0; p < 3; ++p)
            std::fill(reference.plane[p].begin(), reference.plane[p].end(), Clamp(block[0]));
    }
    IntraPictureWork intraWork;
    Decoders decoders(kWidth, kHeight, SequenceHeader(Settings()));
    ASSERT_TRUE(decoders.fast.Opened() && decoders.exact.Opened());
    TakeDecoderWarnings();
    ASSERT_EQ(decoders.Check(WriteIntraPicture(intraLevels, kMbw, kMbh, intra, nullptr, intraWork),
                             reference, kWidth, kHeight),
              "");

    const int acStep = 2 * c.quantiser + (c.halfStep && c.quantiser < 9 ? 1 : 0);
    PredictedMacroblocks m;
    m.Reset(kMbw, kMbh);
    VectorField field;
    field.Reset(kMbw, kMbh);
    MacroblockPicture expected = reference;
    int skipped = 0, hybrid = 0;
    auto drawVector = [&]() {
        // Half samples (even quarter-sample values): mostly near, some across the range.
        const bool far = random() % 4 == 0;
        const int rx = far ? kRangeX : 24, ry = far ? kRangeY : 12;
        return MotionVector{static_cast<int>(random() % unsigned(rx)) * 2 - rx,
                            static_cast<int>(random() % unsigned(ry)) * 2 - ry};
    };
    for (int mbY = 0; mbY < kMbh; ++mbY)
        for (int mbX = 0; mbX < kMbw; ++mbX) {
            const size_t mb = static_cast<size_t>(mbY) * kMbw + mbX;
            const VectorPrediction vp = PredictVector(field, mbX, mbY);
            const bool above = vp.hybrid && random() % 2 == 0;
            m.hybrid[mb] = vp.hybrid ? 1 : 0;
            m.hybridAbove[mb] = above ? 1 : 0;
            hybrid += vp.hybrid ? 1 : 0;
            // Runs of skipped macroblocks and single ones, so that the skip plane is neither
            // empty nor full.
            if ((mbX + 2 * mbY) % 5 == 0 || (mbY == 3 && mbX > 2)) {
                m.skipped[mb] = 1;
                field.At(mbX, mbY) = vp.Choice(above);
                ++skipped;
                continue;
            }
            const MotionVector mv = random() % 3 == 0 ? vp.Choice(above) : drawVector();
            field.At(mbX, mbY) = mv;
            m.differential[mb] = DifferentialOf(vp.Choice(above), mv);
            int16_t previous[64] = {};
            for (int k = 0; k < kBlocks; ++k) {
                // Every coded macroblock has a block with levels; some blocks are left out.
                if (k != static_cast<int>(mb % kBlocks) && random() % 3 == 0)
                    continue;
                int16_t l[64];
                DrawBlock(c.levels, c.quantiser, random, previous, l);
                l[0] = static_cast<int16_t>(static_cast<int>(random() % 9) - 4);
                l[1 + (k + mb) % 63] = l[1 + (k + mb) % 63] ? l[1 + (k + mb) % 63] : 1;
                std::copy(l, l + 64, previous);
                m.AddBlock(static_cast<int>(mb), k, l);
                int16_t residual[64];
                Dequantise(l, acStep, acStep, residual);
                PutBlock(expected, PlaceOf(mbX, mbY, k), residual, true);
            }
        }
    PredictedPictureParams params;
    params.quantiser = c.quantiser;
    params.halfStep = c.halfStep;
    params.frameCount = 2;
    PredictedPictureInfo info;
    const std::vector<uint8_t> frame = WritePredictedPicture(m, params, info);
    EXPECT_EQ(decoders.Check(frame, expected, kWidth, kHeight), "");
    EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
    EXPECT_EQ(info.skipped, skipped);
    EXPECT_EQ(info.withCoefficients, kMbw * kMbh - skipped);
    EXPECT_EQ(info.hybridBits, hybrid);
    if (c.levels == Levels::Escapes) {
        EXPECT_GT(info.forms.count[3], 0) << "the case is meant to need the third escape";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PredictedSyntax,
                         ::testing::Values(SyntaxCase{Levels::Sparse, 3, true},
                                           SyntaxCase{Levels::SmallDense, 8, false},
                                           SyntaxCase{Levels::Sparse, 9, false},
                                           SyntaxCase{Levels::SmallDense, 13, false},
                                           SyntaxCase{Levels::Escapes, 2, false},
                                           SyntaxCase{Levels::Escapes, 31, false}),
                         CaseName);

}  // namespace
}  // namespace lx::wmv9::test
