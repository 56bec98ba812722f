// Coding a P picture: skipped macroblocks, motion vectors, inter blocks, reconstruction.
#include "wmv9/predicted_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "wmv9/bit_writer.h"
#include "wmv9/bitplane.h"
#include "wmv9/pixel_ops.h"
#include "wmv9/tables.h"
#include "wmv9/transform.h"

namespace lx::wmv9 {
namespace {

constexpr int kBlocks = 6;

AcSet InterSet(int table, int quantiser) {
    if (table == 1)
        return AcSet::HighMotionInter;
    if (table == 2)
        return AcSet::MidRateInter;
    return quantiser <= 8 ? AcSet::HighRateInter : AcSet::LowMotionInter;
}

void Write012(BitWriter& out, int v) {
    if (v == 0)
        out.Put(0, 1);
    else
        out.Put(v == 1 ? 2u : 3u, 2);
}

struct Quantiser {
    int pq;
    int step;
    float bias;
    int maxLevel;
    BlockQuantiser block;
};

// The prediction's samples of block k (0..3 luma in raster order, 4 Cb, 5 Cr), and the place
// of that block in a picture.
const uint8_t* PredictionBlock(const MacroblockPrediction& p, int k, int* stride) {
    if (k < 4) {
        *stride = 16;
        return p.luma + (k >> 1) * 128 + (k & 1) * 8;
    }
    *stride = 8;
    return p.chroma[k - 4];
}

uint8_t* PictureBlock(MacroblockPicture& pic, int mbX, int mbY, int k) {
    if (k < 4)
        return pic.Row(0, mbY * 16 + (k >> 1) * 8) + mbX * 16 + (k & 1) * 8;
    return pic.Row(k - 3, mbY * 8) + mbX * 8;
}

const uint8_t* PictureBlock(const MacroblockPicture& pic, int mbX, int mbY, int k) {
    return PictureBlock(const_cast<MacroblockPicture&>(pic), mbX, mbY, k);
}

int PlaneOf(int k) {
    return k < 4 ? 0 : k - 3;
}

// Transforms and quantises the residual of every block; true when any level is not zero.
bool QuantiseMacroblock(const MacroblockPicture& source, const MacroblockPrediction& pred, int mbX,
                        int mbY, const Quantiser& q, int16_t* levels, uint8_t* coded) {
    bool any = false;
    for (int k = 0; k < kBlocks; ++k) {
        int ps = 0;
        const uint8_t* p = PredictionBlock(pred, k, &ps);
        const uint8_t* s = PictureBlock(source, mbX, mbY, k);
        const int ss = source.Stride(PlaneOf(k));
        alignas(16) int16_t residual[64];
        int sad = 0, squares = 0;
        Residual8x8(s, ss, p, ps, residual, &sad, &squares);
        int16_t* l = levels + k * 64;
        // Every level is 0 without the transform when no coefficient can reach one step less
        // the rounding. A coefficient is at most 0.4429^2 of the block's absolute sum (the
        // largest basis weight, squared), and at most 1024 / 1152 of the root of its sum of
        // squares (the weights' norm): the first bound holds tighter for a few large
        // differences, the second for noise. The levels of a block left uncoded are not read.
        const float zeroBelow = (1.0f - q.bias) * static_cast<float>(q.step);
        if (0.2f * static_cast<float>(sad) + 1.0f < zeroBelow ||
            0.8f * static_cast<float>(squares) < zeroBelow * zeroBelow) {
            coded[k] = 0;
            continue;
        }
        const bool blockCoded = TransformQuantise(residual, 8, q.block, l);
        coded[k] = blockCoded ? 1 : 0;
        any = any || blockCoded;
    }
    return any;
}

// The decoder's picture of the macroblock: the prediction plus the dequantised residual.
void ReconstructMacroblock(const MacroblockPrediction& pred, const int16_t* levels,
                           const uint8_t* coded, int step, int mbX, int mbY,
                           MacroblockPicture& out) {
    for (int k = 0; k < kBlocks; ++k) {
        int ps = 0;
        const uint8_t* p = PredictionBlock(pred, k, &ps);
        uint8_t* d = PictureBlock(out, mbX, mbY, k);
        const int ds = out.Stride(PlaneOf(k));
        if (!coded[k]) {
            for (int y = 0; y < 8; ++y)
                std::memcpy(d + y * ds, p + y * ps, 8);
            continue;
        }
        const int16_t* l = levels + k * 64;
        int ac = 0;
        alignas(16) int16_t block[64];
        for (int i = 0; i < 64; ++i) {
            block[i] = static_cast<int16_t>(l[i] * step);
            ac |= i == 0 ? 0 : l[i];
        }
        if (ac == 0) {
            // The decoder's shortcut for a block with only a DC level.
            int dc = block[0];
            dc = (3 * dc + 1) >> 1;
            dc = (3 * dc + 16) >> 5;
            std::fill(block, block + 64, static_cast<int16_t>(dc));
        } else {
            InverseTransform8x8(block);
        }
        AddResidual8x8(p, ps, block, d, ds);
    }
}

// The sum of absolute luma differences between the macroblock and its prediction.
int PredictionSad(const MacroblockPicture& source, const MacroblockPrediction& pred, int mbX,
                  int mbY) {
    return Sad16x16(source.Row(0, mbY * 16) + mbX * 16, source.Stride(0), pred.luma, 16);
}

// The sum of absolute differences of the macroblock's luma from its mean.
int LumaDeviation(const MacroblockPicture& source, int mbX, int mbY) {
    return Deviation16x16(source.Row(0, mbY * 16) + mbX * 16, source.Stride(0));
}

// Which of a macroblock's coded blocks (Y0..Y3, Cb, Cr) carry levels, as CBPCY's pattern.
unsigned CodedPattern(const uint8_t* coded) {
    unsigned pattern = 0;
    for (int k = 0; k < kBlocks; ++k)
        pattern |= unsigned{coded[k]} << (5 - k);
    return pattern;
}

// One P picture's analysis: what every macroblock's decision reads and writes.
struct InterAnalysis {
    const MacroblockPicture& source;
    const MacroblockPicture& reference;
    const PredictedPictureParams& params;
    const Quantiser& q;
    MacroblockSearch& search;
    PredictedPictureWork& w;
    PredictedPictureInfo& st;
    MacroblockPicture& reconstruction;
    bool usePrevious = false;
    MacroblockPrediction pred;  // of the vector being weighed
};

// A macroblock through its decision.
struct MacroblockChoice {
    int mbX = 0;
    int mbY = 0;
    const ReferencePlanes* planes = nullptr;
    VectorPrediction vp;
    MotionVector skipVectors[2];  // the vectors a skipped macroblock can take
    int skipCount = 1;
    MotionVector mv;
    bool settled = false;  // skipped
    // The vector whose prediction is in the analysis's `pred` and whose levels are in `levels`.
    bool quantised = false;
    MotionVector quantisedFor;
    int quantisedSad = -1;
    int sad = -1;  // of `mv`'s luma prediction, once known
    uint8_t* coded = nullptr;
    alignas(16) int16_t levels[kBlocks * 64];

    // Which skipped vector `v` is: 0 or 1, or -1 when it is none (or one that the fast decoders
    // would not reproduce).
    int SkipIndex(MotionVector v) const {
        for (int i = 0; i < skipCount; ++i)
            if (skipVectors[i] == v && FastDecodersAgree(*planes, mbX, mbY, v))
                return i;
        return -1;
    }
};

// The macroblock's vector: the one given, a skipped vector whose residual codes to nothing
// (still areas first), or the motion search's.
void FindVector(InterAnalysis& a, MacroblockChoice& c) {
    PredictedPictureWork& w = a.w;
    MacroblockSearch& search = a.search;
    if (a.params.vectors) {
        MotionVector mv = (*a.params.vectors)[static_cast<size_t>(c.mbY * w.field.mbWidth + c.mbX)];
        mv = {std::clamp(mv.x & ~1, -kRangeX, kRangeX - 2),
              std::clamp(mv.y & ~1, -kRangeY, kRangeY - 2)};
        if (!FastDecodersAgree(w.planes, c.mbX, c.mbY, mv))
            mv = {mv.x & ~3, mv.y & ~3};
        c.mv = mv;
        return;
    }
    search.knownCount = 0;
    for (int i = 0; i < c.skipCount && !c.settled; ++i) {
        const MotionVector s = c.skipVectors[i];
        if (c.SkipIndex(s) < 0)
            continue;
        const int skipSad = LumaSad(search, c.mbX, c.mbY, s);
        search.known[search.knownCount] = s;
        search.knownSad[search.knownCount++] = skipSad;
        if (skipSad > search.goodEnough)
            continue;
        PredictMacroblock(w.planes, a.reference, c.mbX, c.mbY, s, a.pred);
        c.quantised = true;
        c.quantisedFor = s;
        c.quantisedSad = skipSad;
        if (!QuantiseMacroblock(a.source, a.pred, c.mbX, c.mbY, a.q, c.levels, c.coded)) {
            c.mv = s;
            c.sad = skipSad;
            c.settled = true;
        }
    }
    if (c.settled)
        return;
    const int mbw = w.field.mbWidth;
    const int mbh = w.field.mbHeight;
    MotionVector candidates[8];
    int n = 0;
    candidates[n++] = c.vp.above;
    candidates[n++] = c.vp.left;
    if (c.mbY > 0 && c.mbX + 1 < mbw)
        candidates[n++] = w.field.At(c.mbX + 1, c.mbY - 1);
    if (a.usePrevious) {
        const VectorField& p = *a.params.previous;
        candidates[n++] = p.At(c.mbX, c.mbY);
        if (c.mbX + 1 < mbw)
            candidates[n++] = p.At(c.mbX + 1, c.mbY);
        if (c.mbY + 1 < mbh)
            candidates[n++] = p.At(c.mbX, c.mbY + 1);
    }
    c.mv =
        SearchMacroblock(search, c.mbX, c.mbY, candidates, n, c.vp.predictor, &a.st.search, &c.sad);
}

// The vector's levels (unless the skipped vector's are already at hand), whether the macroblock
// is skipped after all, the statistics, and the decoder's picture of it.
void SettleMacroblock(InterAnalysis& a, MacroblockChoice& c) {
    if (!c.settled) {
        bool any = true;
        if (c.quantised && c.quantisedFor == c.mv) {
            c.sad = c.quantisedSad;
            any = std::any_of(c.coded, c.coded + kBlocks, [](uint8_t v) { return v != 0; });
        } else {
            PredictMacroblock(a.w.planes, a.reference, c.mbX, c.mbY, c.mv, a.pred);
            any = QuantiseMacroblock(a.source, a.pred, c.mbX, c.mbY, a.q, c.levels, c.coded);
        }
        c.settled = !any && c.SkipIndex(c.mv) >= 0;
    }
    // `pred` holds this vector's prediction on every path here.
    if (c.sad < 0)
        c.sad = PredictionSad(a.source, a.pred, c.mbX, c.mbY);
    a.st.sad += c.sad;
    const int mb = c.mbY * a.w.field.mbWidth + c.mbX;
    a.w.sads[static_cast<size_t>(mb)] = c.sad;
    // The deviation is never below 0: at 512 or less the test fails without it.
    a.st.intraLike += c.sad > 512 && c.sad > LumaDeviation(a.source, c.mbX, c.mbY) + 512 ? 1 : 0;
    a.w.field.At(c.mbX, c.mbY) = c.mv;
    ReconstructMacroblock(a.pred, c.levels, c.coded, a.q.step, c.mbX, c.mbY, a.reconstruction);
}

// What the syntax sends of the decided macroblock: skipped, or its coded blocks' levels and
// its vector's differential against the predictor the hybrid bit picks.
void StoreMacroblock(PredictedMacroblocks& m, const MacroblockChoice& c) {
    const size_t mb = static_cast<size_t>(c.mbY) * m.mbWidth + c.mbX;
    const VectorPrediction& vp = c.vp;
    if (c.settled) {
        // Skipped: the vector is the prediction, the bit (if any) says which.
        m.skipped[mb] = 1;
        m.hybridAbove[mb] = vp.hybrid && c.SkipIndex(c.mv) == 0;
        std::fill(c.coded, c.coded + kBlocks, uint8_t{0});
        return;
    }
    const bool hasCoefficients =
        std::any_of(c.coded, c.coded + kBlocks, [](uint8_t v) { return v != 0; });
    for (int k = 0; k < kBlocks; ++k)
        if (c.coded[k])
            m.AddBlock(static_cast<int>(mb), k, c.levels + k * 64);
    bool above = false;
    if (vp.hybrid) {
        const int bitsAbove = MvDataBits(CodeDifferential(DifferentialOf(vp.above, c.mv), true), 0);
        const int bitsLeft = MvDataBits(CodeDifferential(DifferentialOf(vp.left, c.mv), true), 0);
        above = bitsAbove < bitsLeft;
        if (!hasCoefficients)  // a zero differential without coefficients has no code
            above = vp.left == c.mv ? true : (vp.above == c.mv ? false : above);
    }
    m.hybridAbove[mb] = above;
    m.differential[mb] = DifferentialOf(vp.Choice(above), c.mv);
}

void AnalyseMacroblock(InterAnalysis& a, int mbX, int mbY) {
    PredictedPictureWork& w = a.w;
    const int mb = mbY * w.field.mbWidth + mbX;
    MacroblockChoice c;
    c.mbX = mbX;
    c.mbY = mbY;
    c.planes = &w.planes;
    c.coded = &w.macroblocks.coded[static_cast<size_t>(mb) * kBlocks];
    c.vp = PredictVector(w.field, mbX, mbY);
    w.macroblocks.hybrid[static_cast<size_t>(mb)] = c.vp.hybrid ? 1 : 0;
    c.skipVectors[0] = c.vp.Choice(true);
    c.skipVectors[1] = c.vp.Choice(false);
    c.skipCount = c.vp.hybrid ? 2 : 1;
    FindVector(a, c);
    SettleMacroblock(a, c);
    StoreMacroblock(w.macroblocks, c);
}

// The code sets that send the picture in the fewest bits.
struct InterTables {
    int mv = 0;
    int cbp = 0;
    int ac = 0;
    Escape3Lengths escape;
};

// What the macroblocks of the rows costed so far take in each code set. The levels' escape
// length depends on the largest level of the whole picture; costs taken with a shorter one
// (fewer rows seen) are never more than the picture's, so a part's cost is a lower bound.
struct InterCosts {
    int64_t mv[4] = {};
    int64_t cbp[4] = {};
    int64_t ac[3] = {};
    int maxLevel = 1;
    int levelBits = 0;  // the escape length the costs were taken with
    bool exact = true;  // every row's costs were taken with levelBits
    int rows = 0;       // rows costed

    int64_t Least() const {
        return *std::min_element(mv, mv + 4) + *std::min_element(cbp, cbp + 4) +
               *std::min_element(ac, ac + 3);
    }
};

// Adds the costs of rows costs.rows .. toRow - 1.
void CostRows(const PredictedMacroblocks& m, int pq, int toRow, InterCosts& costs) {
    const size_t first = static_cast<size_t>(costs.rows) * m.mbWidth;
    const size_t end = static_cast<size_t>(toRow) * m.mbWidth;
    for (size_t b = first * kBlocks; b < end * kBlocks; ++b)
        if (m.coded[b])
            for (int i = 0; i < 64; ++i)
                costs.maxLevel = std::max(costs.maxLevel,
                                          std::abs(static_cast<int>(m.levels[m.levelsAt[b] + i])));
    Escape3Lengths escape;
    escape.levelBits = EscapeLevelBits(costs.maxLevel, pq);
    costs.exact = costs.exact && (costs.rows == 0 || escape.levelBits == costs.levelBits);
    costs.levelBits = escape.levelBits;
    const AcSet sets[3] = {InterSet(0, pq), InterSet(1, pq), InterSet(2, pq)};
    for (size_t mb = first; mb < end; ++mb) {
        if (m.skipped[mb])
            continue;
        const uint8_t* coded = &m.coded[mb * kBlocks];
        const unsigned pattern = CodedPattern(coded);
        const MvDataCode code = CodeDifferential(m.differential[mb], pattern != 0);
        for (int i = 0; i < 4; ++i) {
            costs.mv[i] += MvDataBits(code, i);
            if (pattern)
                costs.cbp[i] += kInterCbpcy[i][pattern].bits;
        }
        for (int k = 0; k < kBlocks; ++k)
            if (coded[k]) {
                const uint32_t at = m.levelsAt[mb * kBlocks + k];
                ScannedCoefficientBitsPerSet(&m.levels[at], m.nonzero[at / 64], sets, 3, escape,
                                             costs.ac);
            }
    }
    costs.rows = toRow;
}

// The tables from the whole picture's costs: those taken already when they are exact, else
// taken again.
InterTables ChooseInterTables(const PredictedMacroblocks& m, int pq, InterCosts costs) {
    CostRows(m, pq, m.mbHeight, costs);
    if (!costs.exact) {
        const int maxLevel = costs.maxLevel;
        costs = InterCosts{};
        costs.maxLevel = maxLevel;
        CostRows(m, pq, m.mbHeight, costs);
    }
    InterTables t;
    t.escape.levelBits = costs.levelBits;
    t.mv = static_cast<int>(std::min_element(costs.mv, costs.mv + 4) - costs.mv);
    t.cbp = static_cast<int>(std::min_element(costs.cbp, costs.cbp + 4) - costs.cbp);
    t.ac = static_cast<int>(std::min_element(costs.ac, costs.ac + 3) - costs.ac);
    return t;
}

// The picture layer from the macroblocks and the costs taken of their first rows.
std::vector<uint8_t> WriteMacroblocks(const PredictedMacroblocks& m,
                                      const PredictedPictureParams& params, const InterCosts& costs,
                                      PredictedPictureInfo& st);

}  // namespace

void PredictedMacroblocks::Reset(int mbw, int mbh) {
    mbWidth = mbw;
    mbHeight = mbh;
    const size_t count = static_cast<size_t>(mbw) * mbh;
    levels.clear();
    nonzero.clear();
    levelsAt.assign(count * kBlocks, 0);
    coded.assign(count * kBlocks, 0);
    skipped.assign(count, 0);
    hybridAbove.assign(count, 0);
    hybrid.assign(count, 0);
    differential.assign(count, MotionVector{});
}

void PredictedMacroblocks::AddBlock(int mb, int k, const int16_t* blockLevels) {
    // In scan order: the table choice and the writer count and write them.
    const size_t at = levels.size();
    const size_t b = static_cast<size_t>(mb) * kBlocks + k;
    coded[b] = 1;
    levelsAt[b] = static_cast<uint32_t>(at);
    levels.resize(at + 64);
    nonzero.push_back(ScanLevels(blockLevels, kZigzag[0], &levels[at]));
}

std::vector<uint8_t> WritePredictedPicture(const PredictedMacroblocks& m,
                                           const PredictedPictureParams& params,
                                           PredictedPictureInfo& st) {
    return WriteMacroblocks(m, params, InterCosts{}, st);
}

namespace {

std::vector<uint8_t> WriteMacroblocks(const PredictedMacroblocks& m,
                                      const PredictedPictureParams& params, const InterCosts& costs,
                                      PredictedPictureInfo& st) {
    const int pq = std::clamp(params.quantiser, 1, 31);
    const bool half = params.halfStep && pq < 9;
    const InterTables tables = ChooseInterTables(m, pq, costs);
    Escape3Lengths escape = tables.escape;  // the writer fixes its lengths at the first use
    BitWriter out;
    out.Put(static_cast<uint32_t>(params.frameCount & 3), 2);  // FRMCNT
    out.Put(1, 1);                                             // PTYPE: P
    out.Put(static_cast<uint32_t>(pq), 5);                     // PQINDEX
    if (pq < 9)
        out.PutBit(half);  // HALFQP
    // MVMODE: 1MV half-sample bilinear, whose code depends on the quantiser.
    if (pq <= 12)
        out.Put(0, 4);
    else
        out.Put(1, 1);
    const BitplaneChoice plane = ChooseBitplane(m.skipped, m.mbWidth, m.mbHeight);
    WriteBitplane(out, m.skipped, m.mbWidth, m.mbHeight, plane);  // SKIPMB
    out.Put(static_cast<uint32_t>(tables.mv), 2);                 // MVTAB
    out.Put(static_cast<uint32_t>(tables.cbp), 2);                // CBPTAB
    Write012(out, tables.ac);                                     // TRANSACFRM
    out.Put(0, 1);                                                // TRANSDCTAB (no intra blocks)

    const size_t mbCount = static_cast<size_t>(m.mbWidth) * m.mbHeight;
    for (size_t mb = 0; mb < mbCount; ++mb) {
        const bool hybrid = m.hybrid[mb] != 0;
        if (m.skipped[mb]) {
            ++st.skipped;
            if (hybrid) {
                out.PutBit(m.hybridAbove[mb] != 0);  // HYBRIDPRED
                ++st.hybridBits;
            }
            continue;
        }
        const uint8_t* coded = &m.coded[mb * kBlocks];
        const unsigned pattern = CodedPattern(coded);
        const MvDataCode code = CodeDifferential(m.differential[mb], pattern != 0);
        out.Put(kMvDiff[tables.mv][code.symbol].code, kMvDiff[tables.mv][code.symbol].bits);
        out.Put(code.extra, code.extraBits);  // MVDATA
        st.escapedVectors += code.symbol == 34 || code.symbol == 71;
        if (hybrid) {
            out.PutBit(m.hybridAbove[mb] != 0);  // HYBRIDPRED
            ++st.hybridBits;
        }
        if (!pattern)
            continue;
        ++st.withCoefficients;
        out.Put(kInterCbpcy[tables.cbp][pattern].code, kInterCbpcy[tables.cbp][pattern].bits);
        for (int k = 0; k < kBlocks; ++k)
            if (coded[k]) {
                const uint32_t at = m.levelsAt[mb * kBlocks + k];
                WriteScannedCoefficients(out, &m.levels[at], m.nonzero[at / 64],
                                         InterSet(tables.ac, pq), pq, escape, &st.forms);
            }
    }
    st.mvTable = tables.mv;
    st.cbpTable = tables.cbp;
    st.acTable = tables.ac;
    st.skipPlaneMode = static_cast<int>(plane.mode);
    st.bits = static_cast<int>(out.BitCount());
    return out.Finish();
}

}  // namespace

std::vector<uint8_t> EncodePredictedPicture(const MacroblockPicture& source,
                                            const MacroblockPicture& reference,
                                            const PredictedPictureParams& params,
                                            MacroblockPicture& reconstruction,
                                            PredictedPictureInfo* info, PredictedPictureWork& w) {
    PredictedPictureInfo local;
    PredictedPictureInfo& st = info ? *info : local;
    st = PredictedPictureInfo{};
    const int pq = std::clamp(params.quantiser, 1, 31);
    const bool half = params.halfStep && pq < 9;
    const int mbw = source.mbWidth;
    const int mbh = source.mbHeight;
    if (reconstruction.mbWidth != mbw || reconstruction.mbHeight != mbh)
        reconstruction.Allocate(mbw, mbh);
    Quantiser q;
    q.pq = pq;
    q.step = 2 * pq + (half ? 1 : 0);
    // Levels round as they did when the coefficients went to whole numbers first: half a
    // coefficient more, which counts at the finest steps (at step 2, a quarter of a level).
    q.bias = static_cast<float>(params.roundingSixteenths) / 16.0f +
             0.5f / static_cast<float>(q.step);
    q.maxLevel = MaxEscapeLevel(pq);
    MakeBlockQuantiser(q.step, q.bias, q.maxLevel, 0, 0, 0, &q.block);
    w.macroblocks.Reset(mbw, mbh);
    w.field.Reset(mbw, mbh);

    MacroblockSearch search;
    search.source = &source;
    search.reference = &reference;
    PrepareReferencePlanes(reference, params.noRounding, w.planes);
    search.planes = &w.planes;
    search.lambda = std::max(1, pq / 2);
    // A still area: a quarter of the quantiser's half step per sample. Four times that skipped
    // and stopped the search too soon: noise left standing cost 0.9 dB on a noisy source.
    search.goodEnough = 64 * std::max(1, pq / 2);
    search.noiseFloor = params.noiseFloor;
    w.sads.assign(static_cast<size_t>(mbw) * mbh, 0);
    InterAnalysis analysis{source, reference, params, q, search, w, st, reconstruction, false, {}};
    analysis.usePrevious =
        params.previous && params.previous->mbWidth == mbw && params.previous->mbHeight == mbh;
    InterCosts costs;
    const int mbCount = mbw * mbh;
    for (int mbY = 0; mbY < mbh; ++mbY) {
        ExtendReferencePlanes(reference, w.planes.RowsFor(mbY), w.planes);
        for (int mbX = 0; mbX < mbw; ++mbX)
            AnalyseMacroblock(analysis, mbX, mbY);
        // A cut is certain once more than half of all macroblocks are unlike the reference and
        // the rows so far already take more than cutBits in the cheapest tables: the rest could
        // change neither, so the picture stops here. The rows are costed once each, and the
        // tables' choice takes those costs when the escape length stayed the same.
        if (params.cutBits > 0 && st.intraLike * 2 > mbCount && mbY + 1 < mbh) {
            CostRows(w.macroblocks, pq, mbY + 1, costs);
            if (static_cast<double>(costs.Least()) > params.cutBits) {
                st.stoppedAsCut = true;
                return {};
            }
        }
    }

    // The noise floor for the next picture's search: the best quarter of this one's matches.
    // Stopping there cut the instructions a frame by 7 % on a noisy PAL source at 1024 kbps
    // without a measurable loss; the median cut 14 % and lost 0.02 to 0.04 dB.
    if (!w.sads.empty()) {
        const auto at = w.sads.begin() + static_cast<ptrdiff_t>(w.sads.size() / 4);
        std::nth_element(w.sads.begin(), at, w.sads.end());
        st.noiseFloor = *at;
    }
    return WriteMacroblocks(w.macroblocks, params, costs, st);
}

}  // namespace lx::wmv9
