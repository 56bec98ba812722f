// The stamp's texts, its pixel arithmetic, its placement and the per-frame drawing.
#include "stamp/overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lx {

namespace {

constexpr const char* kMonthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// snprintf's result is the untruncated length; the buffer holds at most capacity-1 chars.
size_t clampedLength(int written) {
    // snprintf reports failure with a negative result; it counts as an empty text, which matches
    // the terminator the callers put in buf[0] beforehand.
    if (written < 0)
        return 0;
    // A truncated text still yields a length inside the buffer, so callers can copy or compare
    // that many characters without passing its end.
    return std::min(static_cast<size_t>(written), kStampTextCapacity - 1);
}

uint8_t clampByte(int v, int lo, int hi) {
    return static_cast<uint8_t>(std::clamp(v, lo, hi));
}

}  // namespace

// Day, hour, minute and second are padded to two digits: 7 March 2024, 9:05:02 gives "Mar, 07
// 2024. 09:05:02" between three spaces on each side.
size_t FormatStampTextInto(const LocalTime& t, char* buf) {
    const char* month = t.month >= 1 && t.month <= 12 ? kMonthAbbreviations[t.month - 1] : "???";
    buf[0] = '\0';
    return clampedLength(std::snprintf(buf, kStampTextCapacity, "   %s, %.2d %d. %.2d:%.2d:%.2d   ",
                                       month, t.day, t.year, t.hour, t.minute, t.second));
}

// This all-digit form only sizes the box in PrepareOverlayState; the text drawn into it comes from
// FormatStampTextInto.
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

namespace {

// Converts two B,G,R,x pixels (8 bytes) into Y0 U Y1 V (4 bytes). Each pixel gets its own luma,
// but both share the chroma of the left one. Coefficients are scaled by 1024, hence the shift by
// 10: white gives 880 * 255 >> 10 = 219, plus 16 = 235.
inline void convertPair(const uint8_t* p, uint8_t* o) {
    const int b0 = p[0], g0 = p[1], r0 = p[2];
    const int b1 = p[4], g1 = p[5], r1 = p[6];
    o[0] = clampByte(((264 * r0 + 516 * g0 + 100 * b0) >> 10) + 16, 16, 235);
    // The chroma coefficients add up to zero, so any grey gives exactly 128.
    o[1] = clampByte(((448 * b0 - 296 * g0 - 152 * r0) >> 10) + 128, 16, 240);
    o[2] = clampByte(((264 * r1 + 516 * g1 + 100 * b1) >> 10) + 16, 16, 235);
    o[3] = clampByte(((448 * r0 - 376 * g0 - 72 * b0) >> 10) + 128, 16, 240);
}

#if defined(__SSE2__)
// Sums of neighbouring 32-bit lanes: [a, b, c, d] -> [a+b, a+b, c+d, c+d].
inline __m128i pairSums(__m128i v) {
    return _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
}

// Two pairs (four B,G,R,x pixels, 16 bytes) into their two Y0 U Y1 V groups, as 32-bit lanes.
inline __m128i convertTwoPixels(__m128i px16) {  // px16: two pixels widened to 16 bits
    // The fourth coefficient is 0, so the unused x byte never affects the result.
    const __m128i coefY = _mm_setr_epi16(100, 516, 264, 0, 100, 516, 264, 0);
    const __m128i coefUV = _mm_setr_epi16(448, -296, -152, 0, -72, -376, 448, 0);
    const __m128i y = _mm_srai_epi32(pairSums(_mm_madd_epi16(px16, coefY)), 10);    // Y0 Y0 Y1 Y1
    const __m128i left = _mm_shuffle_epi32(px16, _MM_SHUFFLE(1, 0, 1, 0));          // pixel 0 twice
    const __m128i uv = _mm_srai_epi32(pairSums(_mm_madd_epi16(left, coefUV)), 10);  // U U V V
    // The shuffles turn Y0 Y0 Y1 Y1 into Y0 Y1 Y0 Y1 and U U V V into U V U V; interleaving the
    // low halves then gives Y0 U Y1 V.
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(y, _MM_SHUFFLE(3, 1, 2, 0)),
                              _mm_shuffle_epi32(uv, _MM_SHUFFLE(3, 1, 2, 0)));  // Y0 U Y1 V
}
#endif

}  // namespace

// Treats the image as one unbroken run of pixel pairs without row padding, so width must be even:
// at width 5 each row would count only two pairs and every later row would be read from the wrong
// place.
void RgbToYuy2(int rows, uint8_t* out, const uint8_t* in, int width) {
    const int pairs = rows > 0 && width > 0 ? rows * (width / 2) : 0;
    int i = 0;
#if defined(__SSE2__)
    // Two pairs at a time: madd gives the three products summed in two halves, the shifts are
    // arithmetic like the scalar ones, and the saturating packs clamp nothing that the bounds
    // below would not clamp anyway.
    const __m128i zero = _mm_setzero_si128();
    const __m128i offset = _mm_setr_epi16(16, 128, 16, 128, 16, 128, 16, 128);
    const __m128i low = _mm_set1_epi16(16);
    const __m128i high = _mm_setr_epi16(235, 240, 235, 240, 235, 240, 235, 240);
    for (; i + 2 <= pairs; i += 2) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size_t(i) * 8));
        const __m128i a = convertTwoPixels(_mm_unpacklo_epi8(px, zero));
        const __m128i b = convertTwoPixels(_mm_unpackhi_epi8(px, zero));
        __m128i v = _mm_add_epi16(_mm_packs_epi32(a, b), offset);
        v = _mm_min_epi16(_mm_max_epi16(v, low), high);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(i) * 4), _mm_packus_epi16(v, v));
    }
#endif
    // Takes the pair left over when the count is odd, or all pairs without SSE2.
    for (; i < pairs; ++i)
        convertPair(in + size_t(i) * 8, out + size_t(i) * 4);
}

// Y, U and V bytes are mixed alike, so src and dst must start at the same place in the Y0 U Y1 V
// pattern. Weight 128 over src 200 and dst 100 gives (25600 + 12700) >> 8 = 149.
void BlendYuy2Row(int pixels, uint8_t weight, const uint8_t* src, uint8_t* dst) {
    const int a = weight;
    const int na = 255 - a;
    const int bytes = pixels * 2;
    for (int i = 0; i < bytes; ++i)
        dst[i] = static_cast<uint8_t>((src[i] * a + dst[i] * na) >> 8);
}

// For a 640x480 frame and a 200x20 box, the lower right corner gives row 457, pixel 438. A box
// nearly as large as the frame can give a negative origin, which DrawDateTimeInto clamps.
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

bool PrepareOverlayState(OverlayState& s, const std::string& face, int cellHeight,
                         const LocalTime& now) {
    // A prepared state keeps its font and box size; a new face or cellHeight takes effect only
    // after ReleaseOverlayState.
    if (s.prepared)
        return true;
    if (!s.renderer.open(face, cellHeight))
        return false;
    int w = 0, h = 0;
    if (!s.renderer.measure(FormatMeasureText(now), &w, &h) || w <= 0 || h <= 0) {
        s.renderer.close();
        return false;
    }
    // Two neighbouring pixels share one U and V, so a box 187 pixels wide becomes 188.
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
    // Forces the next draw to render, since the new buffers do not hold the text remembered in
    // drawnText.
    s.drawn = false;
    s.prepared = true;
    return true;
}

// The pixel buffers stay allocated; the cleared prepared flag is what stops drawing until the next
// preparation.
void ReleaseOverlayState(OverlayState& s) {
    if (!s.prepared)
        return;
    s.renderer.close();
    s.prepared = false;
    s.drawn = false;
}

void DrawDateTimeInto(OverlayState& s, uint8_t* frame, uint32_t frameBytes, int frameWidth,
                      int frameHeight, int corner, uint8_t weight, uint32_t textColor,
                      uint32_t backColor, const LocalTime& now) {
    const int w = s.width, h = s.height;
    if (!s.prepared || !s.renderer.isOpen() || !frame || w <= 0 || h <= 0 || w % 2 != 0)
        return;
    if (s.rgb.size() < static_cast<size_t>(w) * h * 4 ||
        s.yuv.size() < static_cast<size_t>(w) * h * 2)
        return;
    if (frameWidth <= 0 || frameHeight <= 0 || w > frameWidth || h > frameHeight)
        return;
    const size_t frameStride = static_cast<size_t>(frameWidth) * 2;
    // The frame is taken as 2 bytes per pixel without row padding, so 640x480 needs 614400 bytes;
    // a shorter buffer is left untouched.
    if (static_cast<uint64_t>(frameBytes) < static_cast<uint64_t>(frameStride) * frameHeight)
        return;

    char text[kStampTextCapacity];
    const size_t length = FormatStampTextInto(now, text);
    // The text changes once a second, so frames in between reuse the converted box. Corner and
    // weight are not compared because they apply only to the blending below, which runs on every
    // call.
    const bool same = s.drawn && length == s.drawnLength && textColor == s.drawnTextColor &&
                      backColor == s.drawnBackColor && std::memcmp(text, s.drawnText, length) == 0;
    if (!same) {
        // Cleared before rendering, so a failed render is tried again on the next frame instead of
        // passing for a finished one.
        s.drawn = false;
        if (!s.renderer.render(std::string_view(text, length), w, h, textColor, backColor,
                               s.rgb.data()))
            return;  // this frame stays as it is
        RgbToYuy2(h, s.yuv.data(), s.rgb.data(), w);
        std::memcpy(s.drawnText, text, length);
        s.drawnLength = length;
        s.drawnTextColor = textColor;
        s.drawnBackColor = backColor;
        s.drawn = true;
    }

    StampOrigin origin = StampOriginFor(corner, frameWidth, frameHeight, w, h);
    origin.row = std::clamp(origin.row, 0, frameHeight - h);
    // Rounding down to an even pixel lines the box's U and V up with the frame's: 457 becomes 456.
    origin.pixel = std::clamp(origin.pixel, 0, frameWidth - w) & ~1;
    const size_t boxStride = static_cast<size_t>(w) * 2;
    for (int i = 0; i < h; ++i) {
        // The box is stored bottom row first, so it is read backwards: with h = 20, the top frame
        // row takes box row 19.
        const uint8_t* src = s.yuv.data() + static_cast<size_t>(h - 1 - i) * boxStride;
        uint8_t* dst = frame + static_cast<size_t>(origin.row + i) * frameStride +
                       static_cast<size_t>(origin.pixel) * 2;
        BlendYuy2Row(w, weight, src, dst);
    }
}

}  // namespace lx
