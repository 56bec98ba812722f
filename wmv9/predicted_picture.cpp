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
    const int mbCount = mbw * mbh;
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

    // Only the coded blocks' levels are kept, one after another: a picture's worth of every
    // block's would not stay in the cache between the passes.
    w.levels.clear();
    w.nonzero.clear();
    w.levelsAt.assign(static_cast<size_t>(mbCount) * kBlocks, 0);
    w.coded.assign(static_cast<size_t>(mbCount) * kBlocks, 0);
    w.skipped.assign(static_cast<size_t>(mbCount), 0);
    w.hybridAbove.assign(static_cast<size_t>(mbCount), 0);
    w.hybrid.assign(static_cast<size_t>(mbCount), 0);
    w.differential.assign(static_cast<size_t>(mbCount), MotionVector{});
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
    w.sads.assign(static_cast<size_t>(mbCount), 0);
    const bool usePrevious =
        params.previous && params.previous->mbWidth == mbw && params.previous->mbHeight == mbh;

    MacroblockPrediction pred;
    for (int mbY = 0; mbY < mbh; ++mbY) {
        ExtendReferencePlanes(reference, w.planes.RowsFor(mbY), w.planes);
        for (int mbX = 0; mbX < mbw; ++mbX) {
            const int mb = mbY * mbw + mbX;
            alignas(16) int16_t levels[kBlocks * 64];
            uint8_t* coded = &w.coded[static_cast<size_t>(mb) * kBlocks];
            const VectorPrediction vp = PredictVector(w.field, mbX, mbY);
            w.hybrid[static_cast<size_t>(mb)] = vp.hybrid ? 1 : 0;
            // The vectors a skipped macroblock can take.
            MotionVector skipVectors[2] = {vp.Choice(true), vp.Choice(false)};
            const int skipCount = vp.hybrid ? 2 : 1;
            auto skipIndex = [&](MotionVector mv) {
                for (int i = 0; i < skipCount; ++i)
                    if (skipVectors[i] == mv &&
                        FastDecodersAgree(w.planes, mbX, mbY, mv))
                        return i;
                return -1;
            };

            MotionVector mv;
            bool settled = false;
            // The vector whose prediction is in `pred` and whose levels are in `levels`.
            bool quantised = false;
            MotionVector quantisedFor;
            int quantisedSad = -1;
            int sad = -1;  // of `mv`'s luma prediction, once known
            if (params.vectors) {
                mv = (*params.vectors)[static_cast<size_t>(mb)];
                mv = {std::clamp(mv.x & ~1, -kRangeX, kRangeX - 2),
                      std::clamp(mv.y & ~1, -kRangeY, kRangeY - 2)};
                if (!FastDecodersAgree(w.planes, mbX, mbY, mv))
                    mv = {mv.x & ~3, mv.y & ~3};
            } else {
                // Still areas first: the skipped vector, if its residual codes to nothing.
                search.knownCount = 0;
                for (int i = 0; i < skipCount && !settled; ++i) {
                    const MotionVector s = skipVectors[i];
                    if (skipIndex(s) < 0)
                        continue;
                    const int skipSad = LumaSad(search, mbX, mbY, s);
                    search.known[search.knownCount] = s;
                    search.knownSad[search.knownCount++] = skipSad;
                    if (skipSad > search.goodEnough)
                        continue;
                    PredictMacroblock(w.planes, reference, mbX, mbY, s, pred);
                    quantised = true;
                    quantisedFor = s;
                    quantisedSad = skipSad;
                    if (!QuantiseMacroblock(source, pred, mbX, mbY, q, levels, coded)) {
                        mv = s;
                        sad = skipSad;
                        settled = true;
                    }
                }
                if (!settled) {
                    MotionVector candidates[8];
                    int n = 0;
                    candidates[n++] = vp.above;
                    candidates[n++] = vp.left;
                    if (mbY > 0 && mbX + 1 < mbw)
                        candidates[n++] = w.field.At(mbX + 1, mbY - 1);
                    if (usePrevious) {
                        const VectorField& p = *params.previous;
                        candidates[n++] = p.At(mbX, mbY);
                        if (mbX + 1 < mbw)
                            candidates[n++] = p.At(mbX + 1, mbY);
                        if (mbY + 1 < mbh)
                            candidates[n++] = p.At(mbX, mbY + 1);
                    }
                    mv = SearchMacroblock(search, mbX, mbY, candidates, n, vp.predictor, &st.search,
                                          &sad);
                }
            }
            if (!settled) {
                bool any = true;
                if (quantised && quantisedFor == mv) {
                    sad = quantisedSad;
                    any = std::any_of(coded, coded + kBlocks, [](uint8_t c) { return c != 0; });
                } else {
                    PredictMacroblock(w.planes, reference, mbX, mbY, mv, pred);
                    any = QuantiseMacroblock(source, pred, mbX, mbY, q, levels, coded);
                }
                settled = !any && skipIndex(mv) >= 0;
            }
            // `pred` holds this vector's prediction on every path here.
            if (sad < 0)
                sad = PredictionSad(source, pred, mbX, mbY);
            st.sad += sad;
            w.sads[static_cast<size_t>(mb)] = sad;
            // The deviation is never below 0: at 512 or less the test fails without it.
            st.intraLike += sad > 512 && sad > LumaDeviation(source, mbX, mbY) + 512 ? 1 : 0;
            w.field.At(mbX, mbY) = mv;
            ReconstructMacroblock(pred, levels, coded, q.step, mbX, mbY, reconstruction);
            if (settled) {
                // Skipped: the vector is the prediction, the bit (if any) says which.
                w.skipped[static_cast<size_t>(mb)] = 1;
                w.hybridAbove[static_cast<size_t>(mb)] = vp.hybrid && skipIndex(mv) == 0;
                std::fill(coded, coded + kBlocks, uint8_t{0});
                continue;
            }
            const bool hasCoefficients =
                std::any_of(coded, coded + kBlocks, [](uint8_t c) { return c != 0; });
            for (int k = 0; k < kBlocks; ++k)
                if (coded[k]) {
                    // In scan order: the passes below count and write them.
                    const size_t at = w.levels.size();
                    w.levelsAt[static_cast<size_t>(mb) * kBlocks + k] = static_cast<uint32_t>(at);
                    w.levels.resize(at + 64);
                    w.nonzero.push_back(ScanLevels(levels + k * 64, kZigzag[0], &w.levels[at]));
                }
            bool above = false;
            if (vp.hybrid) {
                const int bitsAbove =
                    MvDataBits(CodeDifferential(DifferentialOf(vp.above, mv), true), 0);
                const int bitsLeft =
                    MvDataBits(CodeDifferential(DifferentialOf(vp.left, mv), true), 0);
                above = bitsAbove < bitsLeft;
                if (!hasCoefficients)  // a zero differential without coefficients has no code
                    above = vp.left == mv ? true : (vp.above == mv ? false : above);
            }
            w.hybridAbove[static_cast<size_t>(mb)] = above;
            w.differential[static_cast<size_t>(mb)] = DifferentialOf(vp.Choice(above), mv);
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

    // The code sets that send this picture in the fewest bits.
    int maxLevel = 1;
    for (size_t b = 0; b < w.coded.size(); ++b)
        if (w.coded[b])
            for (int i = 0; i < 64; ++i)
                maxLevel =
                    std::max(maxLevel, std::abs(static_cast<int>(w.levels[w.levelsAt[b] + i])));
    Escape3Lengths escape;
    escape.levelBits = EscapeLevelBits(maxLevel, pq);
    int64_t mvCost[4] = {}, cbpCost[4] = {}, acCost[3] = {};
    const AcSet sets[3] = {InterSet(0, pq), InterSet(1, pq), InterSet(2, pq)};
    for (int mb = 0; mb < mbCount; ++mb) {
        if (w.skipped[static_cast<size_t>(mb)])
            continue;
        const uint8_t* coded = &w.coded[static_cast<size_t>(mb) * kBlocks];
        unsigned pattern = 0;
        for (int k = 0; k < kBlocks; ++k)
            pattern |= unsigned{coded[k]} << (5 - k);
        const MvDataCode code =
            CodeDifferential(w.differential[static_cast<size_t>(mb)], pattern != 0);
        for (int t = 0; t < 4; ++t) {
            mvCost[t] += MvDataBits(code, t);
            if (pattern)
                cbpCost[t] += kInterCbpcy[t][pattern].bits;
        }
        for (int k = 0; k < kBlocks; ++k)
            if (coded[k])
                ScannedCoefficientBitsPerSet(
                    &w.levels[w.levelsAt[static_cast<size_t>(mb) * kBlocks + k]],
                    w.nonzero[w.levelsAt[static_cast<size_t>(mb) * kBlocks + k] / 64], sets, 3,
                    escape, acCost);
    }
    const int mvTable = static_cast<int>(std::min_element(mvCost, mvCost + 4) - mvCost);
    const int cbpTable = static_cast<int>(std::min_element(cbpCost, cbpCost + 4) - cbpCost);
    const int acTable = static_cast<int>(std::min_element(acCost, acCost + 3) - acCost);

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
    const BitplaneChoice plane = ChooseBitplane(w.skipped, mbw, mbh);
    WriteBitplane(out, w.skipped, mbw, mbh, plane);  // SKIPMB
    out.Put(static_cast<uint32_t>(mvTable), 2);      // MVTAB
    out.Put(static_cast<uint32_t>(cbpTable), 2);     // CBPTAB
    Write012(out, acTable);                          // TRANSACFRM
    out.Put(0, 1);                                   // TRANSDCTAB (no intra blocks)

    for (int mbY = 0; mbY < mbh; ++mbY)
        for (int mbX = 0; mbX < mbw; ++mbX) {
            const size_t mb = static_cast<size_t>(mbY) * mbw + mbX;
            const bool hybrid = w.hybrid[mb] != 0;
            if (w.skipped[mb]) {
                ++st.skipped;
                if (hybrid) {
                    out.PutBit(w.hybridAbove[mb] != 0);  // HYBRIDPRED
                    ++st.hybridBits;
                }
                continue;
            }
            const uint8_t* coded = &w.coded[mb * kBlocks];
            unsigned pattern = 0;
            for (int k = 0; k < kBlocks; ++k)
                pattern |= unsigned{coded[k]} << (5 - k);
            const MvDataCode code = CodeDifferential(w.differential[mb], pattern != 0);
            out.Put(kMvDiff[mvTable][code.symbol].code, kMvDiff[mvTable][code.symbol].bits);
            out.Put(code.extra, code.extraBits);  // MVDATA
            st.escapedVectors += code.symbol == 34 || code.symbol == 71;
            if (hybrid) {
                out.PutBit(w.hybridAbove[mb] != 0);  // HYBRIDPRED
                ++st.hybridBits;
            }
            if (!pattern)
                continue;
            ++st.withCoefficients;
            out.Put(kInterCbpcy[cbpTable][pattern].code, kInterCbpcy[cbpTable][pattern].bits);
            for (int k = 0; k < kBlocks; ++k)
                if (coded[k])
                    WriteScannedCoefficients(out, &w.levels[w.levelsAt[mb * kBlocks + k]],
                                             w.nonzero[w.levelsAt[mb * kBlocks + k] / 64],
                                             InterSet(acTable, pq), pq, escape, &st.forms);
        }
    st.mvTable = mvTable;
    st.cbpTable = cbpTable;
    st.acTable = acTable;
    st.skipPlaneMode = static_cast<int>(plane.mode);
    st.bits = static_cast<int>(out.BitCount());
    return out.Finish();
}

}  // namespace lx::wmv9
