// The VC-1 8x8 transform: a floating-point forward transform scaled to the decoder's integer
// inverse, and the inverse exactly as SMPTE 421M defines it (16-bit intermediate rows).
#pragma once

#include <cstdint>

namespace lx::wmv9 {

// coefficients[row * 8 + column] of the 8x8 pixels at `src` (stride in bytes), rounded to the
// nearest integer, so that InverseTransform8x8 of them gives back the pixels within rounding.
void ForwardTransform8x8(const uint8_t* src, int stride, int32_t coefficients[64]);
// The same for a residual (prediction error) of 8x8 values at `src`, `stride` values a row.
void ForwardTransform8x8(const int16_t* src, int stride, int32_t coefficients[64]);

// In place: dequantised coefficients (row * 8 + column) in, pixel values out (not clamped).
void InverseTransform8x8(int16_t block[64]);

}  // namespace lx::wmv9
