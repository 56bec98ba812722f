// Motion compensation of VC-1 Main profile P pictures with one half-sample bilinear motion
// vector per macroblock (MVMODE "1MV half-pel bilinear"), exactly as a decoder predicts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wmv9/picture.h"

namespace lx::wmv9 {

// FASTUVMC of the sequence header. Off: chroma follows luma to the quarter sample, which a
// moving edge needs (at half-sample chroma the test signal's bars left a chroma residual on
// every edge).
inline constexpr bool kFastChromaVectors = false;

// A luma motion vector in quarter samples. With half-sample vectors both components are even.
struct MotionVector {
    int x = 0;
    int y = 0;
    friend bool operator==(MotionVector a, MotionVector b) { return a.x == b.x && a.y == b.y; }
};

// The prediction of one macroblock: 16x16 luma, 8x8 Cb and Cr, rows packed.
struct MacroblockPrediction {
    uint8_t luma[256];
    uint8_t chroma[2][64];
};

// Predicts macroblock (mbX, mbY) from `reference` displaced by `mv`. Samples outside the
// reference repeat its edge. `noRounding` is the picture's RND: 0 rounds half-sample averages
// up, 1 down. Chroma vectors are derived with FASTUVMC as kFastChromaVectors sets it.
void PredictMacroblock(const MacroblockPicture& reference, int mbX, int mbY, MotionVector mv,
                       bool noRounding, MacroblockPrediction& out);

// Luma only, for the motion search: the 16x16 block at `mv` into `out` (16 a row).
void PredictLuma(const MacroblockPicture& reference, int mbX, int mbY, MotionVector mv,
                 bool noRounding, uint8_t out[256]);

// False when FFmpeg's fast (not bit-exact) x86 averaging would predict this vector differently
// from the exact rule: its rounding-down one-direction averages compute max(a - 1, 0) + b
// rounded up, which differs where a is 0 and b odd. The encoder does not send such vectors, so
// its pictures decode the same with and without bit-exact decoding.
bool FastDecodersAgree(const MacroblockPicture& reference, int mbX, int mbY, MotionVector mv,
                       bool noRounding);

// The reference's luma with its edges repeated kBorder samples out, and its three half-sample
// interpolations under one rounding: every luma prediction of a picture is then a 16x16 block
// of one of them, read in place. Samples there are what a decoder predicts: it clips the
// origin to 16 samples outside and repeats the edges, as the border does.
struct ReferencePlanes {
    static constexpr int kBorder = 32;
    int mbWidth = 0;
    int mbHeight = 0;
    int stride = 0;
    int rows = 0;  // of each plane, border included
    bool noRounding = false;
    // Rows made so far: the whole-sample plane's, and the interpolations'.
    int wholeRows = 0;
    int builtRows = 0;
    std::vector<uint8_t> phase[4];  // [2 * fy + fx]: whole, half right, half below, both

    // The first sample of the prediction of macroblock (mbX, mbY) by `mv`.
    const uint8_t* Block(int mbX, int mbY, MotionVector mv) const {
        const int x = std::clamp(mbX * 16 + (mv.x >> 2), -16, mbWidth * 16);
        const int y = std::clamp(mbY * 16 + (mv.y >> 2), -16, mbHeight * 16);
        const int p = (mv.y & 2) | ((mv.x & 2) >> 1);
        return phase[p].data() + static_cast<ptrdiff_t>(y + kBorder) * stride + x + kBorder;
    }
    // The whole-sample plane at (x, y), which may lie in the border.
    const uint8_t* Whole(int x, int y) const {
        return phase[0].data() + static_cast<ptrdiff_t>(y + kBorder) * stride + x + kBorder;
    }

    // The rows of the planes every prediction of macroblock row mbY lies within.
    int RowsFor(int mbY) const;
};

// Fills `out` from `reference` for pictures whose RND is `noRounding`.
void BuildReferencePlanes(const MacroblockPicture& reference, bool noRounding,
                          ReferencePlanes& out);
// The same a few rows at a time, so that the rows are still in the cache when the macroblocks
// read them: Prepare sizes the planes and makes no row; Extend makes the rows up to `rows`
// (border included) not made yet.
void PrepareReferencePlanes(const MacroblockPicture& reference, bool noRounding,
                            ReferencePlanes& out);
void ExtendReferencePlanes(const MacroblockPicture& reference, int rows, ReferencePlanes& out);

// As PredictMacroblock and FastDecodersAgree, with the luma from `planes` (built from
// `reference` with the picture's rounding).
void PredictMacroblock(const ReferencePlanes& planes, const MacroblockPicture& reference, int mbX,
                       int mbY, MotionVector mv, MacroblockPrediction& out);
bool FastDecodersAgreeOnPlanes(const ReferencePlanes& planes, int mbX, int mbY, MotionVector mv);
// Only one-direction half samples under rounding down can differ: the rest answer here.
inline bool FastDecodersAgree(const ReferencePlanes& planes, int mbX, int mbY, MotionVector mv) {
    if (!planes.noRounding || ((mv.x ^ mv.y) & 2) == 0)
        return true;
    return FastDecodersAgreeOnPlanes(planes, mbX, mbY, mv);
}

}  // namespace lx::wmv9
