// Motion vectors of P pictures with one vector per macroblock: the prediction from the
// neighbours (median, pull-back into the picture, hybrid choice) and the MVDATA code of the
// differential, as SMPTE 421M defines them for Main profile half-sample vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "wmv9/motion_compensation.h"

namespace lx::wmv9 {

// The range of a vector (MVRANGE off): x in [-256, 254], y in [-128, 126] quarter samples.
inline constexpr int kRangeX = 256;
inline constexpr int kRangeY = 128;

// The vectors of the macroblocks coded so far, one per macroblock, raster order.
struct VectorField {
    int mbWidth = 0;
    int mbHeight = 0;
    std::vector<MotionVector> v;
    void Reset(int w, int h) {
        mbWidth = w;
        mbHeight = h;
        v.assign(static_cast<size_t>(w) * h, MotionVector{});
    }
    MotionVector& At(int x, int y) { return v[static_cast<size_t>(y) * mbWidth + x]; }
    const MotionVector& At(int x, int y) const { return v[static_cast<size_t>(y) * mbWidth + x]; }
};

struct VectorPrediction {
    MotionVector predictor;  // what the decoder predicts without a hybrid bit
    bool hybrid = false;     // a HYBRIDPRED bit follows: 1 takes `above`, 0 `left`
    MotionVector above;
    MotionVector left;
    // The predictor the bit selects.
    MotionVector Choice(bool takeAbove) const {
        return hybrid ? (takeAbove ? above : left) : predictor;
    }
};

// The prediction for macroblock (mbX, mbY) from the vectors coded before it.
VectorPrediction PredictVector(const VectorField& field, int mbX, int mbY);

// The vector the decoder forms from `predictor` and a differential (both quarter samples).
MotionVector AddDifferential(MotionVector predictor, MotionVector differential);

// The differential, in half samples, that takes `predictor` to `mv` (wrapped into the range).
MotionVector DifferentialOf(MotionVector predictor, MotionVector mv);

// One MVDATA element: its symbol in the MVTAB code set and the bits after it.
struct MvDataCode {
    int symbol = 0;      // 0..72
    uint32_t extra = 0;  // sent after the code, most significant bit first
    int extraBits = 0;
};

// The code of a half-sample differential and whether the macroblock has coefficients. A zero
// differential without coefficients has no code (that macroblock is skipped instead).
MvDataCode CodeDifferential(MotionVector halfSamples, bool hasCoefficients);

// Bits of that code under code set `table` (MVTAB 0..3).
int MvDataBits(const MvDataCode& code, int table);

}  // namespace lx::wmv9
