// The date/time stamp in recorded frames: where it is, how it is blended, and that it follows
// the clock. Read back from the files.
#include <gtest/gtest.h>

#include <cmath>

#include "stamp/overlay.h"
#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

// Frame `index` of the first file of a 3-second recording, as luma.
struct Recorded {
    std::vector<uint8_t> first, later;  // frames 10 and 60 (2 s apart)
    int width = 0, height = 0;
    int boxWidth = 0, boxHeight = 0;
};

Recorded record(bool stamp, int corner, uint8_t weight) {
    RigOptions o;
    o.clockSpeed = 1;
    o.fileSeconds = 60;
    o.stamp = stamp;
    o.corner = corner;
    o.weight = weight;
    // Windows Media Video 8: what is checked is the stamp the recorder burns in before the
    // encoder. With WMV 9, beside the rest of the suite on a loaded machine, the seconds'
    // change read back came to 1.80 against the 2.0 asked for (alone it passed).
    o.videoCodec = "Windows Media Video 8";
    Rig rig(o);
    Recorded out;
    EXPECT_EQ(rig.start(), 0);
    out.boxWidth = RecorderSeam::overlay(*rig.recorder).width;
    out.boxHeight = RecorderSeam::overlay(*rig.recorder).height;
    rig.runFor(3);
    rig.recorder->StopRecording();
    auto files = rig.recorder->closedFiles();
    EXPECT_EQ(files.size(), 1u);
    if (files.empty())
        return out;
    ReadBackOptions ro;
    ro.onVideoFrame = [&](int index, const uint8_t* luma, int stride, int w, int h) {
        if (index != 10 && index != 60)
            return;
        std::vector<uint8_t>& dst = index == 10 ? out.first : out.later;
        dst.resize(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            std::copy(luma + y * stride, luma + y * stride + w, dst.begin() + y * w);
        out.width = w;
        out.height = h;
    };
    readBack(files[0].path, ro);
    return out;
}

// Mean luma of a rectangle.
double mean(const std::vector<uint8_t>& luma, int width, int x, int y, int w, int h) {
    double sum = 0;
    for (int r = y; r < y + h; ++r) {
        for (int c = x; c < x + w; ++c)
            sum += luma[size_t(r) * width + c];
    }
    return sum / (double(w) * h);
}

TEST(RecordedStamp, SitsInItsCornerBlendedAndItsSecondsAdvance) {
    // The same frames without the stamp: the generator's frames are pure functions of their
    // numbers, so frame 10 of both recordings shows the same picture.
    Recorded plain = record(false, 3, 128);
    ASSERT_FALSE(plain.first.empty());
    for (int corner : {0, 3}) {
        SCOPED_TRACE(corner);
        Recorded opaque = record(true, corner, 255);
        Recorded half = record(true, corner, 128);
        ASSERT_FALSE(opaque.first.empty());
        ASSERT_FALSE(half.first.empty());
        ASSERT_GT(half.boxWidth, 100);
        const int w = half.boxWidth, h = half.boxHeight;
        StampOrigin at = StampOriginFor(corner, plain.width, plain.height, w, h);
        // The box's second row from the top: box colour only, inside the black outline.
        auto band = [&](const Recorded& r) {
            return mean(r.first, r.width, at.pixel + 4, at.row + 1, w - 8, 1);
        };
        // Box colour 0x111111 is luma 30; weight 255 gives (30 x 255) >> 8 = 29.
        EXPECT_NEAR(band(opaque), 29, 6);
        // Weight 128: (128 x 30 + 127 x picture) >> 8, the picture being the unstamped frame's.
        EXPECT_NEAR(band(half), (128 * 30 + 127 * band(plain)) / 256, 8);
        // Outside the box the picture is untouched by the stamp.
        int outsideX = corner == 0 ? at.pixel + w + 8 : at.pixel - 40;
        EXPECT_NEAR(mean(half.first, half.width, outsideX, at.row, 30, h),
                    mean(plain.first, plain.width, outsideX, at.row, 30, h), 6);
        // The text (the middle rows) changes between frames two seconds apart: the seconds.
        double change = 0;
        for (int r = at.row + 3; r < at.row + h - 3; ++r) {
            for (int c = at.pixel + 2; c < at.pixel + w - 2; ++c) {
                change += std::abs(int(opaque.first[size_t(r) * opaque.width + c]) -
                                   int(opaque.later[size_t(r) * opaque.width + c]));
            }
        }
        EXPECT_GT(change / (double(w - 4) * (h - 6)), 2.0) << "the stamp's text did not change";
    }
}

}  // namespace
}  // namespace lx::test
