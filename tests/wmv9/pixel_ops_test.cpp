// The vector paths of the motion search's and compensation's sample loops give exactly what
// the plain ones give, on every interpolation phase and both roundings.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/test_seed.h"
#include "wmv9/motion_compensation.h"
#include "wmv9/pixel_ops.h"

namespace lx::wmv9 {
namespace {

// A 40 x 40 area of samples; the blocks start inside it at odd offsets and strides.
struct Area {
    static constexpr int kStride = 40;
    std::vector<uint8_t> s = std::vector<uint8_t>(kStride * kStride);
    // Nothing checks the bounds, so a caller must leave room for its whole block. Interpolating 16
    // samples also needs the one after them: a start of 23 is the last that fits, as 23 + 17 is
    // 40.
    const uint8_t* At(int x, int y) const { return s.data() + y * kStride + x; }
};

std::vector<Area> Areas() {
    std::vector<Area> areas;
    LX_TEST_SEED(seed, 5);
    std::mt19937 rng(seed);
    // Random, saturated, and dark areas: zeros beside odd samples are what the fast decoders'
    // rounding trips on.
    std::uniform_int_distribution<int> any(0, 255), dark(0, 3), ends(0, 1);
    for (int n = 0; n < 60; ++n) {
        Area a;
        // The remainder of n by 3 picks the kind, 20 areas of each: any value, 0 to 3, or only 0
        // and 255.
        for (uint8_t& v : a.s)
            v = static_cast<uint8_t>(n % 3 == 0 ? any(rng) : n % 3 == 1 ? dark(rng) : 255 * ends(rng));
        areas.push_back(a);
    }
    Area flat;
    std::memset(flat.s.data(), 2, flat.s.size());  // no zero anywhere: nothing differs
    areas.push_back(flat);
    return areas;
}

TEST(Wmv9PixelOps, VectorPathsGiveThePlainPathsSamples) {
    if (!PixelOpsHaveSimd())
        GTEST_SKIP() << "this build has no vector path";
    // Count the answers of FastAveragingDiffers, two for each area. Were they all the same, a
    // vector path that returned a constant would pass unnoticed.
    int differing = 0, agreeing = 0;
    const std::vector<Area> areas = Areas();
    for (size_t n = 0; n < areas.size(); ++n) {
        const Area& a = areas[n];
        // The start moves through x 3 to 7 and y 1 to 7. As 5 and 7 share no factor, all 35
        // combinations come up within 35 areas, which varies the alignment the vector loads meet.
        const uint8_t* p = a.At(3 + n % 5, 1 + n % 7);
        const uint8_t* q = a.At(11, 13);
        SCOPED_TRACE("area " + std::to_string(n));
        ASSERT_EQ(Sad16x16(p, Area::kStride, q, Area::kStride),
                  portable::Sad16x16(p, Area::kStride, q, Area::kStride));
        ASSERT_EQ(Deviation16x16(p, Area::kStride), portable::Deviation16x16(p, Area::kStride));
        {
            // The last candidate is p itself, the perfect match; the others shift with n or stay
            // at q. Each sum is checked on its own, so results stored in the wrong order would be
            // caught.
            const uint8_t* const four[4] = {q, a.At(n % 9, 2), a.At(20, n % 11), p};
            int plain[4], vector[4];
            portable::Sad16x16x4(p, Area::kStride, four, Area::kStride, plain);
            Sad16x16x4(p, Area::kStride, four, Area::kStride, vector);
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(vector[k], plain[k]) << "sum " << k << " of four";
        }
        {
            int16_t plain[64], vector[64];
            int plainSad = 0, plainSquares = 0, sad = 0, squares = 0;
            portable::Residual8x8(p, Area::kStride, q, Area::kStride, plain, &plainSad,
                                  &plainSquares);
            Residual8x8(p, Area::kStride, q, Area::kStride, vector, &sad, &squares);
            ASSERT_EQ(0, std::memcmp(plain, vector, sizeof plain)) << "residual";
            ASSERT_EQ(sad, plainSad);
            ASSERT_EQ(squares, plainSquares);
            // Residuals as the inverse transform leaves them, out to the 16-bit limits, where
            // the sum overflows 16 bits unless it saturates.
            int16_t r[64];
            // Column 0 alternates by row between -32768 and 32767, and column 1 stays just below
            // the upper limit, from 32766 down to 32710. The rest are the real residuals times 1,
            // 41, 81 or 121; even 255 * 121 = 30855 still fits 16 bits, so the cast does not wrap.
            for (int i = 0; i < 64; ++i)
                r[i] = static_cast<int16_t>(i % 8 == 0   ? (i & 8 ? 32767 : -32768)
                                            : i % 8 == 1 ? 32767 - (i % 300)
                                                         : plain[i] * (1 + int(n % 4) * 40));
            uint8_t added[64], addedPlain[64];
            portable::AddResidual8x8(q, Area::kStride, r, addedPlain, 8);
            AddResidual8x8(q, Area::kStride, r, added, 8);
            ASSERT_EQ(0, std::memcmp(added, addedPlain, sizeof added)) << "residual added";
        }
        for (const bool noRounding : {false, true}) {
            for (int phase = 0; phase < 4; ++phase) {
                // The low bit of phase is the horizontal half step and the high bit the vertical
                // one: phase 2 is fx 0, fy 1.
                const int fx = phase & 1, fy = phase >> 1;
                uint8_t plain[256], vector[256];
                portable::InterpolateLuma16(p, Area::kStride, fx, fy, noRounding, plain);
                InterpolateLuma16(p, Area::kStride, fx, fy, noRounding, vector);
                ASSERT_EQ(0, std::memcmp(plain, vector, sizeof plain))
                    << "luma phase " << fx << "," << fy << " rounding down " << noRounding;
            }
            // Only even eighths are tried, 0 to 6 each way: 16 phases under each rounding.
            for (int fx = 0; fx < 8; fx += 2)
                for (int fy = 0; fy < 8; fy += 2) {
                    uint8_t plain[64], vector[64];
                    portable::InterpolateChroma8(p, Area::kStride, fx, fy, noRounding, plain);
                    InterpolateChroma8(p, Area::kStride, fx, fy, noRounding, vector);
                    ASSERT_EQ(0, std::memcmp(plain, vector, sizeof plain))
                        << "chroma eighths " << fx << "," << fy << " rounding down "
                        << noRounding;
                }
        }
        for (const bool noRounding : {false, true}) {
            // A row of 37 (one 32-sample vector, or two of 16, and a tail) from an odd place:
            // the path this processor takes, and SSE2 alone.
            uint8_t plain[3][37], vector[3][37], narrow[3][37];
            // Two adjacent rows go in and three rows come out. Starting at column 1, the 37
            // samples and the one to their right end at column 38, still inside the 40-sample
            // line.
            portable::InterpolateRow(a.At(1, n % 3), a.At(1, n % 3 + 1), 37, noRounding, plain[0],
                                     plain[1], plain[2]);
            InterpolateRow(a.At(1, n % 3), a.At(1, n % 3 + 1), 37, noRounding, vector[0],
                           vector[1], vector[2]);
            sse2::InterpolateRow(a.At(1, n % 3), a.At(1, n % 3 + 1), 37, noRounding, narrow[0],
                                 narrow[1], narrow[2]);
            // sizeof plain is the whole two-dimensional array, 3 * 37 = 111 bytes, so one
            // comparison covers all three output rows.
            ASSERT_EQ(0, std::memcmp(plain, vector, sizeof plain))
                << "row interpolation, rounding down " << noRounding;
            ASSERT_EQ(0, std::memcmp(plain, narrow, sizeof plain))
                << "row interpolation (SSE2), rounding down " << noRounding;
        }
        for (const bool horizontal : {false, true}) {
            const bool plain = portable::FastAveragingDiffers(p, Area::kStride, horizontal);
            ASSERT_EQ(FastAveragingDiffers(p, Area::kStride, horizontal), plain)
                << (horizontal ? "horizontal" : "vertical");
            (plain ? differing : agreeing) += 1;
        }
    }
    // Both answers were put to the test.
    EXPECT_GT(differing, 0);
    EXPECT_GT(agreeing, 0);
}

// The prediction is made twice for each vector, once straight from the reference picture and once
// from planes interpolated beforehand, and the two must be identical. The same goes for the check
// on whether fast decoders agree.
TEST(Wmv9PixelOps, HalfSamplePlanesPredictWhatTheReferencePredicts) {
    // Every vector of a small picture, out past each edge to where a decoder clips it: the
    // planes' prediction and check are the fetched reference's.
    MacroblockPicture ref;
    ref.Allocate(3, 2);
    LX_TEST_SEED(seed, 3);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 255), dark(0, 2);
    // Runs of three dark samples alternate with four arbitrary ones. The period of 7 does not
    // divide 16, so along a line the runs fall on different columns of successive macroblocks.
    for (int p = 0; p < 3; ++p)
        for (size_t i = 0; i < ref.plane[p].size(); ++i)
            ref.plane[p][i] = static_cast<uint8_t>(i % 7 < 3 ? dark(rng) : any(rng));
    int disagreeing = 0;
    for (const bool noRounding : {false, true}) {
        ReferencePlanes planes;
        // The rounding is fixed when the planes are built: the overloads below that take planes
        // have no rounding argument. Planes built for one rounding therefore cannot serve the
        // other, and each pass builds its own.
        BuildReferencePlanes(ref, noRounding, planes);
        // Only even components are tried, 101 each way, so 10,201 vectors for each of the 6
        // macroblocks under each rounding. At 100 in either direction they reach well beyond this
        // small picture.
        for (int mbY = 0; mbY < ref.mbHeight; ++mbY)
            for (int mbX = 0; mbX < ref.mbWidth; ++mbX)
                for (int y = -100; y <= 100; y += 2)
                    for (int x = -100; x <= 100; x += 2) {
                        const MotionVector mv{x, y};
                        MacroblockPrediction fetched, fromPlanes;
                        PredictMacroblock(ref, mbX, mbY, mv, noRounding, fetched);
                        PredictMacroblock(planes, ref, mbX, mbY, mv, fromPlanes);
                        // The structs are compared as raw bytes, so both overloads must fill all
                        // of MacroblockPrediction. A member that one of them left unset would fail
                        // here even with equal samples.
                        ASSERT_EQ(0, std::memcmp(&fetched, &fromPlanes, sizeof fetched))
                            << "macroblock " << mbX << "," << mbY << " vector " << x << "," << y
                            << " rounding down " << noRounding;
                        // The answer from the reference itself is the expected one; the planes'
                        // overload has to reach it from its interpolated samples.
                        const bool agree = FastDecodersAgree(ref, mbX, mbY, mv, noRounding);
                        ASSERT_EQ(FastDecodersAgree(planes, mbX, mbY, mv), agree)
                            << "macroblock " << mbX << "," << mbY << " vector " << x << "," << y;
                        disagreeing += agree ? 0 : 1;
                    }
    }
    // Without at least one vector on which the fast decoders disagree, the comparison of the two
    // checks would have seen only one answer.
    EXPECT_GT(disagreeing, 0);
}

}  // namespace
}  // namespace lx::wmv9
