// Predicting a macroblock from the reference picture with a half-sample bilinear vector.
#include "wmv9/motion_compensation.h"

#include <algorithm>
#include <cstring>

#include "wmv9/pixel_ops.h"

namespace lx::wmv9 {
namespace {

// Where a block's samples come from: the whole-sample origin, clipped as a Main profile
// decoder clips it, and the fraction.
struct Source {
    int x;
    int y;
    int fx;  // luma: 0 or 1 (half); chroma: 0..7 eighths
    int fy;
};

Source LumaSource(const MacroblockPicture& ref, int mbX, int mbY, MotionVector mv) {
    Source s;
    s.x = std::clamp(mbX * 16 + (mv.x >> 2), -16, ref.mbWidth * 16);
    s.y = std::clamp(mbY * 16 + (mv.y >> 2), -16, ref.mbHeight * 16);
    s.fx = (mv.x & 2) >> 1;
    s.fy = (mv.y & 2) >> 1;
    return s;
}

// Half the luma vector; with FASTUVMC rounded towards zero to a half sample.
int ChromaComponent(int luma) {
    int c = (luma + ((luma & 3) == 3 ? 1 : 0)) >> 1;
    if (kFastChromaVectors)
        c += c < 0 ? (c & 1) : -(c & 1);
    return c;
}

// Copies the (w + 1) x (h + 1) samples from (x0, y0), edges repeated, into `out` (w + 1 a row).
void Fetch(const uint8_t* plane, int stride, int planeW, int planeH, int x0, int y0, int w, int h,
           uint8_t* out) {
    // The columns inside the plane, and how many repeat its left and right edges.
    const int left = std::clamp(-x0, 0, w + 1);
    const int right = std::clamp(x0 + w + 1 - planeW, 0, w + 1 - left);
    const int inside = w + 1 - left - right;
    for (int y = 0; y <= h; ++y) {
        const uint8_t* row =
            plane + static_cast<ptrdiff_t>(std::clamp(y0 + y, 0, planeH - 1)) * stride;
        uint8_t* o = out + y * (w + 1);
        std::fill(o, o + left, row[0]);
        std::copy(row + x0 + left, row + x0 + left + inside, o + left);
        std::fill(o + left + inside, o + w + 1, row[planeW - 1]);
    }
}

// Where the (w + 1) x (h + 1) samples from (x0, y0) lie inside the plane, the plane itself;
// otherwise `scratch`, filled with the edges repeated. Sets the stride of what it returns.
const uint8_t* Samples(const uint8_t* plane, int stride, int planeW, int planeH, int x0, int y0,
                       int w, int h, uint8_t* scratch, int* outStride) {
    if (x0 >= 0 && y0 >= 0 && x0 + w < planeW && y0 + h < planeH) {
        *outStride = stride;
        return plane + static_cast<ptrdiff_t>(y0) * stride + x0;
    }
    Fetch(plane, stride, planeW, planeH, x0, y0, w, h, scratch);
    *outStride = w + 1;
    return scratch;
}

// Both chroma blocks of the macroblock's prediction.
void PredictChroma(const MacroblockPicture& ref, int mbX, int mbY, MotionVector mv,
                   bool noRounding, MacroblockPrediction& out) {
    const int cx = ChromaComponent(mv.x);
    const int cy = ChromaComponent(mv.y);
    const int x0 = std::clamp(mbX * 8 + (cx >> 2), -8, ref.mbWidth * 8);
    const int y0 = std::clamp(mbY * 8 + (cy >> 2), -8, ref.mbHeight * 8);
    const int fx = (cx & 3) << 1;
    const int fy = (cy & 3) << 1;
    for (int p = 1; p <= 2; ++p) {
        uint8_t f[9 * 9];
        int stride = 0;
        const uint8_t* q = Samples(ref.plane[p].data(), ref.Stride(p), ref.mbWidth * 8,
                                   ref.mbHeight * 8, x0, y0, 8, 8, f, &stride);
        InterpolateChroma8(q, stride, fx, fy, noRounding, out.chroma[p - 1]);
    }
}

}  // namespace

void PredictLuma(const MacroblockPicture& ref, int mbX, int mbY, MotionVector mv, bool noRounding,
                 uint8_t out[256]) {
    const Source s = LumaSource(ref, mbX, mbY, mv);
    uint8_t fetched[17 * 17];
    int stride = 0;
    const uint8_t* p = Samples(ref.plane[0].data(), ref.Stride(0), ref.mbWidth * 16,
                               ref.mbHeight * 16, s.x, s.y, 16, 16, fetched, &stride);
    InterpolateLuma16(p, stride, s.fx, s.fy, noRounding, out);
}

void PredictMacroblock(const MacroblockPicture& ref, int mbX, int mbY, MotionVector mv,
                       bool noRounding, MacroblockPrediction& out) {
    PredictLuma(ref, mbX, mbY, mv, noRounding, out.luma);
    PredictChroma(ref, mbX, mbY, mv, noRounding, out);
}

bool FastDecodersAgree(const MacroblockPicture& ref, int mbX, int mbY, MotionVector mv,
                       bool noRounding) {
    const Source s = LumaSource(ref, mbX, mbY, mv);
    if (!noRounding || s.fx == s.fy)
        return true;
    uint8_t f[17 * 17];
    int stride = 0;
    const uint8_t* p = Samples(ref.plane[0].data(), ref.Stride(0), ref.mbWidth * 16,
                               ref.mbHeight * 16, s.x, s.y, 16, 16, f, &stride);
    return !FastAveragingDiffers(p, stride, s.fx != 0);
}

void PrepareReferencePlanes(const MacroblockPicture& ref, bool noRounding, ReferencePlanes& out) {
    constexpr int kB = ReferencePlanes::kBorder;
    const int w = ref.mbWidth * 16, h = ref.mbHeight * 16;
    out.mbWidth = ref.mbWidth;
    out.mbHeight = ref.mbHeight;
    out.stride = w + 2 * kB;
    out.rows = h + 2 * kB;
    out.noRounding = noRounding;
    out.wholeRows = 0;
    out.builtRows = 0;
    for (std::vector<uint8_t>& p : out.phase)
        p.resize(static_cast<size_t>(out.stride) * out.rows);
}

void ExtendReferencePlanes(const MacroblockPicture& ref, int rows, ReferencePlanes& out) {
    constexpr int kB = ReferencePlanes::kBorder;
    const int w = ref.mbWidth * 16, h = ref.mbHeight * 16;
    const int stride = out.stride;
    // Each interpolation reads one sample to the right or one row below; the last column and
    // row, which no prediction reaches, are left as they are.
    const int interpolated = std::min(rows, out.rows - 1);
    const int whole = std::min(interpolated + 1, out.rows);
    uint8_t* plane = out.phase[0].data();
    for (int y = out.wholeRows; y < whole; ++y) {
        const uint8_t* src = ref.Row(0, std::clamp(y - kB, 0, h - 1));
        uint8_t* d = plane + static_cast<ptrdiff_t>(y) * stride;
        std::memset(d, src[0], kB);
        std::memcpy(d + kB, src, static_cast<size_t>(w));
        std::memset(d + kB + w, src[w - 1], static_cast<size_t>(stride - kB - w));
    }
    out.wholeRows = std::max(out.wholeRows, whole);
    for (int y = out.builtRows; y < interpolated; ++y) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * stride;
        InterpolateRow(plane + at, plane + at + stride, stride - 1, out.noRounding,
                       out.phase[1].data() + at, out.phase[2].data() + at,
                       out.phase[3].data() + at);
    }
    out.builtRows = std::max(out.builtRows, interpolated);
}

void BuildReferencePlanes(const MacroblockPicture& ref, bool noRounding, ReferencePlanes& out) {
    PrepareReferencePlanes(ref, noRounding, out);
    ExtendReferencePlanes(ref, out.rows, out);
}

int ReferencePlanes::RowsFor(int mbY) const {
    // A vector reaches at most 32 samples below its macroblock, and the check of the fast
    // decoders' rounding one row further; one macroblock row more to spare.
    return std::min(rows, (mbY + 1) * 16 + 32 + 16 + 2 + kBorder);
}

void PredictMacroblock(const ReferencePlanes& planes, const MacroblockPicture& ref, int mbX,
                       int mbY, MotionVector mv, MacroblockPrediction& out) {
    const uint8_t* p = planes.Block(mbX, mbY, mv);
    for (int y = 0; y < 16; ++y)
        std::memcpy(out.luma + y * 16, p + y * planes.stride, 16);
    PredictChroma(ref, mbX, mbY, mv, planes.noRounding, out);
}

bool FastDecodersAgreeOnPlanes(const ReferencePlanes& planes, int mbX, int mbY, MotionVector mv) {
    const int fx = (mv.x & 2) >> 1, fy = (mv.y & 2) >> 1;
    if (!planes.noRounding || fx == fy)
        return true;
    const int x = std::clamp(mbX * 16 + (mv.x >> 2), -16, planes.mbWidth * 16);
    const int y = std::clamp(mbY * 16 + (mv.y >> 2), -16, planes.mbHeight * 16);
    return !FastAveragingDiffers(planes.Whole(x, y), planes.stride, fx != 0);
}

}  // namespace lx::wmv9
