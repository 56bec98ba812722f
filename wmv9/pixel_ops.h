// The per-block sample loops of motion search and compensation: sums of absolute differences
// and the decoder's interpolations, with an SSE2 path beside the plain C one it must equal.
#pragma once

#include <cstdint>

namespace lx::wmv9 {

// The sum of absolute differences of two 16x16 blocks.
int Sad16x16(const uint8_t* a, int aStride, const uint8_t* b, int bStride);

// The sums of absolute differences of one 16x16 block `a` against four, b[0..3] (all at
// bStride): the search's neighbours at once, `a` read once.
void Sad16x16x4(const uint8_t* a, int aStride, const uint8_t* const b[4], int bStride, int out[4]);

// The sum of absolute differences of a 16x16 block from its mean, (sum + 128) >> 8.
int Deviation16x16(const uint8_t* a, int stride);

// The 16x16 luma prediction from whole-sample origin `p`: fx, fy 0 or 1 for a half sample to
// the right or below (a 17th column or row is read then). `noRounding` is the picture's RND:
// averages round up without it, down with it. Out: 16 samples a row.
void InterpolateLuma16(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                       uint8_t out[256]);

// The 8x8 chroma prediction from origin `p` at fx, fy eighths of a sample (bilinear; a 9th
// column and row are read). Out: 8 samples a row.
void InterpolateChroma8(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                        uint8_t out[64]);

// Whether a one-direction half-sample average of the 16x16 block at `p` (to the right when
// `horizontal`, else below) has a pair the fast decoders round down differently: the lowered
// sample 0 and the other odd. Horizontally the left sample of each pair is the one lowered;
// vertically the lower one on the block's even rows and the upper one on its odd rows.
bool FastAveragingDiffers(const uint8_t* p, int stride, bool horizontal);

// The three half-sample interpolations of `count` samples of row `a` (and of `b`, the row
// below): right[x] between a[x] and a[x + 1], below[x] between a[x] and b[x], both[x] of all
// four; rounded as InterpolateLuma16 rounds. Reads a[count] and b[count].
void InterpolateRow(const uint8_t* a, const uint8_t* b, int count, bool noRounding,
                    uint8_t* right, uint8_t* below, uint8_t* both);

// The 8x8 residual s - p (8 values a row into `out`), with its sum of absolute values and its
// sum of squares.
void Residual8x8(const uint8_t* s, int sStride, const uint8_t* p, int pStride, int16_t out[64],
                 int* sad, int* squares);

// d = clamp(p + r, 0, 255) over an 8x8 block; r holds 8 values a row.
void AddResidual8x8(const uint8_t* p, int pStride, const int16_t r[64], uint8_t* d, int dStride);

// InterpolateRow without its AVX2 loop, which it takes where the processor has AVX2.
namespace sse2 {
void InterpolateRow(const uint8_t* a, const uint8_t* b, int count, bool noRounding, uint8_t* right,
                    uint8_t* below, uint8_t* both);
}  // namespace sse2

// Whether the functions above take a vector path in this build.
bool PixelOpsHaveSimd();

namespace portable {
int Sad16x16(const uint8_t* a, int aStride, const uint8_t* b, int bStride);
void Sad16x16x4(const uint8_t* a, int aStride, const uint8_t* const b[4], int bStride, int out[4]);
int Deviation16x16(const uint8_t* a, int stride);
void InterpolateLuma16(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                       uint8_t out[256]);
void InterpolateChroma8(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                        uint8_t out[64]);
bool FastAveragingDiffers(const uint8_t* p, int stride, bool horizontal);
void InterpolateRow(const uint8_t* a, const uint8_t* b, int count, bool noRounding,
                    uint8_t* right, uint8_t* below, uint8_t* both);
void Residual8x8(const uint8_t* s, int sStride, const uint8_t* p, int pStride, int16_t out[64],
                 int* sad, int* squares);
void AddResidual8x8(const uint8_t* p, int pStride, const int16_t r[64], uint8_t* d, int dStride);
}  // namespace portable

}  // namespace lx::wmv9
