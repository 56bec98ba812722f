// The YUY2 to 4:2:0 conversion against libswscale's, and its row and chroma arithmetic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "tests/test_seed.h"
#include "wmoutput/yuv_convert.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace lx {
namespace {

// The scaler is an independent yardstick: both convert the same gradient, luma must match byte for
// byte, and chroma only within a tolerance. The exact chroma arithmetic is pinned by the tests
// below.
TEST(Yuy2ToI420, MatchesTheScalerOnRealisticPictures) {
    for (auto [w, h] : {std::pair{720, 576}, {176, 144}, {8, 6}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::vector<uint8_t> src(size_t(w) * h * 2);
        // x / 4 is the same for the four bytes of a pixel pair, and the next row is one higher, so
        // a chroma mean is usually of k and k + 1. Values run from 16 to 215, then wrap: a pair of
        // rows holding 215 and 16 is the one sharp step.
        for (int r = 0; r < h; ++r) {
            // Smooth content, as pictures are: gradients in both directions.
            for (int x = 0; x < w * 2; ++x)
                src[size_t(r) * w * 2 + x] = uint8_t(16 + (x / 4 + r) % 200);
        }
        const int cw = w / 2, ch = (h + 1) / 2;
        std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * ch), v(size_t(cw) * ch);
        Yuy2ToI420(src.data(), w * 2, w, h, y.data(), w, u.data(), cw, v.data(), cw);
        std::vector<uint8_t> y2(y.size()), u2(u.size()), v2(v.size());
        SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        const uint8_t* in[1] = {src.data()};
        int inStride[1] = {w * 2};
        uint8_t* out[3] = {y2.data(), u2.data(), v2.data()};
        int outStride[3] = {w, cw, cw};
        sws_scale(sws, in, inStride, 0, h, out, outStride);
        sws_freeContext(sws);
        EXPECT_EQ(y, y2) << "luma is copied";
        // One maximum over both chroma planes, so a failure reports the largest error rather than
        // the first. The bytes are promoted to int before the subtraction, so a negative
        // difference reaches abs intact.
        int worst = 0;
        for (size_t i = 0; i < u.size(); ++i) {
            worst = std::max({worst, std::abs(u[i] - u2[i]), std::abs(v[i] - v2[i])});
        }
        EXPECT_LE(worst, 2) << "chroma differs from the scaler's by at most rounding";
    }
}

// The conversion's contract written out as the plainest loop there is.
void ReferenceYuy2ToI420(const uint8_t* src, int srcStride, int width, int height, uint8_t* y,
                         int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride) {
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            y[row * yStride + x] = src[row * srcStride + 2 * x];
    // Each pass takes two source rows and writes chroma row row / 2: rows 4 and 5 give row 2.
    for (int row = 0; row < height; row += 2) {
        const uint8_t* a = src + row * srcStride;
        // An odd last row has no partner below it, and reading one would run past the source.
        // Paired with itself it keeps its value: (200 + 200 + 1) >> 1 is 200.
        const uint8_t* b = row + 1 < height ? a + srcStride : a;
        // Pair i occupies bytes 4i to 4i + 3 as Y U Y V, hence the offsets 1 and 3.
        for (int i = 0; i < width / 2; ++i) {
            u[row / 2 * uStride + i] = uint8_t((a[4 * i + 1] + b[4 * i + 1] + 1) >> 1);
            v[row / 2 * vStride + i] = uint8_t((a[4 * i + 3] + b[4 * i + 3] + 1) >> 1);
        }
    }
}

TEST(Yuy2ToI420, IsBitIdenticalToThePlainLoopForAnySizeAndStride) {
    // Noise in every byte reaches every rounding case; odd heights, widths that are not a
    // multiple of the vector width, and destination lines longer than the picture (the
    // encoder's layout: bytes past the width are left alone).
    struct Case {
        int width, height, srcPad, dstPad;
    };
    const Case cases[] = {{720, 576, 0, 48}, {720, 480, 0, 0}, {722, 7, 6, 3},
                          {34, 5, 2, 64},    {2, 1, 0, 0},     {360, 288, 4, 152}};
    LX_TEST_SEED(seed, 19);
    std::mt19937 random(seed);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int srcStride = c.width * 2 + c.srcPad, yStride = c.width + c.dstPad;
        // The same padding goes on chroma lines as on luma lines, so 722 wide with padding 3 gives
        // strides of 725 and 364.
        const int cStride = c.width / 2 + c.dstPad, ch = (c.height + 1) / 2;
        std::vector<uint8_t> src(size_t(srcStride) * c.height);
        for (uint8_t& b : src)
            b = uint8_t(random());
        // Both sets of buffers must start from the same fill, because the comparisons below cover
        // the padding too: a byte written past the width then shows up against the reference,
        // which leaves it at 0xA5.
        std::vector<uint8_t> y(size_t(yStride) * c.height, 0xA5), u(size_t(cStride) * ch, 0xA5);
        std::vector<uint8_t> v = u, y2 = y, u2 = u, v2 = u;
        Yuy2ToI420(src.data(), srcStride, c.width, c.height, y.data(), yStride, u.data(), cStride,
                   v.data(), cStride);
        ReferenceYuy2ToI420(src.data(), srcStride, c.width, c.height, y2.data(), yStride, u2.data(),
                            cStride, v2.data(), cStride);
        EXPECT_EQ(y, y2);
        EXPECT_EQ(u, u2);
        EXPECT_EQ(v, v2);
    }
}

TEST(Yuy2ToI420, ChromaIsTheRoundedMeanOfItsTwoRowsAndAnOddLastRowStandsAlone) {
    // 2 x 3 pixels: rows with U 10, 11, 200 and V 20, 22, 100.
    const uint8_t src[] = {1, 10, 2, 20, 3, 11, 4, 22, 5, 200, 6, 100};
    uint8_t y[6], u[2], v[2];
    Yuy2ToI420(src, 4, 2, 3, y, 2, u, 1, v, 1);
    EXPECT_EQ(std::vector<uint8_t>(y, y + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(u[0], 11);  // (10 + 11 + 1) / 2
    // (20 + 22 + 1) >> 1 is 21: the rounding term lifts only odd sums, as in U above, and leaves
    // an even sum's mean exact.
    EXPECT_EQ(v[0], 21);
    EXPECT_EQ(u[1], 200);
    EXPECT_EQ(v[1], 100);
}

}  // namespace
}  // namespace lx
