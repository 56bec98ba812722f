#include "wmv9/motion_compensation.h"

#include <algorithm>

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
    for (int y = 0; y <= h; ++y) {
        const uint8_t* row =
            plane + static_cast<ptrdiff_t>(std::clamp(y0 + y, 0, planeH - 1)) * stride;
        uint8_t* o = out + y * (w + 1);
        if (x0 >= 0 && x0 + w < planeW) {
            std::copy(row + x0, row + x0 + w + 1, o);
        } else {
            for (int x = 0; x <= w; ++x)
                o[x] = row[std::clamp(x0 + x, 0, planeW - 1)];
        }
    }
}

void LumaFromFetched(const uint8_t* f, int fx, int fy, bool noRounding, uint8_t* out) {
    constexpr int kW = 17;
    const int r1 = noRounding ? 0 : 1;
    const int r2 = noRounding ? 1 : 2;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const uint8_t* p = f + y * kW + x;
            int v;
            if (fx && fy)
                v = (p[0] + p[1] + p[kW] + p[kW + 1] + r2) >> 2;
            else if (fx)
                v = (p[0] + p[1] + r1) >> 1;
            else if (fy)
                v = (p[0] + p[kW] + r1) >> 1;
            else
                v = p[0];
            out[y * 16 + x] = static_cast<uint8_t>(v);
        }
}

}  // namespace

void PredictLuma(const MacroblockPicture& ref, int mbX, int mbY, MotionVector mv, bool noRounding,
                 uint8_t out[256]) {
    const Source s = LumaSource(ref, mbX, mbY, mv);
    uint8_t fetched[17 * 17];
    Fetch(ref.plane[0].data(), ref.Stride(0), ref.mbWidth * 16, ref.mbHeight * 16, s.x, s.y, 16, 16,
          fetched);
    LumaFromFetched(fetched, s.fx, s.fy, noRounding, out);
}

void PredictMacroblock(const MacroblockPicture& ref, int mbX, int mbY, MotionVector mv,
                       bool noRounding, MacroblockPrediction& out) {
    PredictLuma(ref, mbX, mbY, mv, noRounding, out.luma);
    const int cx = ChromaComponent(mv.x);
    const int cy = ChromaComponent(mv.y);
    const int x0 = std::clamp(mbX * 8 + (cx >> 2), -8, ref.mbWidth * 8);
    const int y0 = std::clamp(mbY * 8 + (cy >> 2), -8, ref.mbHeight * 8);
    const int fx = (cx & 3) << 1;
    const int fy = (cy & 3) << 1;
    const int a = (8 - fx) * (8 - fy), b = fx * (8 - fy), c = (8 - fx) * fy, d = fx * fy;
    const int bias = noRounding ? 28 : 32;
    for (int p = 1; p <= 2; ++p) {
        uint8_t f[9 * 9];
        Fetch(ref.plane[p].data(), ref.Stride(p), ref.mbWidth * 8, ref.mbHeight * 8, x0, y0, 8, 8,
              f);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const uint8_t* q = f + y * 9 + x;
                out.chroma[p - 1][y * 8 + x] =
                    static_cast<uint8_t>((a * q[0] + b * q[1] + c * q[9] + d * q[10] + bias) >> 6);
            }
    }
}

bool FastDecodersAgree(const MacroblockPicture& ref, int mbX, int mbY, MotionVector mv,
                       bool noRounding) {
    const Source s = LumaSource(ref, mbX, mbY, mv);
    if (!noRounding || s.fx == s.fy)
        return true;
    uint8_t f[17 * 17];
    Fetch(ref.plane[0].data(), ref.Stride(0), ref.mbWidth * 16, ref.mbHeight * 16, s.x, s.y, 16, 16,
          f);
    // Horizontal: the left sample of each pair is the one lowered. Vertical: the odd rows are.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const uint8_t* p = f + y * 17 + x;
            int lowered, other;
            if (s.fx) {
                lowered = p[0];
                other = p[1];
            } else if (y & 1) {
                lowered = p[0];
                other = p[17];
            } else {
                lowered = p[17];
                other = p[0];
            }
            if (lowered == 0 && (other & 1))
                return false;
        }
    return true;
}

}  // namespace lx::wmv9
