// Block sums of absolute differences and the decoder's interpolations: plain C, and SSE2 beside it.
#include "wmv9/pixel_ops.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace lx::wmv9 {

namespace portable {

// The sum is at most 256 * 255 = 65280, so an int holds it with ample room. The SSE2 version
// returns the same value.
int Sad16x16(const uint8_t* a, int aStride, const uint8_t* b, int bStride) {
    int sad = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            sad += std::abs(a[y * aStride + x] - b[y * bStride + x]);
    return sad;
}

void Sad16x16x4(const uint8_t* a, int aStride, const uint8_t* const b[4], int bStride, int out[4]) {
    for (int k = 0; k < 4; ++k)
        out[k] = Sad16x16(a, aStride, b[k], bStride);
}

// Two passes, because the mean must be known before the distances from it can be summed. A flat
// block gives 0.
int Deviation16x16(const uint8_t* a, int stride) {
    int sum = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            sum += a[y * stride + x];
    // Rounded to nearest over the 256 samples. The largest sum, 65280, gives 255, so the mean
    // still fits a byte, which the SSE2 version relies on.
    const int mean = (sum + 128) >> 8;
    int deviation = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            deviation += std::abs(a[y * stride + x] - mean);
    return deviation;
}

// fx and fy are flags here: any nonzero value means a half sample in that direction. A set fx
// reads a 17th column and a set fy a 17th row, so the caller must have those samples in memory.
void InterpolateLuma16(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                       uint8_t out[256]) {
    // Samples 3 and 4 average to 4 with r1 = 1 and to 3 with r1 = 0. For four samples summing to
    // 6, r2 = 2 gives 2 and r2 = 1 gives 1.
    const int r1 = noRounding ? 0 : 1;
    const int r2 = noRounding ? 1 : 2;
    for (int y = 0; y < 16; ++y) {
        const uint8_t* s = p + y * stride;
        uint8_t* o = out + y * 16;
        if (fx && fy)
            for (int x = 0; x < 16; ++x)
                o[x] = static_cast<uint8_t>(
                    (s[x] + s[x + 1] + s[x + stride] + s[x + stride + 1] + r2) >> 2);
        else if (fx)
            for (int x = 0; x < 16; ++x)
                o[x] = static_cast<uint8_t>((s[x] + s[x + 1] + r1) >> 1);
        else if (fy)
            for (int x = 0; x < 16; ++x)
                o[x] = static_cast<uint8_t>((s[x] + s[x + stride] + r1) >> 1);
        else
            std::memcpy(o, s, 16);
    }
}

// Reads nine rows of nine samples even where fx or fy is 0, since the neighbours are then still
// loaded and multiplied by zero.
void InterpolateChroma8(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                        uint8_t out[64]) {
    // The four weights add up to 64 for any fx and fy, which is why the shift by 6 keeps the
    // brightness. With fx = 2 and fy = 0 they are 48, 16, 0 and 0.
    const int a = (8 - fx) * (8 - fy), b = fx * (8 - fy), c = (8 - fx) * fy, d = fx * fy;
    // With fx = 4 and fy = 0, samples 10 and 11 sum to 672: a bias of 32 gives 704 >> 6 = 11, and
    // 28 gives 700 >> 6 = 10.
    const int bias = noRounding ? 28 : 32;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* q = p + y * stride + x;
            out[y * 8 + x] = static_cast<uint8_t>(
                (a * q[0] + b * q[1] + c * q[stride] + d * q[stride + 1] + bias) >> 6);
        }
}

// Looks for a pair where lowering the first sample by one is cut off at 0 and the result changes.
// For 0 and 5 the exact rounding-down average is 2, but (0 + 5 + 1) >> 1 is 3; for 2 and 5 both
// ways give 3. The test assumes rounding down, so it has no meaning for pictures that round up.
bool FastAveragingDiffers(const uint8_t* p, int stride, bool horizontal) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const uint8_t* s = p + y * stride + x;
            int lowered, other;
            if (horizontal) {
                lowered = s[0];
                other = s[1];
            } else if (y & 1) {
                lowered = s[0];
                other = s[stride];
            } else {
                // In the vertical case the lowered sample alternates: the row below on even rows,
                // the row itself on odd ones. Swapping the two would flag the wrong vectors.
                lowered = s[stride];
                other = s[0];
            }
            if (lowered == 0 && (other & 1))
                return true;
        }
    return false;
}

// Makes one row of all three half-sample planes from row `a` and the row `b` below it. Both inputs
// must hold count + 1 samples, because the last output reads a[count] and b[count]. The outputs
// must not overlap the inputs: a[x] is read again after right[x] is written.
void InterpolateRow(const uint8_t* a, const uint8_t* b, int count, bool noRounding,
                    uint8_t* right, uint8_t* below, uint8_t* both) {
    const int r1 = noRounding ? 0 : 1, r2 = noRounding ? 1 : 2;
    for (int x = 0; x < count; ++x) {
        right[x] = static_cast<uint8_t>((a[x] + a[x + 1] + r1) >> 1);
        below[x] = static_cast<uint8_t>((a[x] + b[x] + r1) >> 1);
        both[x] = static_cast<uint8_t>((a[x] + a[x + 1] + b[x] + b[x + 1] + r2) >> 2);
    }
}

// Source minus prediction, each difference within -255..255, with both error measures taken in the
// same pass. The squares add up to at most 64 * 65025 = 4161600, well inside an int.
void Residual8x8(const uint8_t* s, int sStride, const uint8_t* p, int pStride, int16_t out[64],
                 int* sad, int* squares) {
    int a = 0, q = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int r = s[y * sStride + x] - p[y * pStride + x];
            out[y * 8 + x] = static_cast<int16_t>(r);
            a += std::abs(r);
            q += r * r;
        }
    *sad = a;
    *squares = q;
}

// The inverse step of Residual8x8, clamped because a residual that has been altered can leave the
// sample range: 250 + 10 is stored as 255 and 3 - 8 as 0.
void AddResidual8x8(const uint8_t* p, int pStride, const int16_t r[64], uint8_t* d, int dStride) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int v = p[y * pStride + x] + r[y * 8 + x];
            d[y * dStride + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

}  // namespace portable

#if defined(__SSE2__)

namespace {

// Unaligned load, needed because motion vectors and the x + 1 neighbour put blocks at any address.
inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Touches just 8 bytes of memory and zeroes the upper half, so an 8-sample row is not read past
// its end.
inline __m128i Load8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// _mm_sad_epu8 leaves one sum in each 64-bit half. Their low 32 bits are enough, as a whole 16x16
// block adds up to no more than 65280.
inline int Total(__m128i sads) {
    return _mm_cvtsi128_si32(sads) + _mm_cvtsi128_si32(_mm_srli_si128(sads, 8));
}

// (a + b + 1) >> 1, or (a + b) >> 1 when rounding down.
inline __m128i Average(__m128i a, __m128i b, __m128i down) {
    // _mm_avg_epu8 always rounds up, and the low bit of a ^ b is set exactly when a + b is odd,
    // the one case where that matters. For 3 and 4 the average 4 loses (7 & 1) and becomes 3.
    // `down` must hold 1 in each byte to round down, or 0 to leave the average alone.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), down));
}

}  // namespace

int Sad16x16(const uint8_t* a, int aStride, const uint8_t* b, int bStride) {
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 16; ++y)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(a + y * aStride), Load16(b + y * bStride)));
    return Total(acc);
}

// Loads each source row once and compares it with all four blocks, which must share one stride.
// Pointers in `b` may repeat, so a caller with fewer than four blocks can fill the spare places
// with one it already has.
void Sad16x16x4(const uint8_t* a, int aStride, const uint8_t* const b[4], int bStride, int out[4]) {
    __m128i acc0 = _mm_setzero_si128(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int y = 0; y < 16; ++y) {
        const __m128i s = Load16(a + y * aStride);
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * bStride;
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(s, Load16(b[0] + at)));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(s, Load16(b[1] + at)));
        acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(s, Load16(b[2] + at)));
        acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(s, Load16(b[3] + at)));
    }
    out[0] = Total(acc0);
    out[1] = Total(acc1);
    out[2] = Total(acc2);
    out[3] = Total(acc3);
}

int Deviation16x16(const uint8_t* a, int stride) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    // The absolute difference from zero is the sample itself, so this pass yields the plain sum of
    // the block.
    for (int y = 0; y < 16; ++y)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(a + y * stride), zero));
    // The cast keeps the bit pattern: a mean of 200 becomes a negative char, but _mm_sad_epu8
    // reads the byte as unsigned 200 again.
    const __m128i mean = _mm_set1_epi8(static_cast<char>((Total(acc) + 128) >> 8));
    acc = zero;
    for (int y = 0; y < 16; ++y)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(a + y * stride), mean));
    return Total(acc);
}

void InterpolateLuma16(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                       uint8_t out[256]) {
    __m128i* o = reinterpret_cast<__m128i*>(out);
    const __m128i down = _mm_set1_epi8(noRounding ? 1 : 0);
    // The two-direction case cannot be built from two Average steps, because rounding twice can
    // differ from rounding the sum of four once. It therefore widens to 16 bits, where 4 * 255 + 2
    // = 1022 fits easily.
    if (fx && fy) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i r2 = _mm_set1_epi16(noRounding ? 1 : 2);
        // Sums of horizontal pairs, 16 bits, for the row and the one below.
        auto pairs = [&](const uint8_t* s, __m128i* lo, __m128i* hi) {
            // Reads s[0] to s[16], so 17 samples of each row must exist.
            const __m128i a = Load16(s), b = Load16(s + 1);
            *lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
            *hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        };
        __m128i lo, hi;
        pairs(p, &lo, &hi);
        for (int y = 0; y < 16; ++y) {
            __m128i nlo, nhi;
            // The loop reaches row 16, one below the block, when y is 15.
            pairs(p + (y + 1) * stride, &nlo, &nhi);
            const __m128i l = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo, nlo), r2), 2);
            const __m128i h = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi, nhi), r2), 2);
            // After the shift the values are at most 255, so the saturating pack changes none of
            // them and puts the low and high halves back in sample order.
            _mm_storeu_si128(o + y, _mm_packus_epi16(l, h));
            // The pair sums of the row below serve as the upper sums of the next row, so each row
            // is loaded and added once.
            lo = nlo;
            hi = nhi;
        }
    } else if (fx) {
        for (int y = 0; y < 16; ++y)
            _mm_storeu_si128(
                o + y, Average(Load16(p + y * stride), Load16(p + y * stride + 1), down));
    } else if (fy) {
        // The same carry as above with whole samples: `a` is the current row and `b` the one
        // below, and 17 rows are read.
        __m128i a = Load16(p);
        for (int y = 0; y < 16; ++y) {
            const __m128i b = Load16(p + (y + 1) * stride);
            _mm_storeu_si128(o + y, Average(a, b, down));
            a = b;
        }
    } else {
        for (int y = 0; y < 16; ++y)
            _mm_storeu_si128(o + y, Load16(p + y * stride));
    }
}

void InterpolateChroma8(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                        uint8_t out[64]) {
    // This path needs no neighbours, so unlike the portable loop it does not read the ninth row or
    // column.
    if (fx == 0 && fy == 0) {
        // (64 q + bias) >> 6 with a bias below 64: the samples themselves.
        for (int y = 0; y < 8; ++y)
            std::memcpy(out + y * 8, p + y * stride, 8);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    // 16 bits suffice throughout: the weights total 64, so the largest sum with its bias is 64 *
    // 255 + 32 = 16352, and _mm_mullo_epi16 loses nothing.
    const __m128i a = _mm_set1_epi16(static_cast<short>((8 - fx) * (8 - fy)));
    const __m128i b = _mm_set1_epi16(static_cast<short>(fx * (8 - fy)));
    const __m128i c = _mm_set1_epi16(static_cast<short>((8 - fx) * fy));
    const __m128i d = _mm_set1_epi16(static_cast<short>(fx * fy));
    const __m128i bias = _mm_set1_epi16(noRounding ? 28 : 32);
    // `left` and `right` hold the row being predicted and the same row one sample on. They start
    // at row 0 and move down a row with each prediction.
    __m128i left = _mm_unpacklo_epi8(Load8(p), zero);
    __m128i right = _mm_unpacklo_epi8(Load8(p + 1), zero);
    // Two rows a step, because one pack turns two rows of eight 16-bit results into 16 bytes,
    // which land in `out` as consecutive rows of 8.
    for (int y = 0; y < 8; y += 2) {
        __m128i rows[2];
        for (int k = 0; k < 2; ++k) {
            // The row below the one being predicted. For y = 6 and k = 1 it is row 8, the ninth.
            const uint8_t* s = p + (y + k + 1) * stride;
            const __m128i nl = _mm_unpacklo_epi8(Load8(s), zero);
            const __m128i nr = _mm_unpacklo_epi8(Load8(s + 1), zero);
            const __m128i sum = _mm_add_epi16(
                _mm_add_epi16(_mm_mullo_epi16(left, a), _mm_mullo_epi16(right, b)),
                _mm_add_epi16(_mm_mullo_epi16(nl, c), _mm_mullo_epi16(nr, d)));
            rows[k] = _mm_srli_epi16(_mm_add_epi16(sum, bias), 6);
            // Must follow the sum, which still needs the upper row. Moved before it, both rows
            // would be the same and fy would have no effect.
            left = nl;
            right = nr;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * 8), _mm_packus_epi16(rows[0], rows[1]));
    }
}

// Gathers the failures of the whole block in `bad` and tests them once at the end, where the
// portable loop returns at the first. The answer is the same.
bool FastAveragingDiffers(const uint8_t* p, int stride, bool horizontal) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i bad = zero;
    auto check = [&](__m128i lowered, __m128i other) {
        // A byte becomes 0xFF where the lowered sample is 0 and the other is odd. Once set it
        // stays set through the later rows.
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(lowered, zero),
                                              _mm_cmpeq_epi8(_mm_and_si128(other, one), one)));
    };
    if (horizontal) {
        for (int y = 0; y < 16; ++y)
            check(Load16(p + y * stride), Load16(p + y * stride + 1));
    } else {
        __m128i upper = Load16(p);
        for (int y = 0; y < 16; ++y) {
            const __m128i lower = Load16(p + (y + 1) * stride);
            // Same alternation as the portable version: odd rows lower the upper sample, even rows
            // the lower one.
            if (y & 1)
                check(upper, lower);
            else
                check(lower, upper);
            upper = lower;
        }
    }
    return _mm_movemask_epi8(bad) != 0;
}

namespace {

// InterpolateRow's loop 32 samples at a time; the rest to the SSE2 loop.
__attribute__((target("avx2"))) int InterpolateRowAvx2(const uint8_t* a, const uint8_t* b,
                                                       int count, bool noRounding, uint8_t* right,
                                                       uint8_t* below, uint8_t* both) {
    // The target attribute lets the compiler emit AVX2 here whatever the build flags say, so
    // calling this on a processor without AVX2 would fault. InterpolateRow asks HasAvx2 first.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i down = _mm256_set1_epi8(noRounding ? 1 : 0);
    const __m256i r2 = _mm256_set1_epi16(noRounding ? 1 : 2);
    int x = 0;
    // The last full step reads up to a[x + 32], which is at most a[count], so the loop needs no
    // more than the count + 1 samples the portable one does.
    for (; x + 32 <= count; x += 32) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x + 1));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x + 1));
        // The arithmetic of Average on 32 bytes: average rounded up, less one where the sum is odd
        // and `down` is set.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + x),
                            _mm256_sub_epi8(_mm256_avg_epu8(a0, a1),
                                            _mm256_and_si256(_mm256_xor_si256(a0, a1), down)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(below + x),
                            _mm256_sub_epi8(_mm256_avg_epu8(a0, b0),
                                            _mm256_and_si256(_mm256_xor_si256(a0, b0), down)));
        // Unpacking and packing both work within each 16-byte half, so the order holds.
        const __m256i lo = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_unpacklo_epi8(a0, zero), _mm256_unpacklo_epi8(a1, zero)),
            _mm256_add_epi16(_mm256_unpacklo_epi8(b0, zero), _mm256_unpacklo_epi8(b1, zero)));
        const __m256i hi = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_unpackhi_epi8(a0, zero), _mm256_unpackhi_epi8(a1, zero)),
            _mm256_add_epi16(_mm256_unpackhi_epi8(b0, zero), _mm256_unpackhi_epi8(b1, zero)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(both + x),
                            _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, r2), 2),
                                                _mm256_srli_epi16(_mm256_add_epi16(hi, r2), 2)));
    }
    // The number of samples done, a multiple of 32 and 0 for a count below 32. The caller
    // continues from there.
    return x;
}

// The processor is asked on the first call and the answer kept in the static, whose initialisation
// C++ makes safe between threads.
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Continues a row from sample x, which lets it finish after the AVX2 loop or do the whole row from
// 0. Samples before x are left untouched.
void InterpolateRowFrom(int x, const uint8_t* a, const uint8_t* b, int count, bool noRounding,
                        uint8_t* right, uint8_t* below, uint8_t* both) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i down = _mm_set1_epi8(noRounding ? 1 : 0);
    const __m128i r2 = _mm_set1_epi16(noRounding ? 1 : 2);
    for (; x + 16 <= count; x += 16) {
        const __m128i a0 = Load16(a + x), a1 = Load16(a + x + 1);
        const __m128i b0 = Load16(b + x), b1 = Load16(b + x + 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(right + x), Average(a0, a1, down));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(below + x), Average(a0, b0, down));
        const __m128i lo = _mm_add_epi16(
            _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(a1, zero)),
            _mm_add_epi16(_mm_unpacklo_epi8(b0, zero), _mm_unpacklo_epi8(b1, zero)));
        const __m128i hi = _mm_add_epi16(
            _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(a1, zero)),
            _mm_add_epi16(_mm_unpackhi_epi8(b0, zero), _mm_unpackhi_epi8(b1, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(both + x),
                         _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, r2), 2),
                                          _mm_srli_epi16(_mm_add_epi16(hi, r2), 2)));
    }
    // The portable loop takes the fewer than 16 samples left, or none when count - x is 0. From
    // the start, a count of 120 splits into 96 by AVX2, 16 by SSE2 and 8 here; without AVX2 it is
    // 112 and 8.
    portable::InterpolateRow(a + x, b + x, count - x, noRounding, right + x, below + x, both + x);
}

}  // namespace

void InterpolateRow(const uint8_t* a, const uint8_t* b, int count, bool noRounding, uint8_t* right,
                    uint8_t* below, uint8_t* both) {
    // Without AVX2 the start is 0 and the SSE2 loop does the row. The split affects speed alone,
    // as all three loops round alike.
    const int x = HasAvx2() ? InterpolateRowAvx2(a, b, count, noRounding, right, below, both) : 0;
    InterpolateRowFrom(x, a, b, count, noRounding, right, below, both);
}

namespace sse2 {
// Skips the AVX2 loop even where the processor has it, so this path can be run on its own next to
// the dispatching one.
void InterpolateRow(const uint8_t* a, const uint8_t* b, int count, bool noRounding, uint8_t* right,
                    uint8_t* below, uint8_t* both) {
    InterpolateRowFrom(0, a, b, count, noRounding, right, below, both);
}
}  // namespace sse2

void Residual8x8(const uint8_t* s, int sStride, const uint8_t* p, int pStride, int16_t out[64],
                 int* sad, int* squares) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sads = zero, sq = zero;
    for (int y = 0; y < 8; y += 2) {
        // Two rows a vector for the sum of absolute differences.
        const __m128i s0 = Load8(s + y * sStride), s1 = Load8(s + (y + 1) * sStride);
        const __m128i p0 = Load8(p + y * pStride), p1 = Load8(p + (y + 1) * pStride);
        // Joins two 8-sample rows into one 16-byte vector for each side, so that a single
        // instruction sums both.
        sads = _mm_add_epi64(sads,
                             _mm_sad_epu8(_mm_unpacklo_epi64(s0, s1), _mm_unpacklo_epi64(p0, p1)));
        // Widened with zeros before subtracting, because a difference from -255 to 255 does not
        // fit in a byte.
        const __m128i r0 = _mm_sub_epi16(_mm_unpacklo_epi8(s0, zero), _mm_unpacklo_epi8(p0, zero));
        const __m128i r1 = _mm_sub_epi16(_mm_unpacklo_epi8(s1, zero), _mm_unpacklo_epi8(p1, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * 8), r0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (y + 1) * 8), r1);
        // _mm_madd_epi16 squares the differences and adds neighbouring pairs into 32-bit lanes. A
        // pair can reach 2 * 65025 = 130050, too much for 16 bits.
        sq = _mm_add_epi32(sq, _mm_add_epi32(_mm_madd_epi16(r0, r0), _mm_madd_epi16(r1, r1)));
    }
    *sad = Total(sads);
    // Folds the four lanes into the lowest: 1, 2, 3, 4 first give 1 + 3 = 4 and 2 + 4 = 6, then
    // 10.
    sq = _mm_add_epi32(sq, _mm_srli_si128(sq, 8));
    sq = _mm_add_epi32(sq, _mm_srli_si128(sq, 4));
    *squares = _mm_cvtsi128_si32(sq);
}

void AddResidual8x8(const uint8_t* p, int pStride, const int16_t r[64], uint8_t* d, int dStride) {
    // Saturating, so that even a residual near the 16-bit limit clamps as the plain path does.
    const __m128i zero = _mm_setzero_si128();
    // Both rows are loaded before either is stored, so `d` may be the prediction itself if the
    // strides are equal.
    for (int y = 0; y < 8; y += 2) {
        const __m128i a =
            _mm_adds_epi16(_mm_unpacklo_epi8(Load8(p + y * pStride), zero),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + y * 8)));
        const __m128i b =
            _mm_adds_epi16(_mm_unpacklo_epi8(Load8(p + (y + 1) * pStride), zero),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + (y + 1) * 8)));
        // The unsigned saturating pack does the clamping: a sum of 260 becomes 255 and -5 becomes
        // 0. Row y ends in the low 8 bytes and row y + 1 in the high 8.
        const __m128i v = _mm_packus_epi16(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + y * dStride), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (y + 1) * dStride), _mm_srli_si128(v, 8));
    }
}

// Tells how the code was built, with SSE2 or without. It says nothing about AVX2, which is decided
// at run time.
bool PixelOpsHaveSimd() {
    return true;
}

#else

// Without SSE2 the public names forward to the portable versions, so callers need no conditions of
// their own. A function added to the SSE2 branch needs its counterpart here, or such a build will
// not link.
int Sad16x16(const uint8_t* a, int aStride, const uint8_t* b, int bStride) {
    return portable::Sad16x16(a, aStride, b, bStride);
}
void Sad16x16x4(const uint8_t* a, int aStride, const uint8_t* const b[4], int bStride, int out[4]) {
    portable::Sad16x16x4(a, aStride, b, bStride, out);
}
int Deviation16x16(const uint8_t* a, int stride) {
    return portable::Deviation16x16(a, stride);
}
void InterpolateLuma16(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                       uint8_t out[256]) {
    portable::InterpolateLuma16(p, stride, fx, fy, noRounding, out);
}
void InterpolateChroma8(const uint8_t* p, int stride, int fx, int fy, bool noRounding,
                        uint8_t out[64]) {
    portable::InterpolateChroma8(p, stride, fx, fy, noRounding, out);
}
bool FastAveragingDiffers(const uint8_t* p, int stride, bool horizontal) {
    return portable::FastAveragingDiffers(p, stride, horizontal);
}
void InterpolateRow(const uint8_t* a, const uint8_t* b, int count, bool noRounding,
                    uint8_t* right, uint8_t* below, uint8_t* both) {
    portable::InterpolateRow(a, b, count, noRounding, right, below, both);
}
void Residual8x8(const uint8_t* s, int sStride, const uint8_t* p, int pStride, int16_t out[64],
                 int* sad, int* squares) {
    portable::Residual8x8(s, sStride, p, pStride, out, sad, squares);
}
void AddResidual8x8(const uint8_t* p, int pStride, const int16_t r[64], uint8_t* d, int dStride) {
    portable::AddResidual8x8(p, pStride, r, d, dStride);
}
namespace sse2 {
// Kept in this build too, so that callers of the sse2 name still link, though the work is done by
// the portable loop.
void InterpolateRow(const uint8_t* a, const uint8_t* b, int count, bool noRounding, uint8_t* right,
                    uint8_t* below, uint8_t* both) {
    portable::InterpolateRow(a, b, count, noRounding, right, below, both);
}
}  // namespace sse2
bool PixelOpsHaveSimd() {
    return false;
}

#endif

}  // namespace lx::wmv9
