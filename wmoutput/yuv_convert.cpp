#include "wmoutput/yuv_convert.h"

#include <cstddef>

namespace lx {

void Yuy2ToI420(const uint8_t* src, int srcStride, int width, int height, uint8_t* y, int yStride,
                uint8_t* u, int uStride, uint8_t* v, int vStride) {
    const int pairs = width / 2;
    for (int row = 0; row < height; row += 2) {
        const uint8_t* a = src + std::ptrdiff_t(row) * srcStride;
        const bool two = row + 1 < height;
        const uint8_t* b = two ? a + srcStride : a;
        uint8_t* y0 = y + std::ptrdiff_t(row) * yStride;
        uint8_t* y1 = y0 + yStride;
        uint8_t* uo = u + std::ptrdiff_t(row / 2) * uStride;
        uint8_t* vo = v + std::ptrdiff_t(row / 2) * vStride;
        for (int i = 0; i < pairs; ++i) {
            const uint8_t* pa = a + 4 * i;
            const uint8_t* pb = b + 4 * i;
            y0[2 * i] = pa[0];
            y0[2 * i + 1] = pa[2];
            if (two) {
                y1[2 * i] = pb[0];
                y1[2 * i + 1] = pb[2];
            }
            uo[i] = uint8_t((pa[1] + pb[1] + 1) >> 1);
            vo[i] = uint8_t((pa[3] + pb[3] + 1) >> 1);
        }
    }
}

}  // namespace lx
