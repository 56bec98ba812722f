// The VC-1 8x8 transform: an integer forward transform whose scaling is folded into
// quantisation, and the inverse exactly as SMPTE 421M defines it (16-bit intermediate rows).
#pragma once

#include <cstdint>

namespace lx::wmv9 {

// How a block's transform becomes levels. The forward transform computes Y = B X B' in integers,
// B the inverse's basis; the coefficient the inverse wants is Y * 1024 / (n_u * n_v), n_k the
// squared norm of basis row k. `scale` folds that and the step together, so that a level is
// min(|Y| * scale + bias, limit), truncated, with Y's sign.
struct BlockQuantiser {
    alignas(16) float scale[64];
    alignas(16) float bias[64];
    alignas(16) float limit[64];
};

// Every position of the block with `acStep`, `acBias` (a fraction of a step) and `acLimit`;
// then, when dcStep > 0, position 0 with its own step, bias and limit.
void MakeBlockQuantiser(int acStep, float acBias, int acLimit, int dcStep, float dcBias,
                        int dcLimit, BlockQuantiser* q);

// The coefficient the inverse transform wants at `position` (row * 8 + column) for the forward
// transform's integer output `y`: y * 1024 / (n_u * n_v).
double CoefficientOf(int position, int32_t y);

// Y = B X B' of the 8x8 values at `src`, `stride` values a row, Y[row * 8 + column]. Residuals
// must lie within -255..255.
void ForwardTransform8x8(const int16_t* src, int stride, int32_t y[64]);
void ForwardTransform8x8(const uint8_t* src, int stride, int32_t y[64]);

// Transform and quantisation in one: levels[row * 8 + column]; true when any level is not 0.
// These take the SSE2 path where the target has it; the portable:: ones are the plain C the
// SSE2 path must agree with to the bit.
bool TransformQuantise(const int16_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]);
bool TransformQuantise(const uint8_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]);
namespace portable {
bool TransformQuantise(const int16_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]);
bool TransformQuantise(const uint8_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]);
}  // namespace portable

// The SSE2 path alone, which TransformQuantise leaves for AVX2 in its column pass where the
// processor has it (the plain path where the build has no SSE2).
namespace sse2 {
bool TransformQuantise(const int16_t* src, int stride, const BlockQuantiser& q, int16_t levels[64]);
bool TransformQuantise(const uint8_t* src, int stride, const BlockQuantiser& q, int16_t levels[64]);
}  // namespace sse2

// Whether TransformQuantise takes a vector path in this build, and whether AVX2 on this
// processor.
bool TransformHasSimd();
bool TransformHasAvx2();

// In place: dequantised coefficients (row * 8 + column) in, pixel values out (not clamped).
// The SSE2 path where the target has it, the same to the bit as the plain one.
void InverseTransform8x8(int16_t block[64]);
namespace portable {
void InverseTransform8x8(int16_t block[64]);
}  // namespace portable

// What InverseTransform8x8 gives for every sample of a block whose only coefficient is `dc`.
int16_t InverseTransformDc(int16_t dc);

}  // namespace lx::wmv9
