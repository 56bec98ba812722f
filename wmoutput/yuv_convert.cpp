// YUY2 to planar 4:2:0 with libyuv.
#include "wmoutput/yuv_convert.h"

#include <libyuv/convert.h>

namespace lx {

// libyuv picks its SSE2 / AVX2 rows for this processor at the first call; chroma is pavgb of
// the two rows ((a + b + 1) >> 1) and an odd last row takes its own chroma, as promised.
void Yuy2ToI420(const uint8_t* src, int srcStride, int width, int height, uint8_t* y, int yStride,
                uint8_t* u, int uStride, uint8_t* v, int vStride) {
    libyuv::YUY2ToI420(src, srcStride, y, yStride, u, uStride, v, vStride, width, height);
}

}  // namespace lx
