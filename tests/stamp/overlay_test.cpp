// The date/time stamp: texts, pixel arithmetic, placement, the real font raster, and stamping
// frames without writing outside them or allocating.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "stamp/overlay.h"

// Counts every allocation of this test binary, so a test can show that stamping a frame makes
// none.
namespace {
std::atomic<long> gAllocations{0};
}

// Kept out of line: inlined into their callers, malloc and free would meet operator new and
// delete there and trip GCC's mismatched-allocation check.
[[gnu::noinline]] void* operator new(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

using namespace lx;

namespace {

constexpr uint32_t kTextColor = 0xC2C2C2;
constexpr uint32_t kBackColor = 0x111111;
constexpr int kPalWidth = 720, kPalHeight = 576;

// A YUY2 frame of one colour with guard bytes on both sides.
struct GuardedFrame {
    static constexpr size_t kGuard = 4096;
    static constexpr uint8_t kGuardByte = 0xA5;
    int width, height;
    std::vector<uint8_t> bytes;

    GuardedFrame(int w, int h, uint8_t y = 16, uint8_t c = 128) : width(w), height(h) {
        bytes.assign(kGuard * 2 + size(), kGuardByte);
        for (size_t i = 0; i < size(); ++i)
            data()[i] = i % 2 == 0 ? y : c;
    }
    size_t size() const { return static_cast<size_t>(width) * height * 2; }
    uint8_t* data() { return bytes.data() + kGuard; }
    uint8_t at(int row, int pixel, int byte = 0) {
        return data()[static_cast<size_t>(row) * width * 2 + pixel * 2 + byte];
    }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (bytes[i] != kGuardByte || bytes[kGuard + size() + i] != kGuardByte)
                return false;
        }
        return true;
    }
};

struct Rect {
    int top = 0, left = 0, bottom = -1, right = -1;  // inclusive; empty when bottom < top
    bool operator==(const Rect&) const = default;
};

// The rows and pixels whose bytes differ between a frame and its untouched copy.
Rect changedRegion(GuardedFrame& frame, GuardedFrame& original) {
    Rect r{frame.height, frame.width, -1, -1};
    for (int row = 0; row < frame.height; ++row) {
        for (int px = 0; px < frame.width; ++px) {
            if (frame.at(row, px, 0) != original.at(row, px, 0) ||
                frame.at(row, px, 1) != original.at(row, px, 1)) {
                r.top = std::min(r.top, row);
                r.bottom = std::max(r.bottom, row);
                r.left = std::min(r.left, px);
                r.right = std::max(r.right, px);
            }
        }
    }
    return r.bottom < 0 ? Rect{} : r;
}

// A prepared state with a box of a chosen size around a real font.
void fabricate(OverlayState& s, int w, int h) {
    ASSERT_TRUE(s.renderer.open("Tahoma", 15));
    s.width = w;
    s.height = h;
    s.rgb.assign(static_cast<size_t>(w) * h * 4, 0);
    s.yuv.assign(static_cast<size_t>(w) * h * 2, 0);
    s.prepared = true;
}

const LocalTime kMarch5{2007, 3, 5, 14, 7, 9, 0};

}  // namespace

TEST(StampText, FormatsBothForms) {
    struct Case {
        LocalTime t;
        const char* stamp;
        const char* measure;
    } cases[] = {
        {kMarch5, "   Mar, 05 2007. 14:07:09   ", "   05.03.2007. 14:07:09   "},
        {{2007, 12, 31, 23, 59, 59, 0},
         "   Dec, 31 2007. 23:59:59   ",
         "   31.12.2007. 23:59:59   "},
        {{2008, 1, 1, 0, 0, 0, 0}, "   Jan, 01 2008. 00:00:00   ", "   01.01.2008. 00:00:00   "},
        // A month outside the table is never looked up in it.
        {{2008, 13, 1, 0, 0, 0, 0}, "   ???, 01 2008. 00:00:00   ", "   01.13.2008. 00:00:00   "},
        {{2008, 0, 1, 0, 0, 0, 0}, "   ???, 01 2008. 00:00:00   ", "   01.00.2008. 00:00:00   "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatStampText(c.t), c.stamp);
        EXPECT_EQ(FormatMeasureText(c.t), c.measure);
    }
    EXPECT_EQ(FormatStampText(kMarch5).size(), 28u);
    EXPECT_EQ(FormatMeasureText(kMarch5).size(), 26u);
}

TEST(StampText, LongValuesAreCutAtTheBuffer) {
    const LocalTime wild{-2000000000, 5, -2000000000, -2000000000, -2000000000, 1, 0};
    EXPECT_EQ(FormatStampText(wild).size(), kStampTextCapacity - 1);
    EXPECT_EQ(FormatMeasureText(wild).size(), kStampTextCapacity - 1);
    EXPECT_EQ(FormatStampText(wild).rfind("   May, -2000000000 -2000000000.", 0), 0u);
}

TEST(RgbToYuy2, ConvertsPairsWithLeftChroma) {
    struct Case {
        uint32_t left, right;  // 0x00RRGGBB for readability
        uint8_t y0, u, y1, v;
    } cases[] = {
        {0xFFFFFF, 0xFFFFFF, 235, 128, 235, 128},
        {0x000000, 0x000000, 16, 128, 16, 128},
        {0xC2C2C2, 0xC2C2C2, 182, 128, 182, 128},
        {0x111111, 0x111111, 30, 128, 30, 128},
        // Red then blue: chroma of the left (red) pixel only; the negative U of red floors
        // (-37.85 -> -38, 90), it does not truncate towards zero.
        {0xFF0000, 0x0000FF, 81, 90, 40, 239},
        {0x0000FF, 0xFF0000, 40, 239, 81, 110},
    };
    for (const Case& c : cases) {
        const auto bgrx = [](uint32_t rgb, uint8_t* p) {
            p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = (rgb >> 16) & 0xFF, p[3] = 0x5A;
        };
        // Two rows of the same pair, so row stepping is exercised too.
        uint8_t in[16], out[9];
        for (int i = 0; i < 2; ++i) {
            bgrx(c.left, in + i * 8);
            bgrx(c.right, in + i * 8 + 4);
        }
        out[8] = 0xEE;
        RgbToYuy2(2, out, in, 2);
        for (int row = 0; row < 2; ++row) {
            SCOPED_TRACE(testing::Message() << std::hex << c.left << " " << c.right);
            EXPECT_EQ(out[row * 4 + 0], c.y0);
            EXPECT_EQ(out[row * 4 + 1], c.u);
            EXPECT_EQ(out[row * 4 + 2], c.y1);
            EXPECT_EQ(out[row * 4 + 3], c.v);
        }
        EXPECT_EQ(out[8], 0xEE);
    }
}

TEST(RgbToYuy2, EveryPairFollowsTheFormulasWhateverItsPlace) {
    // Random rasters with odd and even pair counts, so that every position of a pair in the
    // converter's batches and its tail is exercised, against the formulas written out plainly.
    const auto clamp = [](int v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
    uint32_t seed = 12345;
    const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (auto [rows, width] : std::initializer_list<std::pair<int, int>>{
             {1, 2}, {1, 4}, {1, 6}, {3, 10}, {15, 186}, {7, 14}}) {
        std::vector<uint8_t> in(size_t(rows) * width * 4), out(size_t(rows) * width * 2 + 4, 0xEE);
        for (uint8_t& b : in)
            b = next() % 4 == 0 ? (next() % 2 ? 255 : 0) : uint8_t(next());
        RgbToYuy2(rows, out.data(), in.data(), width);
        for (size_t pair = 0; pair < size_t(rows) * width / 2; ++pair) {
            const uint8_t* p = in.data() + pair * 8;
            const uint8_t* o = out.data() + pair * 4;
            const int b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[4], g1 = p[5], r1 = p[6];
            ASSERT_EQ(o[0], clamp(((264 * r0 + 516 * g0 + 100 * b0) >> 10) + 16, 16, 235));
            ASSERT_EQ(o[1], clamp(((448 * b0 - 296 * g0 - 152 * r0) >> 10) + 128, 16, 240));
            ASSERT_EQ(o[2], clamp(((264 * r1 + 516 * g1 + 100 * b1) >> 10) + 16, 16, 235));
            ASSERT_EQ(o[3], clamp(((448 * r0 - 376 * g0 - 72 * b0) >> 10) + 128, 16, 240));
        }
        for (size_t k = out.size() - 4; k < out.size(); ++k)
            EXPECT_EQ(out[k], 0xEE);
    }
}

TEST(BlendYuy2Row, MixesEveryByteWithTheStampWeights) {
    struct Case {
        uint8_t src, dst, weight, expected;
    } cases[] = {
        {30, 16, 128, 22},     // the box colour over black luma
        {128, 128, 128, 127},  // neutral chroma loses one
        {200, 50, 255, 199},   // full weight still keeps (src*255)>>8
        {200, 100, 0, 99},     // zero weight: (dst*255)>>8
        {255, 255, 128, 254},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> src(8, c.src), dst(10, c.dst);
        BlendYuy2Row(4, c.weight, src.data(), dst.data());
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(dst[i], c.expected) << int(c.src) << " over " << int(c.dst);
        EXPECT_EQ(dst[8], c.dst);  // only 2*pixels bytes
        EXPECT_EQ(dst[9], c.dst);
    }
}

TEST(StampOrigin, FollowsTheCornerTable) {
    struct Case {
        int corner, row, pixel;
    } cases[] = {{0, 3, 2}, {1, 555, 2}, {2, 3, 518}, {3, 555, 518}, {7, 555, 518}, {-1, 555, 518}};
    for (const Case& c : cases) {
        const StampOrigin o = StampOriginFor(c.corner, kPalWidth, kPalHeight, 200, 18);
        EXPECT_EQ(o.row, c.row) << c.corner;
        EXPECT_EQ(o.pixel, c.pixel) << c.corner;
    }
}

TEST(StampRenderer, RendersABoxWithOutlineAndTextBottomRowFirst) {
    StampRenderer r;
    EXPECT_FALSE(r.isOpen());
    ASSERT_TRUE(r.open("Tahoma", 15));  // not on Linux: the bold sans fallback
    EXPECT_TRUE(r.isOpen());
    EXPECT_FALSE(r.familyName().empty());

    int w = 0, h = 0;
    ASSERT_TRUE(r.measure(FormatMeasureText(kMarch5), &w, &h));
    EXPECT_EQ(h, 15);
    EXPECT_GT(w, 100);
    EXPECT_LT(w, 300);
    int stampW = 0, stampH = 0;
    ASSERT_TRUE(r.measure(FormatStampText(kMarch5), &stampW, &stampH));
    EXPECT_GT(stampW, 0);

    const int boxW = w + 2, boxH = h + 4;
    std::vector<uint8_t> out(static_cast<size_t>(boxW) * boxH * 4, 0xEE);
    ASSERT_TRUE(r.render(FormatStampText(kMarch5), boxW, boxH, kTextColor, kBackColor, out.data()));
    const auto px = [&](int x, int rasterRow) {
        return out.data() + (static_cast<size_t>(rasterRow) * boxW + x) * 4;
    };
    for (int x = 0; x < boxW; ++x) {
        for (int row : {0, boxH - 1})
            EXPECT_EQ(px(x, row)[0] | px(x, row)[1] | px(x, row)[2], 0) << x << "," << row;
    }
    for (int row = 0; row < boxH; ++row) {
        for (int x : {0, boxW - 1})
            EXPECT_EQ(px(x, row)[0] | px(x, row)[1] | px(x, row)[2], 0) << x << "," << row;
    }
    for (auto [x, row] : std::initializer_list<std::pair<int, int>>{
             {1, 1}, {boxW - 2, 1}, {1, boxH - 2}, {boxW - 2, boxH - 2}}) {
        EXPECT_EQ(px(x, row)[0], 0x11);
        EXPECT_EQ(px(x, row)[1], 0x11);
        EXPECT_EQ(px(x, row)[2], 0x11);
    }
    int bright = 0;
    for (int row = 0; row < boxH; ++row) {
        for (int x = 0; x < boxW; ++x) {
            if (px(x, row)[1] >= 0xB0)
                ++bright;
            EXPECT_LE(px(x, row)[1], 0xC2);  // nothing brighter than the text colour
        }
    }
    EXPECT_GT(bright, 50);

    // Full stops sit on the baseline, low in the box, so their bright pixels come first in the
    // bottom-row-first raster; apostrophes hang high and come last.
    const auto brightRows = [&](const std::string& text, int* first, int* last) {
        ASSERT_TRUE(r.render(text, boxW, boxH, 0xFFFFFF, 0, out.data()));
        *first = boxH, *last = -1;
        for (int row = 0; row < boxH; ++row) {
            for (int x = 1; x < boxW - 1; ++x) {
                if (px(x, row)[0] > 128) {
                    *first = std::min(*first, row);
                    *last = std::max(*last, row);
                }
            }
        }
    };
    int first = 0, last = 0;
    brightRows("   ...   ", &first, &last);
    ASSERT_GE(last, 0);
    EXPECT_LT(last, boxH / 2);
    brightRows("   '''   ", &first, &last);
    ASSERT_GE(last, 0);
    EXPECT_GT(first, boxH / 2);
}

TEST(StampRenderer, RefusesBadCallsAndClipsLongText) {
    StampRenderer closed;
    std::vector<uint8_t> out(64, 0x77);
    int w = 0, h = 0;
    EXPECT_FALSE(closed.measure(std::string("x"), &w, &h));
    EXPECT_FALSE(closed.render(std::string("x"), 4, 4, kTextColor, kBackColor, out.data()));
    EXPECT_FALSE(closed.open("Tahoma", 0));
    EXPECT_FALSE(closed.open("Tahoma", -15));
    EXPECT_FALSE(closed.open("Tahoma", 100000));
    EXPECT_FALSE(closed.isOpen());

    StampRenderer r;
    ASSERT_TRUE(r.open("DejaVu Sans", 15));
    EXPECT_FALSE(r.render(std::string("x"), 0, 4, kTextColor, kBackColor, out.data()));
    EXPECT_FALSE(r.render(std::string("x"), 4, -1, kTextColor, kBackColor, out.data()));
    EXPECT_FALSE(r.render(std::string("x"), 4, 4, kTextColor, kBackColor, nullptr));
    for (uint8_t b : out)
        EXPECT_EQ(b, 0x77);
    // A face name is a family, never a pattern: this one still gives the fallback.
    EXPECT_TRUE(r.open("Tahoma:style=Italic,monospace", 15));

    // Text far wider and taller than a 4x2 box, with characters outside ASCII: stays inside.
    std::vector<uint8_t> tiny(4 * 2 * 4 + 16, 0x77);
    EXPECT_TRUE(r.render(std::string("WWWWWWWW \xC3\xA9\xFF\x01 WWWWWWW"), 4, 2, kTextColor,
                         kBackColor, tiny.data()));
    for (size_t i = 32; i < tiny.size(); ++i)
        EXPECT_EQ(tiny[i], 0x77);
}

TEST(OverlayState, PrepareMakesAnEvenBoxAndRelease) {
    // The box width is the measured width made even, whatever the cell height gives.
    bool sawOdd = false;
    for (int cell = 9; cell <= 30; ++cell) {
        StampRenderer r;
        ASSERT_TRUE(r.open("Tahoma", cell));
        int w = 0, h = 0;
        ASSERT_TRUE(r.measure(FormatMeasureText(kMarch5), &w, &h));
        sawOdd = sawOdd || w % 2 != 0;

        OverlayState s;
        ASSERT_TRUE(PrepareOverlayState(s, "Tahoma", cell, kMarch5));
        EXPECT_TRUE(s.prepared);
        EXPECT_EQ(s.width, w + w % 2) << cell;
        EXPECT_EQ(s.height, h);
        EXPECT_EQ(s.rgb.size(), size_t(s.width) * s.height * 4);
        EXPECT_EQ(s.yuv.size(), size_t(s.width) * s.height * 2);
    }
    EXPECT_TRUE(sawOdd) << "no cell height gave an odd width: the rounding went untested";

    OverlayState s;
    EXPECT_FALSE(PrepareOverlayState(s, "Tahoma", 0, kMarch5));
    EXPECT_FALSE(s.prepared);
    EXPECT_FALSE(s.renderer.isOpen());
    ASSERT_TRUE(PrepareOverlayState(s, "Tahoma", 15, kMarch5));
    const uint8_t* rgb = s.rgb.data();
    EXPECT_TRUE(PrepareOverlayState(s, "Tahoma", 30, kMarch5));  // already prepared: unchanged
    EXPECT_EQ(s.height, 15);
    ReleaseOverlayState(s);
    EXPECT_FALSE(s.prepared);
    EXPECT_FALSE(s.renderer.isOpen());
    EXPECT_EQ(s.rgb.data(), rgb);  // kept until the next preparation
    ASSERT_TRUE(PrepareOverlayState(s, "Tahoma", 30, kMarch5));
    EXPECT_EQ(s.height, 30);
}

TEST(DrawDateTime, CoversExactlyTheCornerBox) {
    struct Case {
        int corner;
        Rect box;
    } cases[] = {
        {0, {3, 2, 20, 201}},
        {1, {555, 2, 572, 201}},
        {2, {3, 518, 20, 717}},
        {3, {555, 518, 572, 717}},  // rows 573..575 and pixels 718..719 untouched
    };
    OverlayState s;
    fabricate(s, 200, 18);
    for (const Case& c : cases) {
        GuardedFrame frame(kPalWidth, kPalHeight), original(kPalWidth, kPalHeight);
        DrawDateTimeInto(s, frame.data(), frame.size(), kPalWidth, kPalHeight, c.corner, 128,
                         kTextColor, kBackColor, kMarch5);
        EXPECT_EQ(changedRegion(frame, original), c.box) << "corner " << c.corner;
        EXPECT_TRUE(frame.guardsIntact());
    }
}

TEST(DrawDateTime, BlendsTheDefaultsOverBlack) {
    OverlayState s;
    ASSERT_TRUE(PrepareOverlayState(s, "Tahoma", 15, kMarch5));
    GuardedFrame frame(kPalWidth, kPalHeight);
    DrawDateTimeInto(s, frame.data(), frame.size(), kPalWidth, kPalHeight, 0, 128, kTextColor,
                     kBackColor, kMarch5);
    // The three spaces at the start leave box colour just inside the outline.
    EXPECT_EQ(frame.at(4, 3, 0), 22);
    EXPECT_EQ(frame.at(4, 3, 1), 127);
    EXPECT_EQ(frame.at(4, 4, 1), 127);
    // The outline: black blended over black loses one.
    EXPECT_EQ(frame.at(3, 2, 0), 15);
    EXPECT_EQ(frame.at(3 + s.height - 1, 10, 0), 15);
    // Some text is bright: (128*182 + 127*16) >> 8 = 98 at full coverage.
    int brightest = 0;
    for (int row = 3; row < 3 + s.height; ++row) {
        for (int px = 2; px < 2 + s.width; ++px)
            brightest = std::max<int>(brightest, frame.at(row, px, 0));
    }
    EXPECT_EQ(brightest, 98);
}

TEST(DrawDateTime, BoxStandsUprightInTheFrame) {
    OverlayState s;
    ASSERT_TRUE(PrepareOverlayState(s, "Tahoma", 15, kMarch5));
    const int w = s.width, h = s.height;
    std::vector<uint8_t> raster(size_t(w) * h * 4), yuv(size_t(w) * h * 2);
    ASSERT_TRUE(
        s.renderer.render(FormatStampText(kMarch5), w, h, kTextColor, kBackColor, raster.data()));
    // The text is not symmetric top to bottom (the comma hangs below the baseline), so a box
    // drawn upside down could not match.
    std::vector<int> rowSums(h, 0);
    for (int row = 0; row < h; ++row) {
        for (int x = 0; x < w; ++x)
            rowSums[row] += raster[(size_t(row) * w + x) * 4 + 1];
    }
    ASSERT_NE(rowSums, std::vector<int>(rowSums.rbegin(), rowSums.rend()));

    RgbToYuy2(h, yuv.data(), raster.data(), w);
    GuardedFrame frame(kPalWidth, kPalHeight, 90, 100), expected(kPalWidth, kPalHeight, 90, 100);
    const StampOrigin o = StampOriginFor(1, kPalWidth, kPalHeight, w, h);
    for (int y = 0; y < h; ++y) {
        BlendYuy2Row(w, 200, yuv.data() + size_t(h - 1 - y) * w * 2,
                     expected.data() + (size_t(o.row + y) * kPalWidth + o.pixel) * 2);
    }
    DrawDateTimeInto(s, frame.data(), frame.size(), kPalWidth, kPalHeight, 1, 200, kTextColor,
                     kBackColor, kMarch5);
    EXPECT_EQ(frame.bytes, expected.bytes);
}

TEST(DrawDateTime, NeverWritesOutsideTheFrame) {
    // Boxes that fit the frame but not its margin land against the edge, whole.
    struct Fit {
        int frameW, frameH;
    } fits[] = {{200, 18}, {202, 20}, {201, 19}, {203, 21}, {204, 22}};
    OverlayState s;
    fabricate(s, 200, 18);
    for (const Fit& f : fits) {
        for (int corner = 0; corner < 4; ++corner) {
            SCOPED_TRACE(testing::Message() << f.frameW << "x" << f.frameH << " corner " << corner);
            GuardedFrame frame(f.frameW, f.frameH), original(f.frameW, f.frameH);
            DrawDateTimeInto(s, frame.data(), frame.size(), f.frameW, f.frameH, corner, 128,
                             kTextColor, kBackColor, kMarch5);
            EXPECT_TRUE(frame.guardsIntact());
            const Rect r = changedRegion(frame, original);
            EXPECT_EQ(r.bottom - r.top + 1, 18);
            EXPECT_EQ(r.right - r.left + 1, 200);
            EXPECT_EQ(r.left % 2, 0);
        }
    }

    // Frames the stamp cannot go into: nothing at all is written.
    struct Refusal {
        const char* what;
        int frameW, frameH;
        size_t bytes;
    } refusals[] = {
        {"one pixel narrower than the box", 199, 100, 199 * 100 * 2},
        {"one row shorter than the box", 720, 17, 720 * 17 * 2},
        {"frame bytes short of 2*W*H", 720, 576, 720 * 576 * 2 - 1},
        {"zero width", 0, 576, 720 * 576 * 2},
        {"negative height", 720, -576, 720 * 576 * 2},
    };
    for (const Refusal& c : refusals) {
        GuardedFrame frame(720, 576), original(720, 576);
        DrawDateTimeInto(s, frame.data(), static_cast<uint32_t>(c.bytes), c.frameW, c.frameH, 3,
                         128, kTextColor, kBackColor, kMarch5);
        EXPECT_EQ(frame.bytes, original.bytes) << c.what;
    }
    DrawDateTimeInto(s, nullptr, 720 * 576 * 2, 720, 576, 3, 128, kTextColor, kBackColor, kMarch5);

    // Not prepared, or a closed renderer: frames pass unchanged.
    GuardedFrame frame(720, 576), original(720, 576);
    s.prepared = false;
    DrawDateTimeInto(s, frame.data(), frame.size(), 720, 576, 3, 128, kTextColor, kBackColor,
                     kMarch5);
    s.prepared = true;
    s.renderer.close();
    DrawDateTimeInto(s, frame.data(), frame.size(), 720, 576, 3, 128, kTextColor, kBackColor,
                     kMarch5);
    EXPECT_EQ(frame.bytes, original.bytes);
}

TEST(DrawDateTime, StampsFramesWithoutAllocating) {
    OverlayState s;
    ASSERT_TRUE(PrepareOverlayState(s, "Tahoma", 15, kMarch5));
    GuardedFrame frame(kPalWidth, kPalHeight);
    const uint8_t* rgb = s.rgb.data();
    const uint8_t* yuv = s.yuv.data();
    LocalTime t = kMarch5;
    const long before = gAllocations.load();
    for (int i = 0; i < 50; ++i) {
        t.second = i % 60;
        DrawDateTimeInto(s, frame.data(), frame.size(), kPalWidth, kPalHeight, i % 4, 128,
                         kTextColor, kBackColor, t);
    }
    EXPECT_EQ(gAllocations.load() - before, 0);
    EXPECT_EQ(s.rgb.data(), rgb);
    EXPECT_EQ(s.yuv.data(), yuv);
}

TEST(DrawDateTime, DateChangesWithTheFrameAtMidnightOfNewYear) {
    OverlayState s;
    ASSERT_TRUE(PrepareOverlayState(s, "Tahoma", 15, kMarch5));
    const LocalTime moments[] = {
        {2007, 12, 31, 23, 59, 59, 0}, {2008, 1, 1, 0, 0, 0, 0}, {2008, 1, 1, 0, 0, 1, 0}};
    std::vector<GuardedFrame> frames;
    for (const LocalTime& t : moments) {
        frames.emplace_back(kPalWidth, kPalHeight);
        DrawDateTimeInto(s, frames.back().data(), frames.back().size(), kPalWidth, kPalHeight, 0,
                         128, kTextColor, kBackColor, t);
    }
    // The leftmost pixel that differs between two frames: the date is the text's left half.
    const auto firstDifferingPixel = [&](GuardedFrame& a, GuardedFrame& b) {
        Rect r = changedRegion(a, b);
        return r.bottom < 0 ? -1 : r.left - 2;  // relative to the box
    };
    const int midnight = firstDifferingPixel(frames[0], frames[1]);
    const int nextSecond = firstDifferingPixel(frames[1], frames[2]);
    ASSERT_GE(midnight, 0);
    ASSERT_GE(nextSecond, 0);
    EXPECT_LT(midnight, s.width / 2);    // month, day and year were redrawn
    EXPECT_GT(nextSecond, s.width / 2);  // only the seconds moved
}

namespace lx {
namespace {

// The box is rendered again only when its text or colours change; the frames of one second
// reuse it. A reused box must stamp exactly what a fresh one does.
TEST(DrawDateTime, AReusedBoxStampsWhatAFreshOneDoes) {
    const LocalTime first{2007, 3, 5, 14, 7, 9, 0};
    const LocalTime next{2007, 3, 5, 14, 7, 10, 0};
    auto stamp = [](OverlayState& s, const LocalTime& t, uint32_t text) {
        std::vector<uint8_t> frame(size_t(720) * 576 * 2, 0x80);
        DrawDateTimeInto(s, frame.data(), uint32_t(frame.size()), 720, 576, 3, 128, text, 0x111111,
                         t);
        return frame;
    };
    OverlayState fresh, reused;
    ASSERT_TRUE(PrepareOverlayState(fresh, "Tahoma", 15, first));
    ASSERT_TRUE(PrepareOverlayState(reused, "Tahoma", 15, first));
    stamp(reused, first, 0xC2C2C2);
    stamp(reused, next, 0xC2C2C2);
    EXPECT_EQ(stamp(reused, next, 0xC2C2C2), stamp(fresh, next, 0xC2C2C2)) << "same second";
    EXPECT_EQ(stamp(reused, first, 0xC2C2C2), stamp(fresh, first, 0xC2C2C2)) << "text changed";
    EXPECT_EQ(stamp(reused, first, 0xFFFFFF), stamp(fresh, first, 0xFFFFFF)) << "colour changed";
    EXPECT_NE(stamp(fresh, first, 0xC2C2C2), stamp(fresh, next, 0xC2C2C2));
}

}  // namespace
}  // namespace lx
