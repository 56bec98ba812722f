// Packed 4:2:2 (YUY2: Y0 U Y1 V) to planar 4:2:0, the encoders' input, at the same size.
#pragma once

#include <cstdint>

namespace lx {

// Luma is copied; each chroma sample is the rounded mean of the two rows it covers (an odd last
// row stands alone). width must be even. Strides in bytes.
void Yuy2ToI420(const uint8_t* src, int srcStride, int width, int height, uint8_t* y, int yStride,
                uint8_t* u, int uStride, uint8_t* v, int vStride);

}  // namespace lx
