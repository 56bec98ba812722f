// Predicting motion vectors from the neighbours and coding their differentials (MVDATA).
#include "wmv9/motion_vector_coding.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "wmv9/tables.h"

namespace lx::wmv9 {
namespace {

// The smaller of a and b is a floor and the larger a cap for c: 2, 10 and 6 give max(2, min(10,
// 6)) = 6.
int Median(int a, int b, int c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Wraps modulo 2 * range into [-range, range - 1]. The mask needs range to be a power of two: with
// 256, v = 260 gives (516 & 511) - 256 = -252.
int Wrap(int v, int range) {
    return ((v + range) & (2 * range - 1)) - range;
}

// Size classes of one differential component in half samples: class c codes magnitudes
// kOffset[c] .. kOffset[c] + 2^(kSize[c] - 1) - 1 with kSize[c] bits (sign last).
constexpr int kOffset[6] = {0, 1, 3, 7, 15, 31};
constexpr int kSize[6] = {0, 2, 3, 4, 5, 7};
constexpr int kEscapeIndex = 35;

// Class 5 ends at 31 + 63 = 94. A larger magnitude returns -1, which sends CodeDifferential to the
// escape.
int ClassOf(int magnitude) {
    for (int c = 0; c < 6; ++c)
        if (magnitude <= kOffset[c] + (c ? (1 << (kSize[c] - 1)) - 1 : 0))
            return c;
    return -1;
}

}  // namespace

VectorPrediction PredictVector(const VectorField& f, int mbX, int mbY) {
    const bool aValid = mbY > 0;
    const bool bValid = aValid && f.mbWidth > 1;
    const bool cValid = mbX > 0;
    const MotionVector a = aValid ? f.At(mbX, mbY - 1) : MotionVector{};
    const MotionVector b =
        bValid ? f.At(mbX == f.mbWidth - 1 ? mbX - 1 : mbX + 1, mbY - 1) : MotionVector{};
    const MotionVector c = cValid ? f.At(mbX - 1, mbY) : MotionVector{};
    MotionVector p;
    // With two valid neighbours the missing one still enters the median as zero, as c does in the
    // left column below the first row.
    if (int{aValid} + int{bValid} + int{cValid} > 1)
        p = {Median(a.x, b.x, c.x), Median(a.y, b.y, c.y)};
    else if (aValid)
        p = a;
    else if (cValid)
        p = c;
    else if (bValid)
        p = b;
    // Pulled back so that the predicted block overlaps the picture.
    const int qx = mbX << 6, qy = mbY << 6;
    // A macroblock is 64 quarter samples wide, so these limits and -60 (15 samples) leave at least
    // one sample of overlap.
    const int maxX = (f.mbWidth << 6) - 4, maxY = (f.mbHeight << 6) - 4;
    if (qx + p.x < -60)
        p.x = -60 - qx;
    if (qy + p.y < -60)
        p.y = -60 - qy;
    if (qx + p.x > maxX)
        p.x = maxX - qx;
    if (qy + p.y > maxY)
        p.y = maxY - qy;
    VectorPrediction out;
    out.predictor = p;
    out.above = a;
    out.left = c;
    // Measured from the predictor after its pull-back, while `above` and `left` stay as stored. A
    // summed distance of exactly 32 quarter samples (8 samples) sends no bit.
    if (aValid && cValid)
        out.hybrid = std::abs(p.x - a.x) + std::abs(p.y - a.y) > 32 ||
                     std::abs(p.x - c.x) + std::abs(p.y - c.y) > 32;
    return out;
}

MotionVector AddDifferential(MotionVector p, MotionVector d) {
    return {Wrap(p.x + d.x, kRangeX), Wrap(p.y + d.y, kRangeY)};
}

// Even components make the halving exact: from 250 to -242 the difference -492 wraps to 20, so 10
// is returned. AddDifferential needs it doubled again.
MotionVector DifferentialOf(MotionVector p, MotionVector mv) {
    return {Wrap(mv.x - p.x, kRangeX) / 2, Wrap(mv.y - p.y, kRangeY) / 2};
}

MvDataCode CodeDifferential(MotionVector d, bool hasCoefficients) {
    MvDataCode code;
    const int cx = ClassOf(std::abs(d.x));
    const int cy = ClassOf(std::abs(d.y));
    int index = cx + 6 * cy;
    // Class 5 in both components would also be index 35, so that pair is escaped too. The escape
    // holds x in 8 bits and y in 7, two's complement.
    if (cx < 0 || cy < 0 || index == kEscapeIndex) {
        index = kEscapeIndex;
        code.extra = (static_cast<uint32_t>(d.x) & 255u) << 7 | (static_cast<uint32_t>(d.y) & 127u);
        code.extraBits = 15;
    } else {
        // For (4, -1), x is class 2 and adds 010, y is class 1 and adds 01: extra is 9 in 5 bits,
        // at index 8.
        for (const auto& [v, c] : {std::pair{d.x, cx}, std::pair{d.y, cy}}) {
            if (c == 0)
                continue;
            const uint32_t value =
                static_cast<uint32_t>(std::abs(v) - kOffset[c]) << 1 | (v < 0 ? 1u : 0u);
            code.extra = code.extra << kSize[c] | value;
            code.extraBits += kSize[c];
        }
    }
    // A zero differential without coefficients would give -1, which MvDataBits must not be passed.
    code.symbol = hasCoefficients ? index + 36 : index - 1;
    return code;
}

int MvDataBits(const MvDataCode& code, int table) {
    return kMvDiff[table][code.symbol].bits + code.extraBits;
}

}  // namespace lx::wmv9
