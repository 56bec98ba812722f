// The stamp's texts, its pixel arithmetic, its placement and the per-frame drawing.
#include "capture/overlay.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace lx {

namespace {

// Fixed English names, so the stamp does not depend on the locale.
constexpr const char* kMonthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// snprintf's result is the untruncated length; the buffer holds at most capacity-1 chars.
size_t clampedLength(int written) {
    if (written < 0)
        return 0;
    return std::min(static_cast<size_t>(written), kStampTextCapacity - 1);
}

uint8_t clampByte(int v, int lo, int hi) {
    return static_cast<uint8_t>(std::clamp(v, lo, hi));
}

}  // namespace

size_t FormatStampTextInto(const LocalTime& t, char* buf) {
    const char* month = t.month >= 1 && t.month <= 12 ? kMonthAbbreviations[t.month - 1] : "???";
    buf[0] = '\0';
    return clampedLength(std::snprintf(buf, kStampTextCapacity, "   %s, %.2d %d. %.2d:%.2d:%.2d   ",
                                       month, t.day, t.year, t.hour, t.minute, t.second));
}

// The all-digit form, "05.03.2024. 07:08:09" for the same time. PrepareOverlayState measures it to
// size the box.
size_t FormatMeasureTextInto(const LocalTime& t, char* buf) {
    buf[0] = '\0';
    return clampedLength(std::snprintf(buf, kStampTextCapacity,
                                       "   %.2d.%.2d.%d. %.2d:%.2d:%.2d   ", t.day, t.month, t.year,
                                       t.hour, t.minute, t.second));
}

std::string FormatStampText(const LocalTime& t) {
    char buf[kStampTextCapacity];
    return std::string(buf, FormatStampTextInto(t, buf));
}

std::string FormatMeasureText(const LocalTime& t) {
    char buf[kStampTextCapacity];
    return std::string(buf, FormatMeasureTextInto(t, buf));
}

// Takes 4 bytes per pixel (blue, green, red, one ignored) and writes Y0 U Y1 V per pair, with the
// colour taken from the first pixel alone. Width must be even, since the rows are run together
// without gaps.
void RgbToYuy2(int rows, uint8_t* out, const uint8_t* in, int width) {
    // One flat loop over all pairs, so that the compiler can vectorise it.
    const int pairs = rows * (width / 2);
    for (int i = 0; i < pairs; ++i) {
        const uint8_t* p = in + static_cast<size_t>(i) * 8;
        uint8_t* o = out + static_cast<size_t>(i) * 4;
        const int b0 = p[0], g0 = p[1], r0 = p[2];
        const int b1 = p[4], g1 = p[5], r1 = p[6];
        // The factors are scaled by 1024. White gives 880 * 255 >> 10 = 219, plus 16 = 235; black
        // gives 16. For any grey the U and V factors cancel out to 128.
        o[0] = clampByte(((264 * r0 + 516 * g0 + 100 * b0) >> 10) + 16, 16, 235);
        o[1] = clampByte(((448 * b0 - 296 * g0 - 152 * r0) >> 10) + 128, 16, 240);
        o[2] = clampByte(((264 * r1 + 516 * g1 + 100 * b1) >> 10) + 16, 16, 235);
        o[3] = clampByte(((448 * r0 - 376 * g0 - 72 * b0) >> 10) + 128, 16, 240);
    }
}

// Brightness and colour bytes are mixed alike, so both rows must have the same byte order. With
// weight 128, 235 over 16 gives (235 * 128 + 16 * 127) >> 8 = 125.
void BlendYuy2Row(int pixels, uint8_t weight, const uint8_t* src, uint8_t* dst) {
    const int a = weight;
    const int na = 255 - a;
    const int bytes = pixels * 2;
    for (int i = 0; i < bytes; ++i)
        dst[i] = static_cast<uint8_t>((src[i] * a + dst[i] * na) >> 8);
}

// Corners 0 to 3 are top left, bottom left, top right and bottom right; other values also mean
// bottom right. A 200x20 box in a 720x576 frame goes to row 553, pixel 518 there. The result can
// be negative when the margins do not fit, so the caller clamps it.
StampOrigin StampOriginFor(int corner, int frameWidth, int frameHeight, int boxWidth,
                           int boxHeight) {
    const int top = 3, bottom = frameHeight - boxHeight - 3;
    const int left = 2, right = frameWidth - boxWidth - 2;
    switch (corner) {
        case 0:
            return {top, left};
        case 1:
            return {bottom, left};
        case 2:
            return {top, right};
        default:
            return {bottom, right};
    }
}

// Once prepared, further calls keep the font and box as they are until ReleaseOverlayState. A
// failure closes the renderer and leaves prepared false, so a later call tries again.
bool PrepareOverlayState(OverlayState& s, const std::string& face, int cellHeight,
                         const LocalTime& now) {
    if (s.prepared)
        return true;
    if (!s.renderer.open(face, cellHeight))
        return false;
    int w = 0, h = 0;
    if (!s.renderer.measure(FormatMeasureText(now), &w, &h) || w <= 0 || h <= 0) {
        s.renderer.close();
        return false;
    }
    // YUY2 stores pixels in pairs, so an odd width such as 201 becomes 202.
    if (w % 2 != 0)
        ++w;
    s.rgb = {};
    s.yuv = {};
    try {
        s.rgb.resize(static_cast<size_t>(w) * h * 4);
        s.yuv.resize(static_cast<size_t>(w) * h * 2);
    } catch (const std::bad_alloc&) {
        s.rgb = {};
        s.yuv = {};
        s.renderer.close();
        return false;
    }
    s.width = w;
    s.height = h;
    s.prepared = true;
    return true;
}

void ReleaseOverlayState(OverlayState& s) {
    if (!s.prepared)
        return;
    s.renderer.close();
    s.prepared = false;
}

void DrawDateTimeInto(OverlayState& s, uint8_t* frame, uint32_t frameBytes, int frameWidth,
                      int frameHeight, int corner, uint8_t weight, uint32_t textColor,
                      uint32_t backColor, const LocalTime& now) {
    const int w = s.width, h = s.height;
    if (!s.prepared || !frame || w <= 0 || h <= 0 || w % 2 != 0)
        return;
    if (s.rgb.size() < static_cast<size_t>(w) * h * 4 ||
        s.yuv.size() < static_cast<size_t>(w) * h * 2)
        return;
    if (frameWidth <= 0 || frameHeight <= 0 || w > frameWidth || h > frameHeight)
        return;
    const size_t frameStride = static_cast<size_t>(frameWidth) * 2;
    // A frame shorter than its size implies is left unstamped, or the blend would write past its
    // end: 720x576 needs 829440 bytes.
    if (static_cast<uint64_t>(frameBytes) < static_cast<uint64_t>(frameStride) * frameHeight)
        return;

    char text[kStampTextCapacity];
    const size_t length = FormatStampTextInto(now, text);
    if (!s.renderer.render(std::string_view(text, length), w, h, textColor, backColor,
                           s.rgb.data()))
        return;  // this frame stays as it is
    RgbToYuy2(h, s.yuv.data(), s.rgb.data(), w);

    StampOrigin origin = StampOriginFor(corner, frameWidth, frameHeight, w, h);
    // A box that fits the frame may still not fit with its margins: 18 rows in a frame of 20 give
    // row -1 at the bottom, moved to 0. The pixel is rounded down to even to keep the box's Y, U
    // and V bytes on the frame's.
    origin.row = std::clamp(origin.row, 0, frameHeight - h);
    origin.pixel = std::clamp(origin.pixel, 0, frameWidth - w) & ~1;
    const size_t boxStride = static_cast<size_t>(w) * 2;
    for (int i = 0; i < h; ++i) {
        // The rendered picture is stored bottom row first, so it is read from its last row
        // upwards.
        const uint8_t* src = s.yuv.data() + static_cast<size_t>(h - 1 - i) * boxStride;
        uint8_t* dst = frame + static_cast<size_t>(origin.row + i) * frameStride +
                       static_cast<size_t>(origin.pixel) * 2;
        BlendYuy2Row(w, weight, src, dst);
    }
}

}  // namespace lx
