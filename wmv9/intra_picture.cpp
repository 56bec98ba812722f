// Coding an I picture: quantising, DC prediction and coding, AC coding, reconstruction.
#include "wmv9/intra_picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "wmv9/bit_writer.h"
#include "wmv9/coefficient_coding.h"
#include "wmv9/tables.h"
#include "wmv9/transform.h"

namespace lx::wmv9 {
namespace {

// PlaceOf, the cost loop and the coded block pattern all rely on this order: k below 4 is luma, 4
// and 5 are chroma. Block k of macroblock mb has index mb * kBlocks + k in the per-block arrays.
constexpr int kBlocks = 6;  // four luma blocks in raster order, then Cb and Cr

// The DC predictor of blocks outside the picture, indexed by the DC step.
constexpr int kOutsideDc[32] = {-1, 1024, 512, 341, 256, 205, 171, 146, 128, 114, 102,
                                93, 85,   79,  73,  68,  64,  60,  57,  54,  51,  49,
                                47, 45,   43,  41,  39,  38,  37,  35,  34,  33};

struct BlockPlace {
    int plane;
    int x;  // in samples of the plane
    int y;
};

// The low bit of k picks the column and the next bit the row, so k = 3 in macroblock (2, 1) lands
// at luma (40, 24). For chroma k - 3 gives planes 1 and 2, with one 8x8 block per macroblock.
BlockPlace PlaceOf(int mbX, int mbY, int k) {
    if (k < 4)
        return {0, mbX * 16 + (k & 1) * 8, mbY * 16 + (k >> 1) * 8};
    return {k - 3, mbX * 8, mbY * 8};
}

// Low bits sent after the DC code for the two finest quantisers: 2 at PQINDEX 1, 1 at PQINDEX 2,
// otherwise none. The same count widens the escape form and the largest DC level.
int DcExtraBits(int quantiser) {
    return quantiser == 1 || quantiser == 2 ? 3 - quantiser : 0;
}

// A grid of one value per block with a border row above and a border column on the left.
struct BlockGrid {
    int width = 0;
    std::vector<int> v;
    // The extra row and column let At take -1 for either coordinate, so prediction needs no
    // special case at the picture's top or left edge. At(-1, -1) is v[0].
    void Reset(int blocksWide, int blocksHigh, int border) {
        width = blocksWide + 1;
        v.assign(static_cast<size_t>(width) * (blocksHigh + 1), border);
    }
    int& At(int bx, int by) { return v[static_cast<size_t>(by + 1) * width + bx + 1]; }
};

// Whether any level but the DC is not 0 (without branches, a vector at a time).
bool AnyAc(const int16_t* l) {
    int any = 0;
    for (int i = 1; i < 64; ++i)
        any |= l[i];
    return any != 0;
}

void Reconstruct(const int16_t levels[64], int dcStep, int acStep, uint8_t* dst, int stride) {
    if (!AnyAc(levels)) {  // a flat block
        const int value = InverseTransformDc(static_cast<int16_t>(levels[0] * dcStep));
        for (int y = 0; y < 8; ++y)
            std::memset(dst + y * stride, std::clamp(value, 0, 255), 8);
        return;
    }
    int16_t block[64];
    block[0] = static_cast<int16_t>(levels[0] * dcStep);
    for (int i = 1; i < 64; ++i)
        block[i] = static_cast<int16_t>(levels[i] * acStep);
    InverseTransform8x8(block);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            dst[y * stride + x] = static_cast<uint8_t>(std::clamp<int>(block[y * 8 + x], 0, 255));
}

// Counts the bits WriteDc would put for the same arguments, so the two must change together. The 1
// added to a nonzero differential is its sign bit.
int DcBits(int diff, int table, bool chroma, int quantiser) {
    const VlcCode* codes = kDcDiff[table][chroma ? 1 : 0];
    const int m = DcExtraBits(quantiser);
    const int magnitude = std::abs(diff);
    if (magnitude == 0)
        return codes[0].bits;
    // Rounds up, so any nonzero magnitude gets a code of at least 1 and code 0 stays reserved for
    // a zero differential.
    const int v = (magnitude + (1 << m) - 1) >> m;
    if (v < kDcEscape)
        return codes[v].bits + m + 1;
    return codes[kDcEscape].bits + 8 + m + 1;
}

// True when the differential went out in the escape form.
bool WriteDc(BitWriter& out, int diff, int table, bool chroma, int quantiser) {
    const VlcCode* codes = kDcDiff[table][chroma ? 1 : 0];
    const int m = DcExtraBits(quantiser);
    const int magnitude = std::abs(diff);
    if (magnitude == 0) {
        out.Put(codes[0].code, codes[0].bits);
        return false;
    }
    // The bias makes the code and its low bits reversible. At PQINDEX 1, m is 2: magnitude 5
    // becomes 8, sent as code 2 with low bits 0, and (2 << 2) + 0 - 3 gives 5 back.
    const int biased = magnitude + (1 << m) - 1;
    const int v = biased >> m;
    if (v < kDcEscape) {
        out.Put(codes[v].code, codes[v].bits);
        out.Put(static_cast<uint32_t>(biased & ((1 << m) - 1)), m);
    } else {
        out.Put(codes[kDcEscape].code, codes[kDcEscape].bits);
        // The escape form carries the magnitude itself, without the bias, in 8 + m bits: 10 at
        // PQINDEX 1, 8 from PQINDEX 3 up.
        out.Put(static_cast<uint32_t>(magnitude), 8 + m);
    }
    out.PutBit(diff < 0);
    return v >= kDcEscape;
}

// Prefix code for a table index: 0 goes out as 0, 1 as 10 and 2 as 11.
void Write012(BitWriter& out, int v) {
    if (v == 0)
        out.Put(0, 1);
    else
        out.Put(v == 1 ? 2u : 3u, 2);
}

// Index 0 means a different set on either side of PQINDEX 8, so an index has no meaning without
// its quantiser. Costing and writing must pass the same one.
AcSet LumaSet(int table, int quantiser) {
    if (table == 1)
        return AcSet::HighMotionIntra;
    if (table == 2)
        return AcSet::MidRateIntra;
    return quantiser <= 8 ? AcSet::HighRateIntra : AcSet::LowMotionIntra;
}

AcSet ChromaSet(int table, int quantiser) {
    if (table == 1)
        return AcSet::HighMotionInter;
    if (table == 2)
        return AcSet::MidRateInter;
    return quantiser <= 8 ? AcSet::HighRateInter : AcSet::LowMotionInter;
}

// The DC's quantiser range: levels above this do not fit its escape form.
int MaxDcLevel(int pq) {
    return (1 << (8 + DcExtraBits(pq))) - 1;
}

// DC prediction: from the left or from above, whichever neighbour's gradient is smaller. AC
// prediction, where a macroblock takes it, follows the same direction per block.
void PredictDc(const std::vector<int16_t>& levels, int mbw, int mbh, int dcStep,
               IntraPictureWork& w) {
    const size_t blockCount = static_cast<size_t>(mbw) * mbh * kBlocks;
    w.dcDiff.resize(blockCount);
    w.predictor.assign(blockCount, -1);
    w.fromLeft.resize(blockCount);
    BlockGrid grid[3];
    BlockGrid index[3];
    grid[0].Reset(mbw * 2, mbh * 2, kOutsideDc[dcStep]);
    grid[1].Reset(mbw, mbh, kOutsideDc[dcStep]);
    grid[2].Reset(mbw, mbh, kOutsideDc[dcStep]);
    index[0].Reset(mbw * 2, mbh * 2, -1);
    index[1].Reset(mbw, mbh, -1);
    index[2].Reset(mbw, mbh, -1);
    for (int mbY = 0; mbY < mbh; ++mbY)
        for (int mbX = 0; mbX < mbw; ++mbX)
            for (int k = 0; k < kBlocks; ++k) {
                const size_t b = (static_cast<size_t>(mbY) * mbw + mbX) * kBlocks + k;
                BlockGrid& g = grid[k < 4 ? 0 : k - 3];
                BlockGrid& n = index[k < 4 ? 0 : k - 3];
                const int bx = k < 4 ? mbX * 2 + (k & 1) : mbX;
                const int by = k < 4 ? mbY * 2 + (k >> 1) : mbY;
                const int a = g.At(bx, by - 1);
                const int bb = g.At(bx - 1, by - 1);
                const int c = g.At(bx - 1, by);
                const bool left = std::abs(a - bb) <= std::abs(bb - c);
                const int dc = levels[b * 64];
                w.dcDiff[b] = dc - (left ? c : a);
                w.fromLeft[b] = left ? 1 : 0;
                w.predictor[b] = left ? n.At(bx - 1, by) : n.At(bx, by - 1);
                g.At(bx, by) = dc;
                n.At(bx, by) = static_cast<int>(b);
            }
}

// AC prediction: the first column (from the left) or row (from above) of a block's levels
// predicted by its neighbour's, for the macroblocks where that codes in fewer bits. The levels,
// and so the reconstruction, stay as they are; only what is sent (`w.sent`) changes.
void ChooseAcPrediction(const std::vector<int16_t>& levels, int mbCount, int pq, int maxLevel,
                        IntraPictureWork& w) {
    const int maxAc = MaxEscapeLevel(pq);
    const size_t blockCount = static_cast<size_t>(mbCount) * kBlocks;
    w.sent.assign(levels.begin(), levels.end());
    w.acPred.assign(static_cast<size_t>(mbCount), 0);
    w.scanOf.assign(blockCount, kZigzag[1]);
    Escape3Lengths estimate;
    estimate.levelBits = EscapeLevelBits(maxLevel, pq);
    auto bitsOf = [&](const int16_t* l, const uint8_t* scan, int k) {
        return AnyAc(l)
                   ? AcCoefficientBits(l, scan, k < 4 ? LumaSet(0, pq) : ChromaSet(0, pq), estimate)
                   : 0;
    };
    for (int mb = 0; mb < mbCount; ++mb) {
        int16_t residual[kBlocks][64];
        int plain = 0, predicted = 0;
        bool fits = true;
        for (int k = 0; k < kBlocks; ++k) {
            const size_t b = static_cast<size_t>(mb) * kBlocks + k;
            const int16_t* l = &levels[b * 64];
            std::memcpy(residual[k], l, sizeof residual[k]);
            if (w.predictor[b] >= 0) {
                const int16_t* p = &levels[static_cast<size_t>(w.predictor[b]) * 64];
                const int step = w.fromLeft[b] ? 8 : 1;
                for (int i = 1; i < 8; ++i) {
                    const int r = l[i * step] - p[i * step];
                    fits = fits && std::abs(r) <= maxAc;
                    residual[k][i * step] = static_cast<int16_t>(r);
                }
            }
            plain += bitsOf(l, kZigzag[1], k);
            predicted += bitsOf(residual[k], kZigzag[w.fromLeft[b] ? 3 : 2], k);
        }
        if (!fits || predicted >= plain)
            continue;
        w.acPred[static_cast<size_t>(mb)] = 1;
        for (int k = 0; k < kBlocks; ++k) {
            const size_t b = static_cast<size_t>(mb) * kBlocks + k;
            std::memcpy(&w.sent[b * 64], residual[k], sizeof residual[k]);
            w.scanOf[b] = kZigzag[w.fromLeft[b] ? 3 : 2];
        }
    }
}

// Marks the blocks that send anything but their DC; the largest AC level sent.
int MarkCodedBlocks(IntraPictureWork& w) {
    w.coded.assign(w.dcDiff.size(), 0);
    int maxSent = 1;
    for (size_t b = 0; b < w.coded.size(); ++b) {
        // Without branches, so that the compiler takes the block a vector at a time.
        const int16_t* l = &w.sent[b * 64];
        int largest = 0;
        for (int i = 1; i < 64; ++i)
            largest = std::max(largest, std::abs(static_cast<int>(l[i])));
        w.coded[b] = largest > 0 ? 1 : 0;
        maxSent = std::max(maxSent, largest);
    }
    return maxSent;
}

// The table sets that code the picture in the fewest bits.
struct IntraTables {
    int dc = 0;
    int y = 0;
    int c = 0;
    Escape3Lengths escape;
};

IntraTables ChooseIntraTables(const IntraPictureWork& w, int pq, int maxSent) {
    IntraTables t;
    t.escape.levelBits = EscapeLevelBits(maxSent, pq);
    int64_t dcCost[2] = {0, 0};
    int64_t yCost[3] = {0, 0, 0};
    int64_t cCost[3] = {0, 0, 0};
    const AcSet lumaSets[3] = {LumaSet(0, pq), LumaSet(1, pq), LumaSet(2, pq)};
    const AcSet chromaSets[3] = {ChromaSet(0, pq), ChromaSet(1, pq), ChromaSet(2, pq)};
    for (size_t i = 0; i < w.coded.size(); ++i) {
        const bool chroma = i % kBlocks >= 4;
        for (int table = 0; table < 2; ++table)
            dcCost[table] += DcBits(w.dcDiff[i], table, chroma, pq);
        if (!w.coded[i])
            continue;
        const int16_t* l = &w.sent[i * 64];
        if (chroma)
            AcCoefficientBitsPerSet(l, w.scanOf[i], chromaSets, 3, t.escape, cCost);
        else
            AcCoefficientBitsPerSet(l, w.scanOf[i], lumaSets, 3, t.escape, yCost);
    }
    t.dc = dcCost[1] < dcCost[0] ? 1 : 0;
    t.y = static_cast<int>(std::min_element(yCost, yCost + 3) - yCost);
    t.c = static_cast<int>(std::min_element(cCost, cCost + 3) - cCost);
    return t;
}

// The macroblock layer: CBPCY (its luma bits predicted from the neighbours'), ACPRED, then
// each block's DC differential and AC levels.
void WriteIntraMacroblocks(BitWriter& out, const IntraPictureWork& w, int mbw, int mbh, int pq,
                           IntraTables& tables, IntraPictureInfo* info) {
    BlockGrid codedGrid;
    codedGrid.Reset(mbw * 2, mbh * 2, 0);
    for (int mbY = 0; mbY < mbh; ++mbY)
        for (int mbX = 0; mbX < mbw; ++mbX) {
            const size_t first = (static_cast<size_t>(mbY) * mbw + mbX) * kBlocks;
            unsigned pattern = 0;
            for (int k = 0; k < kBlocks; ++k) {
                unsigned bit = w.coded[first + k];
                if (k < 4) {
                    const int bx = mbX * 2 + (k & 1);
                    const int by = mbY * 2 + (k >> 1);
                    const int a = codedGrid.At(bx - 1, by);
                    const int b = codedGrid.At(bx - 1, by - 1);
                    const int c = codedGrid.At(bx, by - 1);
                    const int pred = b == c ? a : c;
                    codedGrid.At(bx, by) = static_cast<int>(bit);
                    bit ^= static_cast<unsigned>(pred);
                }
                pattern |= bit << (5 - k);
            }
            out.Put(kIntraCbpcy[pattern].code, kIntraCbpcy[pattern].bits);    // CBPCY
            out.PutBit(w.acPred[static_cast<size_t>(mbY) * mbw + mbX] != 0);  // ACPRED
            for (int k = 0; k < kBlocks; ++k) {
                const size_t b = first + k;
                if (WriteDc(out, w.dcDiff[b], tables.dc, k >= 4, pq) && info)
                    ++info->dcEscapes;
                if (w.coded[b])
                    WriteAcCoefficients(out, &w.sent[b * 64], w.scanOf[b],
                                        k < 4 ? LumaSet(tables.y, pq) : ChromaSet(tables.c, pq), pq,
                                        tables.escape, info ? &info->forms : nullptr);
            }
        }
}

// Transforms, quantises and reconstructs every block; the largest AC level. The DC rounds to
// the nearest level.
int QuantisePicture(const MacroblockPicture& source, const IntraPictureParams& params,
                    std::vector<int16_t>& levels, MacroblockPicture& reconstruction) {
    const int pq = std::clamp(params.quantiser, 1, 31);
    const bool half = params.halfStep && pq < 9;
    const int mbw = source.mbWidth;
    const int mbh = source.mbHeight;
    const int dcStep = kDcScale[pq];
    const int acStep = 2 * pq + (half ? 1 : 0);
    BlockQuantiser quantiser;
    // AC levels get half a coefficient more rounding, as when coefficients went to whole
    // numbers before the step.
    MakeBlockQuantiser(
        acStep,
        static_cast<float>(params.roundingSixteenths) / 16.0f + 0.5f / static_cast<float>(acStep),
        MaxEscapeLevel(pq), dcStep, 0.5f, MaxDcLevel(pq), &quantiser);
    levels.resize(static_cast<size_t>(mbw) * mbh * kBlocks * 64);
    int maxLevel = 1;
    for (int mbY = 0; mbY < mbh; ++mbY)
        for (int mbX = 0; mbX < mbw; ++mbX)
            for (int k = 0; k < kBlocks; ++k) {
                const size_t b = (static_cast<size_t>(mbY) * mbw + mbX) * kBlocks + k;
                const BlockPlace at = PlaceOf(mbX, mbY, k);
                const int stride = source.Stride(at.plane);
                int16_t* l = &levels[b * 64];
                TransformQuantise(source.Row(at.plane, at.y) + at.x, stride, quantiser, l);
                for (int i = 1; i < 64; ++i)
                    maxLevel = std::max(maxLevel, std::abs(static_cast<int>(l[i])));
                Reconstruct(l, dcStep, acStep, reconstruction.Row(at.plane, at.y) + at.x, stride);
            }
    return maxLevel;
}

// The picture layer from the levels, the largest AC level among them known.
std::vector<uint8_t> WriteLevels(const std::vector<int16_t>& levels, int maxLevel, int mbw, int mbh,
                                 const IntraPictureParams& params, IntraPictureInfo* info,
                                 IntraPictureWork& w) {
    const int pq = std::clamp(params.quantiser, 1, 31);
    const bool half = params.halfStep && pq < 9;
    PredictDc(levels, mbw, mbh, kDcScale[pq], w);
    ChooseAcPrediction(levels, mbw * mbh, pq, maxLevel, w);
    const int maxSent = MarkCodedBlocks(w);
    IntraTables tables = ChooseIntraTables(w, pq, maxSent);

    BitWriter out;
    // Picture header (no interpolation flag, range reduction, B pictures or multiresolution).
    out.Put(static_cast<uint32_t>(params.frameCount & 3), 2);  // FRMCNT
    out.Put(0, 1);                                             // PTYPE: I
    out.Put(0, 7);                                             // BF
    out.Put(static_cast<uint32_t>(pq), 5);                     // PQINDEX
    if (pq < 9)
        out.PutBit(half);        // HALFQP
    Write012(out, tables.c);     // TRANSACFRM
    Write012(out, tables.y);     // TRANSACFRM2
    out.PutBit(tables.dc != 0);  // TRANSDCTAB
    WriteIntraMacroblocks(out, w, mbw, mbh, pq, tables, info);
    if (info) {
        info->yAcTable = tables.y;
        info->cAcTable = tables.c;
        info->dcTable = tables.dc;
        info->acPredictedMacroblocks =
            static_cast<int>(std::count(w.acPred.begin(), w.acPred.end(), uint8_t{1}));
        info->bits = static_cast<int>(out.BitCount());
    }
    return out.Finish();
}

}  // namespace

std::vector<uint8_t> WriteIntraPicture(const std::vector<int16_t>& levels, int mbWidth,
                                       int mbHeight, const IntraPictureParams& params,
                                       IntraPictureInfo* info, IntraPictureWork& work) {
    int maxLevel = 1;
    for (size_t b = 0; b < levels.size(); b += 64)
        for (int i = 1; i < 64; ++i)
            maxLevel = std::max(maxLevel, std::abs(static_cast<int>(levels[b + i])));
    return WriteLevels(levels, maxLevel, mbWidth, mbHeight, params, info, work);
}

std::vector<uint8_t> EncodeIntraPicture(const MacroblockPicture& source,
                                        const IntraPictureParams& params,
                                        MacroblockPicture& reconstruction, IntraPictureInfo* info,
                                        IntraPictureWork* work) {
    IntraPictureWork local;
    IntraPictureWork& w = work ? *work : local;
    if (reconstruction.mbWidth != source.mbWidth || reconstruction.mbHeight != source.mbHeight)
        reconstruction.Allocate(source.mbWidth, source.mbHeight);
    const int maxLevel = QuantisePicture(source, params, w.levels, reconstruction);
    return WriteLevels(w.levels, maxLevel, source.mbWidth, source.mbHeight, params, info, w);
}

}  // namespace lx::wmv9
