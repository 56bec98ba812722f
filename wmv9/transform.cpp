// The VC-1 8x8 transform: integer forward with its quantisation, the exact inverse; C and SSE2.
#include "wmv9/transform.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace lx::wmv9 {
namespace {

// The integer basis of the inverse transform: row k holds basis function k.
constexpr int kBasis[8][8] = {
    {12, 12, 12, 12, 12, 12, 12, 12},     {16, 15, 9, 4, -4, -9, -15, -16},
    {16, 6, -6, -16, -16, -6, 6, 16},     {15, -4, -16, -9, 9, 16, 4, -15},
    {12, -12, -12, 12, 12, -12, -12, 12}, {9, -16, 4, 15, -15, -4, 16, -9},
    {6, -16, 16, -6, -6, 16, -16, 6},     {4, -9, 15, -16, 16, -15, 9, -4},
};

// The squared norm of each basis row: B B' = diag(n).
constexpr int kNorm[8] = {1152, 1156, 1168, 1156, 1152, 1156, 1168, 1156};

// t[k * step] = sum over x of kBasis[k][x] * s[x * step], by even and odd halves.
template <typename In>
void Butterfly(const In* s, int inStep, int32_t* t, int outStep) {
    // The even basis rows are symmetric and the odd ones antisymmetric, so mirrored samples are
    // first added (a) for the even outputs and subtracted (b) for the odd ones; e and d split the
    // even half once more. Eight samples of 1 give a = 2 and e0 = e1 = 4, so t[0] = 96 and the
    // other outputs are 0.
    const int a0 = s[0] + s[7 * inStep], a1 = s[inStep] + s[6 * inStep];
    const int a2 = s[2 * inStep] + s[5 * inStep], a3 = s[3 * inStep] + s[4 * inStep];
    const int b0 = s[0] - s[7 * inStep], b1 = s[inStep] - s[6 * inStep];
    const int b2 = s[2 * inStep] - s[5 * inStep], b3 = s[3 * inStep] - s[4 * inStep];
    const int e0 = a0 + a3, e1 = a1 + a2, d0 = a0 - a3, d1 = a1 - a2;
    t[0] = 12 * (e0 + e1);
    t[4 * outStep] = 12 * (e0 - e1);
    t[2 * outStep] = 16 * d0 + 6 * d1;
    t[6 * outStep] = 6 * d0 - 16 * d1;
    t[outStep] = 16 * b0 + 15 * b1 + 9 * b2 + 4 * b3;
    t[3 * outStep] = 15 * b0 - 4 * b1 - 16 * b2 - 9 * b3;
    t[5 * outStep] = 9 * b0 - 16 * b1 + 4 * b2 + 15 * b3;
    t[7 * outStep] = 4 * b0 - 9 * b1 + 15 * b2 - 16 * b3;
}

// Computes Y = B X B' without rounding or scaling: entry u * 8 + v of y holds vertical frequency u
// and horizontal frequency v. The norms of the basis are divided out later, in the quantiser's
// scale or in CoefficientOf. Samples within -255..255 give at most 255 * 96 * 96 = 2350080, which
// 32 bits hold easily and a float holds exactly.
template <typename Sample>
void ForwardPortable(const Sample* src, int stride, int32_t y[64]) {
    int32_t rows[64];  // each row transformed horizontally
    for (int r = 0; r < 8; ++r)
        Butterfly(src + r * stride, 1, rows + r * 8, 1);
    // The second pass walks down the columns, so both the input and the output step are 8.
    for (int v = 0; v < 8; ++v)
        Butterfly(rows + v, 8, y + v, 8);
}

// Each level is the magnitude times scale plus bias, capped at limit and truncated, with the sign
// put back afterwards, so positive and negative values quantise alike. A scaled value of 2.7 with
// a bias of 0.25 gives 2, with 0.5 it gives 3. Returns false when all 64 levels are zero.
bool QuantisePortable(const int32_t y[64], const BlockQuantiser& q, int16_t levels[64]) {
    int any = 0;
    for (int i = 0; i < 64; ++i) {
        const int32_t v = y[i];
        const int32_t a = v < 0 ? -v : v;
        // The cap comes before the conversion to an integer, so a large value ends at the limit.
        // The limit itself has to fit in 16 bits, as the level is stored in an int16_t.
        const float f = std::min(static_cast<float>(a) * q.scale[i] + q.bias[i], q.limit[i]);
        const int m = static_cast<int>(f);
        levels[i] = static_cast<int16_t>(v < 0 ? -m : m);
        any |= m;
    }
    return any != 0;
}

#if defined(__SSE2__)

// Transposes 8x8 words in place by interleaving words, then pairs, then quads. After the second
// stage b0 holds lanes 0 and 1 of rows 0 to 3 and b4 the same lanes of rows 4 to 7, so joining
// their low halves yields column 0 and their high halves column 1.
void Transpose(__m128i r[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Keeps the low 16 bits of each product. Sums of such products wrap consistently, so a result is
// right whenever its final value fits in 16 bits.
inline __m128i Times(__m128i v, short k) {
    return _mm_mullo_epi16(v, _mm_set1_epi16(k));
}

// The butterfly across vectors, in 16 bits: exact, since with samples within -255..255 no
// output exceeds 24480 in magnitude.
void Butterfly16(const __m128i s[8], __m128i t[8]) {
    // Each lane is an independent eight-point transform with input j in vector s[j]. The largest
    // sum of absolute weights in a basis row is 96, so 255 gives the 24480 stated above; samples
    // of up to 341 would still fit (32736), 342 would wrap.
    const __m128i a0 = _mm_add_epi16(s[0], s[7]), a1 = _mm_add_epi16(s[1], s[6]);
    const __m128i a2 = _mm_add_epi16(s[2], s[5]), a3 = _mm_add_epi16(s[3], s[4]);
    const __m128i b0 = _mm_sub_epi16(s[0], s[7]), b1 = _mm_sub_epi16(s[1], s[6]);
    const __m128i b2 = _mm_sub_epi16(s[2], s[5]), b3 = _mm_sub_epi16(s[3], s[4]);
    const __m128i e0 = _mm_add_epi16(a0, a3), e1 = _mm_add_epi16(a1, a2);
    const __m128i d0 = _mm_sub_epi16(a0, a3), d1 = _mm_sub_epi16(a1, a2);
    t[0] = Times(_mm_add_epi16(e0, e1), 12);
    t[4] = Times(_mm_sub_epi16(e0, e1), 12);
    t[2] = _mm_add_epi16(Times(d0, 16), Times(d1, 6));
    t[6] = _mm_sub_epi16(Times(d0, 6), Times(d1, 16));
    t[1] = _mm_add_epi16(_mm_add_epi16(Times(b0, 16), Times(b1, 15)),
                         _mm_add_epi16(Times(b2, 9), Times(b3, 4)));
    t[3] = _mm_sub_epi16(_mm_sub_epi16(Times(b0, 15), Times(b1, 4)),
                         _mm_add_epi16(Times(b2, 16), Times(b3, 9)));
    t[5] = _mm_add_epi16(_mm_sub_epi16(Times(b0, 9), Times(b1, 16)),
                         _mm_add_epi16(Times(b2, 4), Times(b3, 15)));
    t[7] = _mm_sub_epi16(_mm_add_epi16(_mm_sub_epi16(Times(b0, 4), Times(b1, 9)), Times(b2, 15)),
                         Times(b3, 16));
}

// Pairs of basis weights for _mm_madd_epi16: pair p of row u is (B[u][2p], B[u][2p + 1]).
struct PairWeights {
    __m128i w[8][4];
    // The first weight goes into the low half of the lane and the second into the high half,
    // matching the order in which the column passes interleave h[2p] and h[2p + 1]. The mask keeps
    // the sign bits of a negative first weight out of its neighbour: row 1, pair 2 is (-4, -9) and
    // becomes 0xfff7fffc.
    PairWeights() {
        for (int u = 0; u < 8; ++u)
            for (int p = 0; p < 4; ++p)
                w[u][p] = _mm_set1_epi32(static_cast<int>(
                    (static_cast<uint32_t>(kBasis[u][2 * p + 1]) << 16) |
                    (static_cast<uint32_t>(kBasis[u][2 * p]) & 0xffffu)));
    }
};
// Filled by a constructor, so the SIMD transforms must not be called from the static initialisers
// of other source files, which may run earlier.
const PairWeights kPairs;

// Levels of four positions from their Y, with the quantiser's entries at `at`.
inline __m128i Quantise4(__m128i y, const BlockQuantiser& q, int at, __m128i* any) {
    // The shift gives all ones for a negative lane and 0 otherwise; XOR with it followed by
    // subtracting it negates just the negative lanes. The same step takes the magnitude here and
    // restores the sign at the end.
    const __m128i sign = _mm_srai_epi32(y, 31);
    const __m128i a = _mm_sub_epi32(_mm_xor_si128(y, sign), sign);
    // These loads need scale, bias and limit to start on 16-byte boundaries; `at` has to be a
    // multiple of 4 to keep that alignment.
    __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(a), _mm_load_ps(q.scale + at));
    f = _mm_add_ps(f, _mm_load_ps(q.bias + at));
    f = _mm_min_ps(f, _mm_load_ps(q.limit + at));
    // Truncates towards zero like the cast in QuantisePortable. A rounding conversion would add up
    // to half a step on top of the bias.
    const __m128i m = _mm_cvttps_epi32(f);
    *any = _mm_or_si128(*any, m);
    return _mm_sub_epi32(_mm_xor_si128(m, sign), sign);
}

// The column pass and quantisation of ColumnsSse2 with eight 32-bit lanes: a whole row of
// coefficients a vector. The same operations on the same values, so the same levels.
// Row u of the levels (32 bits a lane, signed), with the magnitudes ORed into `any`.
__attribute__((target("avx2"))) inline __m256i LevelsRowAvx2(const __m256i pairs[4], int u,
                                                             const BlockQuantiser& q,
                                                             __m256i* any) {
    __m256i y = _mm256_setzero_si256();
    // Each madd adds the products of two rows of h with their weights, so the four pairs sum over
    // all eight rows and give coefficient row u for eight columns at once.
    for (int p = 0; p < 4; ++p)
        y = _mm256_add_epi32(
            y, _mm256_madd_epi16(pairs[p], _mm256_set1_epi32(_mm_cvtsi128_si32(kPairs.w[u][p]))));
    const __m256i sign = _mm256_srai_epi32(y, 31);
    const __m256i a = _mm256_sub_epi32(_mm256_xor_si256(y, sign), sign);
    // Unaligned loads, so the quantiser needs no 32-byte alignment for this path.
    __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(a), _mm256_loadu_ps(q.scale + u * 8));
    f = _mm256_add_ps(f, _mm256_loadu_ps(q.bias + u * 8));
    f = _mm256_min_ps(f, _mm256_loadu_ps(q.limit + u * 8));
    const __m256i m = _mm256_cvttps_epi32(f);
    *any = _mm256_or_si256(*any, m);
    return _mm256_sub_epi32(_mm256_xor_si256(m, sign), sign);
}

__attribute__((target("avx2"))) bool ColumnsAvx2(const __m128i h[8], const BlockQuantiser& q,
                                                 int16_t levels[64]) {
    __m256i pairs[4];
    // The low half holds columns 0 to 3 and the high half columns 4 to 7, so the lanes run in the
    // same order as the quantiser's entries of a row.
    for (int p = 0; p < 4; ++p)
        pairs[p] = _mm256_set_m128i(_mm_unpackhi_epi16(h[2 * p], h[2 * p + 1]),
                                    _mm_unpacklo_epi16(h[2 * p], h[2 * p + 1]));
    __m256i any = _mm256_setzero_si256();
    for (int u = 0; u < 8; u += 2) {
        // packs works within each half: rows u and u + 1 interleave by four, put back in order.
        const __m256i first = LevelsRowAvx2(pairs, u, q, &any);
        const __m256i second = LevelsRowAvx2(pairs, u + 1, q, &any);
        // packs leaves the quarters as first 0-3, second 0-3, first 4-7, second 4-7; the
        // permutation swaps the middle two, so row u comes out whole, followed by row u + 1. The
        // saturation in packs changes nothing as long as the limits fit in 16 bits.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + u * 8),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), 0xd8));
    }
    return !_mm256_testz_si256(any, any);
}

bool ColumnsSse2(const __m128i h[8], const BlockQuantiser& q, int16_t levels[64]);

// Asks the processor once and keeps the answer. ColumnsAvx2 is compiled for AVX2 whatever the
// build's own target, so it may be called only after this check; elsewhere it would stop on an
// illegal instruction.
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Rows of the block as 16-bit vectors in, levels out: rows are transposed so that the first
// butterfly runs along them, transposed back, then the columns are weighed in 32 bits, with
// AVX2 where the processor has it (and `wide` allows it).
bool TransformQuantiseRows(__m128i r[8], const BlockQuantiser& q, int16_t levels[64], bool wide) {
    // Butterfly16 combines whole vectors and leaves lanes apart, so samples of a row have to lie
    // in different vectors before the horizontal pass. The contents of r are lost.
    Transpose(r);
    __m128i h[8];
    Butterfly16(r, h);  // h[v]: lanes y
    Transpose(h);       // h[y]: lanes v
    // The second pass needs 32 bits: its inputs reach 24480 and its outputs 96 times that. With
    // `wide` false the SSE2 columns run even on a processor with AVX2.
    return wide && HasAvx2() ? ColumnsAvx2(h, q, levels) : ColumnsSse2(h, q, levels);
}

bool ColumnsSse2(const __m128i h[8], const BlockQuantiser& q, int16_t levels[64]) {
    __m128i lo[4], hi[4];
    for (int p = 0; p < 4; ++p) {
        // Interleaves rows 2p and 2p + 1 for madd: lo covers columns 0 to 3 and hi columns 4 to 7,
        // quantised below with the entries from u * 8 and u * 8 + 4.
        lo[p] = _mm_unpacklo_epi16(h[2 * p], h[2 * p + 1]);
        hi[p] = _mm_unpackhi_epi16(h[2 * p], h[2 * p + 1]);
    }
    __m128i any = _mm_setzero_si128();
    for (int u = 0; u < 8; ++u) {
        const __m128i* w = kPairs.w[u];
        const __m128i yl = _mm_add_epi32(
            _mm_add_epi32(_mm_madd_epi16(lo[0], w[0]), _mm_madd_epi16(lo[1], w[1])),
            _mm_add_epi32(_mm_madd_epi16(lo[2], w[2]), _mm_madd_epi16(lo[3], w[3])));
        const __m128i yh = _mm_add_epi32(
            _mm_add_epi32(_mm_madd_epi16(hi[0], w[0]), _mm_madd_epi16(hi[1], w[1])),
            _mm_add_epi32(_mm_madd_epi16(hi[2], w[2]), _mm_madd_epi16(hi[3], w[3])));
        const __m128i l = Quantise4(yl, q, u * 8, &any);
        const __m128i h4 = Quantise4(yh, q, u * 8 + 4, &any);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + u * 8), _mm_packs_epi32(l, h4));
    }
    // The comparison gives 0xffff when all four lanes of the ORed magnitudes are zero, that is
    // when the block has no level to code.
    return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xffff;
}

#endif

}  // namespace

// Fills the tables that turn Y directly into levels, so that one multiplication covers both the
// basis norms and the quantiser step. acStep must not be 0. A dcStep of 0 or less leaves position
// 0 with the AC values, for blocks whose DC is quantised like the rest.
void MakeBlockQuantiser(int acStep, float acBias, int acLimit, int dcStep, float dcBias,
                        int dcLimit, BlockQuantiser* q) {
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            const int i = u * 8 + v;
            // The inverse shifts right by 3 and then 7, a division by 1024 in all, and the basis
            // contributes its norm in each direction; hence a coefficient is Y * 1024 / (norm u *
            // norm v). A flat block of 100 has Y[0] = 100 * 96 * 96 = 921600 and so a coefficient
            // of about 711.1; with a step of 8 the level is 88.9 before the bias.
            q->scale[i] = static_cast<float>(1024.0 / (double(kNorm[u]) * kNorm[v] * acStep));
            q->bias[i] = acBias;
            q->limit[i] = static_cast<float>(acLimit);
        }
    if (dcStep > 0) {
        q->scale[0] = static_cast<float>(1024.0 / (double(kNorm[0]) * kNorm[0] * dcStep));
        q->bias[0] = dcBias;
        q->limit[0] = static_cast<float>(dcLimit);
    }
}

// The unquantised coefficient on the scale InverseTransform8x8 expects, the same formula as in
// MakeBlockQuantiser without the step. `position` is row * 8 + column, not a scan index.
double CoefficientOf(int position, int32_t y) {
    return y * 1024.0 / (double(kNorm[position >> 3]) * kNorm[position & 7]);
}

// Gives the raw Y, still carrying the basis norms; CoefficientOf removes them for one position.
void ForwardTransform8x8(const int16_t* src, int stride, int32_t y[64]) {
    ForwardPortable(src, stride, y);
}

void ForwardTransform8x8(const uint8_t* src, int stride, int32_t y[64]) {
    ForwardPortable(src, stride, y);
}

namespace portable {

// Plain C++ in every build, so its levels can be compared with those of the vector versions in the
// same program.
bool TransformQuantise(const int16_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    int32_t y[64];
    ForwardPortable(src, stride, y);
    return QuantisePortable(y, q, levels);
}

bool TransformQuantise(const uint8_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    int32_t y[64];
    ForwardPortable(src, stride, y);
    return QuantisePortable(y, q, levels);
}

}  // namespace portable

#if defined(__SSE2__)

namespace {

// `stride` counts samples, not bytes. The samples have to stay within -255..255, as differences of
// two 8-bit pictures do, because the first butterfly works in 16 bits.
bool TransformQuantiseAny(const int16_t* src, int stride, const BlockQuantiser& q,
                          int16_t levels[64], bool wide) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * stride));
    return TransformQuantiseRows(r, q, levels, wide);
}

bool TransformQuantiseAny(const uint8_t* src, int stride, const BlockQuantiser& q,
                          int16_t levels[64], bool wide) {
    __m128i r[8];
    const __m128i zero = _mm_setzero_si128();
    // Reads exactly eight bytes a row, so nothing to the right of the block is touched, and widens
    // them with zeros since samples are unsigned.
    for (int i = 0; i < 8; ++i)
        r[i] = _mm_unpacklo_epi8(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i * stride)), zero);
    return TransformQuantiseRows(r, q, levels, wide);
}

}  // namespace

bool TransformQuantise(const int16_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    return TransformQuantiseAny(src, stride, q, levels, true);
}

bool TransformQuantise(const uint8_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    return TransformQuantiseAny(src, stride, q, levels, true);
}

namespace sse2 {

// Passes false for `wide`, which makes the SSE2 column pass reachable on processors that would
// otherwise take AVX2.
bool TransformQuantise(const int16_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    return TransformQuantiseAny(src, stride, q, levels, false);
}

bool TransformQuantise(const uint8_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    return TransformQuantiseAny(src, stride, q, levels, false);
}

}  // namespace sse2

// Settled when compiling, whereas TransformHasAvx2 depends on the processor the program runs on.
bool TransformHasSimd() {
    return true;
}

bool TransformHasAvx2() {
    return HasAvx2();
}

#else

bool TransformQuantise(const int16_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    return portable::TransformQuantise(src, stride, q, levels);
}

bool TransformQuantise(const uint8_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    return portable::TransformQuantise(src, stride, q, levels);
}

namespace sse2 {

bool TransformQuantise(const int16_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    return portable::TransformQuantise(src, stride, q, levels);
}

bool TransformQuantise(const uint8_t* src, int stride, const BlockQuantiser& q,
                       int16_t levels[64]) {
    return portable::TransformQuantise(src, stride, q, levels);
}

}  // namespace sse2

bool TransformHasSimd() {
    return false;
}

bool TransformHasAvx2() {
    return false;
}

#endif

namespace portable {

// Replaces coefficients by samples in place. The rounding between the passes makes their order
// part of the result: columns first would give slightly different samples and drift from the
// decoder.
void InverseTransform8x8(int16_t block[64]) {
    // First each row (horizontal), rounding by 4 and shifting by 3, kept in 16 bits as the
    // decoder keeps it; then each column, rounding by 64 (plus 1 in the lower half) and
    // shifting by 7.
    int16_t rows[64];
    for (int r = 0; r < 8; ++r) {
        const int16_t* s = block + r * 8;
        // The rounding term sits in t1 and t2 because each output contains exactly one of them, so
        // it is added once to each. For a lone DC of 711 this row gives (8532 + 4) >> 3 = 1067
        // throughout, and the column pass (12804 + 64) >> 7 = 100.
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
        // Outputs k and 7 - k share their even and odd parts and differ in the sign of the odd
        // one. The cast keeps the low 16 bits, which Wrap16 has to reproduce in the vector
        // version.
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
        // The same butterfly with inputs eight entries apart, so s[32] is row 4. It reads from
        // `rows`, which lets the results overwrite `block` as they are made.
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
        // The extra 1 shifts the rounding point of the lower four rows: a sum of 63 before
        // rounding gives 127 >> 7 = 0 in the upper half but 128 >> 7 = 1 here.
        d[32] = static_cast<int16_t>((e3 - o3 + 1) >> 7);
        d[40] = static_cast<int16_t>((e2 - o2 + 1) >> 7);
        d[48] = static_cast<int16_t>((e1 - o1 + 1) >> 7);
        d[56] = static_cast<int16_t>((e0 - o0 + 1) >> 7);
    }
}

}  // namespace portable

#if defined(__SSE2__)

namespace {

// Weights for madd, with a for the low word of each lane and b for the high one; the mask stops a
// negative a from overwriting b.
inline __m128i Pair(int a, int b) {
    return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(b) << 16) |
                                           (static_cast<uint32_t>(a) & 0xffffu)));
}

// The low 16 bits of each 32-bit lane, sign-extended: what storing in 16 bits keeps.
inline __m128i Wrap16(__m128i v) {
    // packs on its own would saturate, where the portable cast wraps: 40000 has to become -25536,
    // not 32767.
    return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
}

// One pass of the inverse over four lanes: in[j] holds input j interleaved as madd pairs
// (0,4), (2,6), (1,3), (5,7); out[k] gets output k before its rounding and shift.
void InversePass(const __m128i p04, const __m128i p26, const __m128i p13, const __m128i p57,
                 __m128i out[8]) {
    // The even part, as t1 to t4 in the portable code but without the rounding term, which
    // InverseVectors adds to the finished sums with the same effect.
    const __m128i even04 = _mm_madd_epi16(p04, Pair(12, 12));
    const __m128i odd04 = _mm_madd_epi16(p04, Pair(12, -12));
    const __m128i t3 = _mm_madd_epi16(p26, Pair(16, 6));
    const __m128i t4 = _mm_madd_epi16(p26, Pair(6, -16));
    const __m128i e0 = _mm_add_epi32(even04, t3), e3 = _mm_sub_epi32(even04, t3);
    const __m128i e1 = _mm_add_epi32(odd04, t4), e2 = _mm_sub_epi32(odd04, t4);
    const __m128i o0 =
        _mm_add_epi32(_mm_madd_epi16(p13, Pair(16, 15)), _mm_madd_epi16(p57, Pair(9, 4)));
    const __m128i o1 =
        _mm_add_epi32(_mm_madd_epi16(p13, Pair(15, -4)), _mm_madd_epi16(p57, Pair(-16, -9)));
    const __m128i o2 =
        _mm_add_epi32(_mm_madd_epi16(p13, Pair(9, -16)), _mm_madd_epi16(p57, Pair(4, 15)));
    const __m128i o3 =
        _mm_add_epi32(_mm_madd_epi16(p13, Pair(4, -9)), _mm_madd_epi16(p57, Pair(15, -16)));
    out[0] = _mm_add_epi32(e0, o0);
    out[1] = _mm_add_epi32(e1, o1);
    out[2] = _mm_add_epi32(e2, o2);
    out[3] = _mm_add_epi32(e3, o3);
    out[4] = _mm_sub_epi32(e3, o3);
    out[5] = _mm_sub_epi32(e2, o2);
    out[6] = _mm_sub_epi32(e1, o1);
    out[7] = _mm_sub_epi32(e0, o0);
}

// Both halves of a pass over the vectors v[0..7] (lanes run across the other direction):
// results rounded by `round` (plus `lowerExtra` for outputs 4..7), shifted by `shift`, kept in
// 16 bits, into v.
void InverseVectors(__m128i v[8], int round, int lowerExtra, int shift) {
    __m128i lo[8], hi[8];
    // The operands have to be paired as (0,4), (2,6), (1,3), (5,7), since the weights in
    // InversePass are laid out for that order. This call handles lanes 0 to 3 and the next one
    // lanes 4 to 7.
    InversePass(_mm_unpacklo_epi16(v[0], v[4]), _mm_unpacklo_epi16(v[2], v[6]),
                _mm_unpacklo_epi16(v[1], v[3]), _mm_unpacklo_epi16(v[5], v[7]), lo);
    InversePass(_mm_unpackhi_epi16(v[0], v[4]), _mm_unpackhi_epi16(v[2], v[6]),
                _mm_unpackhi_epi16(v[1], v[3]), _mm_unpackhi_epi16(v[5], v[7]), hi);
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int k = 0; k < 8; ++k) {
        // Outputs 4 to 7 form the lower half of the block in the column pass; the row pass gives 0
        // for `lowerExtra`, so its outputs are rounded alike.
        const __m128i r = _mm_set1_epi32(round + (k >= 4 ? lowerExtra : 0));
        const __m128i l = Wrap16(_mm_sra_epi32(_mm_add_epi32(lo[k], r), count));
        const __m128i h = Wrap16(_mm_sra_epi32(_mm_add_epi32(hi[k], r), count));
        // Both halves already lie within 16 bits after Wrap16, so this joins them without
        // saturating.
        v[k] = _mm_packs_epi32(l, h);
    }
}

}  // namespace

void InverseTransform8x8(int16_t block[64]) {
    __m128i v[8];
    for (int r = 0; r < 8; ++r)
        v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + r * 8));
    // InverseVectors combines vectors and keeps lanes apart, so the row pass needs coefficient j
    // of all rows in one vector. The second transpose turns the samples back into rows for the
    // column pass, whose output vectors are then rows ready to be stored.
    Transpose(v);                  // v[j]: coefficient j of each row
    InverseVectors(v, 4, 0, 3);    // v[k]: sample k of each row, 16 bits
    Transpose(v);                  // v[r]: row r
    InverseVectors(v, 64, 1, 7);   // v[y]: row y of the result
    for (int y = 0; y < 8; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + y * 8), v[y]);
}

#else

// Without SSE2 the portable code does the work, with identical results.
void InverseTransform8x8(int16_t block[64]) {
    portable::InverseTransform8x8(block);
}

#endif

int16_t InverseTransformDc(int16_t dc) {
    // The rows: only the first has a coefficient, and gives it to all eight of its samples.
    const int row = static_cast<int16_t>((12 * dc + 4) >> 3);
    // The columns: each has that one value in its first place. The lower half's extra 1 never
    // reaches the next multiple of 128 from 12 * row + 64, an even number.
    return static_cast<int16_t>((12 * row + 64) >> 7);
}

}  // namespace lx::wmv9
