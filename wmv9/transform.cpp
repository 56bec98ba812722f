#include "wmv9/transform.h"

namespace lx::wmv9 {
namespace {

// The integer basis of the inverse transform: row k holds basis function k.
constexpr int kBasis[8][8] = {
    {12, 12, 12, 12, 12, 12, 12, 12},     {16, 15, 9, 4, -4, -9, -15, -16},
    {16, 6, -6, -16, -16, -6, 6, 16},     {15, -4, -16, -9, 9, 16, 4, -15},
    {12, -12, -12, 12, 12, -12, -12, 12}, {9, -16, 4, 15, -15, -4, 16, -9},
    {6, -16, 16, -6, -6, 16, -16, 6},     {4, -9, 15, -16, 16, -15, 9, -4},
};

// The inverse is X = B' C B / 1024 with B B' = diag(n_k), so C = (32 B / n) X (32 B / n)'.
// Kept transposed (m[x][k]) so that the loops below run across k, which vectorises.
struct ForwardMatrix {
    float m[8][8];
    ForwardMatrix() {
        for (int k = 0; k < 8; ++k) {
            double norm = 0;
            for (int x = 0; x < 8; ++x)
                norm += kBasis[k][x] * kBasis[k][x];
            for (int x = 0; x < 8; ++x)
                m[x][k] = static_cast<float>(32.0 * kBasis[k][x] / norm);
        }
    }
};
const ForwardMatrix kForward;

template <typename Sample>
void Forward(const Sample* src, int stride, int32_t coefficients[64]) {
    float rows[8][8] = {};  // rows[y][v]: each pixel row transformed horizontally
    for (int y = 0; y < 8; ++y) {
        const Sample* p = src + y * stride;
        for (int x = 0; x < 8; ++x) {
            const float sample = p[x];
            for (int v = 0; v < 8; ++v)
                rows[y][v] += kForward.m[x][v] * sample;
        }
    }
    float out[8][8] = {};  // out[u][v]: then each column vertically
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            const float weight = kForward.m[y][u];
            for (int v = 0; v < 8; ++v)
                out[u][v] += weight * rows[y][v];
        }
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            const float c = out[u][v];
            coefficients[u * 8 + v] = static_cast<int32_t>(c >= 0 ? c + 0.5f : c - 0.5f);
        }
}

}  // namespace

void ForwardTransform8x8(const uint8_t* src, int stride, int32_t coefficients[64]) {
    Forward(src, stride, coefficients);
}

void ForwardTransform8x8(const int16_t* src, int stride, int32_t coefficients[64]) {
    Forward(src, stride, coefficients);
}

void InverseTransform8x8(int16_t block[64]) {
    // First each row (horizontal), rounding by 4 and shifting by 3, kept in 16 bits as the
    // decoder keeps it; then each column, rounding by 64 (plus 1 in the lower half) and
    // shifting by 7.
    int16_t rows[64];
    for (int r = 0; r < 8; ++r) {
        const int16_t* s = block + r * 8;
        const int t1 = 12 * (s[0] + s[4]) + 4;
        const int t2 = 12 * (s[0] - s[4]) + 4;
        const int t3 = 16 * s[2] + 6 * s[6];
        const int t4 = 6 * s[2] - 16 * s[6];
        const int e0 = t1 + t3, e1 = t2 + t4, e2 = t2 - t4, e3 = t1 - t3;
        const int o0 = 16 * s[1] + 15 * s[3] + 9 * s[5] + 4 * s[7];
        const int o1 = 15 * s[1] - 4 * s[3] - 16 * s[5] - 9 * s[7];
        const int o2 = 9 * s[1] - 16 * s[3] + 4 * s[5] + 15 * s[7];
        const int o3 = 4 * s[1] - 9 * s[3] + 15 * s[5] - 16 * s[7];
        int16_t* d = rows + r * 8;
        d[0] = static_cast<int16_t>((e0 + o0) >> 3);
        d[1] = static_cast<int16_t>((e1 + o1) >> 3);
        d[2] = static_cast<int16_t>((e2 + o2) >> 3);
        d[3] = static_cast<int16_t>((e3 + o3) >> 3);
        d[4] = static_cast<int16_t>((e3 - o3) >> 3);
        d[5] = static_cast<int16_t>((e2 - o2) >> 3);
        d[6] = static_cast<int16_t>((e1 - o1) >> 3);
        d[7] = static_cast<int16_t>((e0 - o0) >> 3);
    }
    for (int c = 0; c < 8; ++c) {
        const int16_t* s = rows + c;
        const int t1 = 12 * (s[0] + s[32]) + 64;
        const int t2 = 12 * (s[0] - s[32]) + 64;
        const int t3 = 16 * s[16] + 6 * s[48];
        const int t4 = 6 * s[16] - 16 * s[48];
        const int e0 = t1 + t3, e1 = t2 + t4, e2 = t2 - t4, e3 = t1 - t3;
        const int o0 = 16 * s[8] + 15 * s[24] + 9 * s[40] + 4 * s[56];
        const int o1 = 15 * s[8] - 4 * s[24] - 16 * s[40] - 9 * s[56];
        const int o2 = 9 * s[8] - 16 * s[24] + 4 * s[40] + 15 * s[56];
        const int o3 = 4 * s[8] - 9 * s[24] + 15 * s[40] - 16 * s[56];
        int16_t* d = block + c;
        d[0] = static_cast<int16_t>((e0 + o0) >> 7);
        d[8] = static_cast<int16_t>((e1 + o1) >> 7);
        d[16] = static_cast<int16_t>((e2 + o2) >> 7);
        d[24] = static_cast<int16_t>((e3 + o3) >> 7);
        d[32] = static_cast<int16_t>((e3 - o3 + 1) >> 7);
        d[40] = static_cast<int16_t>((e2 - o2 + 1) >> 7);
        d[48] = static_cast<int16_t>((e1 - o1 + 1) >> 7);
        d[56] = static_cast<int16_t>((e0 - o0 + 1) >> 7);
    }
}

}  // namespace lx::wmv9
