// The V4L2 translations: standards, pixel formats, descriptions, sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "capture/v4l2/v4l2_map.h"
#include "media/records.h"

namespace lx {
namespace {

TEST(V4l2Map, StandardCodes) {
    struct Case {
        v4l2_std_id id;
        uint32_t code;
    } cases[] = {
        {0xff, 3},  // vivid after boot: every PAL B/G/D/H/I variant
        {V4L2_STD_PAL, 3},
        {V4L2_STD_PAL_B, 3},
        {V4L2_STD_PAL_I, 3},
        {V4L2_STD_PAL_DK, 3},
        {V4L2_STD_NTSC_M, 1},
        {V4L2_STD_NTSC, 1},  // what "v4l2-ctl -s ntsc" sets
        {V4L2_STD_NTSC_M_KR, 1},
        {V4L2_STD_NTSC_M_JP, 2},
        {V4L2_STD_PAL_M, 4},
        {V4L2_STD_PAL_N, 5},
        {V4L2_STD_SECAM, 6},
        {V4L2_STD_SECAM_L, 6},
        {V4L2_STD_SECAM_DK, 6},
        {V4L2_STD_PAL_Nc, 7},
        {0, 0},
        {V4L2_STD_ALL, 0},
        {V4L2_STD_PAL | V4L2_STD_NTSC_M, 0},  // undecided between 25 and 29.97 frames
        {V4L2_STD_PAL_60, 0},
        {V4L2_STD_NTSC_443, 0},
        {V4L2_STD_PAL_M | V4L2_STD_PAL_N, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(v4l2StandardCode(c.id), c.code) << std::hex << "std 0x" << c.id;
    }
    for (uint32_t code = 1; code <= 7; ++code) {
        EXPECT_EQ(v4l2StandardCode(v4l2StdForCode(code)), code) << code;
    }
    EXPECT_EQ(v4l2StdForCode(0), 0u);
    EXPECT_EQ(v4l2StdForCode(8), 0u);
}

TEST(V4l2Map, PixelFormats) {
    struct Case {
        uint32_t v4l2;
        uint32_t compression;
        uint16_t bits;
        const char* name;
    } cases[] = {
        {V4L2_PIX_FMT_YUYV, kFourccYUY2, 16, "YUY2"},
        {V4L2_PIX_FMT_UYVY, kFourccUYVY, 16, "UYVY"},
        {V4L2_PIX_FMT_BGR24, kBiRgb, 24, "RGB24"},
        {V4L2_PIX_FMT_XBGR32, kBiRgb, 32, "RGB32"},
        {V4L2_PIX_FMT_NV12, makeFourcc('N', 'V', '1', '2'), 12, "NV12"},
        {V4L2_PIX_FMT_GREY, makeFourcc('G', 'R', 'E', 'Y'), 8, "GREY"},
        {V4L2_PIX_FMT_MJPEG, makeFourcc('M', 'J', 'P', 'G'), 24, "MJPG"},
    };
    for (const Case& c : cases) {
        PixelMapping m = mapPixelFormat(c.v4l2);
        EXPECT_EQ(m.compression, c.compression) << c.name;
        EXPECT_EQ(m.bitCount, c.bits) << c.name;
        EXPECT_EQ(m.name, c.name);
    }
    EXPECT_EQ(fourccName(V4L2_PIX_FMT_Y10), "Y10");  // a trailing blank is dropped
}

TEST(V4l2Map, DescriptionAndCaps) {
    v4l2_capability cap{};
    std::strcpy(reinterpret_cast<char*>(cap.card), "vivid");
    std::strcpy(reinterpret_cast<char*>(cap.driver), "vivid");
    cap.version = (6 << 16) | (1 << 8) | 195;
    EXPECT_EQ(v4l2Description(cap, "/dev/video0"), "vivid (vivid) /dev/video0");
    EXPECT_EQ(v4l2Version(cap), "6.1.195");

    // A card name that fills its field has no NUL: it ends at the field's end.
    std::memset(cap.card, 'O', sizeof cap.card);
    std::string d = v4l2Description(cap, "/dev/video3");
    EXPECT_EQ(d, std::string(32, 'O') + " (vivid) /dev/video3");

    cap.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    EXPECT_TRUE(v4l2CanCapture(cap));
    EXPECT_TRUE(v4l2CanStream(cap));
    // With device caps, the node's own caps count, not the whole device's.
    cap.capabilities |= V4L2_CAP_DEVICE_CAPS;
    cap.device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    EXPECT_FALSE(v4l2CanCapture(cap));
    cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    EXPECT_TRUE(v4l2CanCapture(cap));
    EXPECT_FALSE(v4l2CanStream(cap));
}

TEST(V4l2Map, StandardSizesWithinARange) {
    v4l2_frmsize_stepwise any{48, 4096, 1, 32, 2160, 1};
    auto sizes = standardSizesWithin(any);
    EXPECT_EQ(sizes.size(), 9u);
    v4l2_frmsize_stepwise sd{320, 720, 16, 240, 576, 16};
    auto sd_sizes = standardSizesWithin(sd);
    // 160 and 768 lie outside; the others are whole 16-pixel steps from 320 x 240.
    std::vector<std::pair<int32_t, int32_t>> want = {
        {320, 240}, {352, 288}, {640, 480}, {720, 480}, {720, 576}};
    EXPECT_EQ(sd_sizes, want);
}

}  // namespace
}  // namespace lx
