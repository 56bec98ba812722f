// Searching a macroblock's motion vector: candidates, a diamond, then half samples.
#include "wmv9/motion_search.h"

#include <algorithm>
#include <cstdlib>

#include "wmv9/motion_vector_coding.h"
#include "wmv9/pixel_ops.h"

namespace lx::wmv9 {
namespace {

// Rough bits of a differential component in half samples, for the search's cost.
int ComponentBits(int halfSamples) {
    const int m = std::abs(halfSamples);
    if (m == 0)
        return 1;
    // 3 for 1, then 2 more for each two bits of length beyond the first: 5 for 2..7, 7 for
    // 8..31, ...
    const int length = 31 - __builtin_clz(static_cast<unsigned>(m));
    return 3 + 2 * ((length + 1) / 2);
}

int VectorBits(MotionVector predictor, MotionVector mv) {
    return ComponentBits((mv.x - predictor.x) / 2) + ComponentBits((mv.y - predictor.y) / 2);
}

struct Searcher {
    const MacroblockSearch& s;
    int mbX, mbY;
    MotionVector predictor;
    SearchStats* stats;
    const uint8_t* src;  // the macroblock's luma
    int srcStride;
    MotionVector best;
    int bestCost = 0;
    int bestSad = 0;
    bool any = false;
    // The positions already looked at and their sums (-1: not allowed), so that repeated
    // candidates, the diamond's steps back and its restart are not computed again. A small
    // table indexed by the vector; a colliding position replaces the one before. `used` marks
    // the entries written for this macroblock, so the table needs no clearing.
    struct Seen {
        MotionVector mv;
        int sad;
    };
    static constexpr int kSeen = 32;
    uint32_t used = 0;
    Seen seen[kSeen];

    Searcher(const MacroblockSearch& search, int x, int y, MotionVector p, SearchStats* st)
        : s(search),
          mbX(x),
          mbY(y),
          predictor(p),
          stats(st),
          src(search.source->Row(0, y * 16) + x * 16),
          srcStride(search.source->Stride(0)) {}

    bool Allowed(MotionVector mv) const {
        if (mv.x < -kRangeX || mv.x > kRangeX - 2 || mv.y < -kRangeY || mv.y > kRangeY - 2)
            return false;
        const int x = mbX * 16 + (mv.x >> 2), y = mbY * 16 + (mv.y >> 2);
        if (x < -16 || y < -16 || x > s.reference->mbWidth * 16 || y > s.reference->mbHeight * 16)
            return false;
        return FastDecodersAgree(*s.planes, mbX, mbY, mv);
    }

    int SadOf(MotionVector mv) {
        const int slot = ((mv.x >> 1) * 5 + (mv.y >> 1) * 3) & (kSeen - 1);
        if ((used >> slot & 1) && seen[slot].mv == mv)
            return seen[slot].sad;
        // Allowed keeps the block within the planes' border, where Block's clamp does nothing.
        const int sad =
            Allowed(mv) ? Sad16x16(src, srcStride, s.planes->Block(mbX, mbY, mv), s.planes->stride)
                        : -1;
        Store(mv, sad);
        return sad;
    }

    bool Cached(MotionVector mv) const {
        const int slot = ((mv.x >> 1) * 5 + (mv.y >> 1) * 3) & (kSeen - 1);
        return (used >> slot & 1) && seen[slot].mv == mv;
    }

    void Store(MotionVector mv, int sad) {
        const int slot = ((mv.x >> 1) * 5 + (mv.y >> 1) * 3) & (kSeen - 1);
        if (sad >= 0 && stats)
            ++stats->points;
        seen[slot] = {mv, sad};
        used |= uint32_t{1} << slot;
    }

    // The sums of four positions about to be tried, computed together where two or more are
    // new: Try then finds them in the table, and decides as it would have one at a time.
    void Prepare(const MotionVector (&mvs)[4]) {
        MotionVector fresh[4];
        const uint8_t* blocks[4];
        int n = 0;
        for (MotionVector mv : mvs) {
            mv.x &= ~1;
            mv.y &= ~1;
            if (Cached(mv))
                continue;
            if (!Allowed(mv)) {
                Store(mv, -1);
                continue;
            }
            fresh[n] = mv;
            blocks[n++] = s.planes->Block(mbX, mbY, mv);
        }
        if (n < 2)
            return;
        for (int i = n; i < 4; ++i)
            blocks[i] = blocks[0];
        int sads[4];
        Sad16x16x4(src, srcStride, blocks, s.planes->stride, sads);
        for (int i = 0; i < n; ++i)
            Store(fresh[i], sads[i]);
    }

    bool Try(MotionVector mv) {
        mv.x &= ~1;
        mv.y &= ~1;
        if (any && mv == best)
            return false;
        const int sad = SadOf(mv);
        if (sad < 0)
            return false;
        const int cost = sad + s.lambda * VectorBits(predictor, mv);
        if (!any || cost < bestCost) {
            any = true;
            best = mv;
            bestCost = cost;
            bestSad = sad;
            return true;
        }
        return false;
    }
};

}  // namespace

int LumaSad(const MacroblockSearch& s, int mbX, int mbY, MotionVector mv) {
    const MacroblockPicture& src = *s.source;
    return Sad16x16(src.Row(0, mbY * 16) + mbX * 16, src.Stride(0), s.planes->Block(mbX, mbY, mv),
                    s.planes->stride);
}

MotionVector SearchMacroblock(const MacroblockSearch& s, int mbX, int mbY,
                              const MotionVector* candidates, int candidateCount,
                              MotionVector predictor, SearchStats* stats, int* sadOut) {
    Searcher k(s, mbX, mbY, predictor, stats);
    const int stopAt = std::max(s.goodEnough, s.noiseFloor);
    for (int i = 0; i < s.knownCount; ++i) {
        const MotionVector mv = s.known[i];
        if ((mv.x & 1) == 0 && (mv.y & 1) == 0 && !k.Cached(mv) && k.Allowed(mv))
            k.Store(mv, s.knownSad[i]);
    }
    if (stats)
        ++stats->macroblocks;
    k.Try(predictor);
    if (!k.any)
        k.Try({predictor.x & ~3, predictor.y & ~3});
    if (!k.any || k.bestSad > stopAt) {
        // Mostly repeats of each other, or of positions already summed: one at a time (summing
        // them four at a time cost more in bookkeeping than it saved).
        k.Try({0, 0});
        for (int i = 0; i < candidateCount; ++i)
            k.Try({candidates[i].x & ~3, candidates[i].y & ~3});
    } else if (stats) {
        ++stats->stoppedEarly;
    }
    if (!k.any) {
        if (sadOut)
            *sadOut = LumaSad(s, mbX, mbY, {});
        return {};
    }
    if (k.bestSad > stopAt) {
        // Whole samples: a small diamond, walked while it improves.
        k.best = {k.best.x & ~3, k.best.y & ~3};
        k.bestCost = k.bestSad = 0;
        k.any = false;
        k.Try(k.best);
        if (!k.any)
            k.Try({});
        for (int step = 0; step < 16 && k.any; ++step) {
            const MotionVector c = k.best;
            const MotionVector around[4] = {
                {c.x + 4, c.y}, {c.x - 4, c.y}, {c.x, c.y + 4}, {c.x, c.y - 4}};
            k.Prepare(around);
            bool moved = false;
            for (const MotionVector mv : around)
                moved = k.Try(mv) || moved;
            if (!moved || k.bestSad <= stopAt)
                break;
        }
        // The eight half samples around the best whole sample, four and four summed together.
        // Trying the four beside it and then only the diagonal between the better of each pair
        // held the quality at the rate on noisy sources, but a panning picture at a fixed
        // quantiser then took 21 % more bits (and twice as many at a coarse one).
        const MotionVector c = k.best;
        const MotionVector beside[4] = {
            {c.x + 2, c.y}, {c.x - 2, c.y}, {c.x, c.y + 2}, {c.x, c.y - 2}};
        const MotionVector diagonal[4] = {
            {c.x + 2, c.y + 2}, {c.x - 2, c.y + 2}, {c.x + 2, c.y - 2}, {c.x - 2, c.y - 2}};
        k.Prepare(beside);
        k.Prepare(diagonal);
        for (const MotionVector mv : beside)
            k.Try(mv);
        for (const MotionVector mv : diagonal)
            k.Try(mv);
    }
    if (sadOut)
        *sadOut = k.any ? k.bestSad : LumaSad(s, mbX, mbY, {});
    return k.any ? k.best : MotionVector{};
}

}  // namespace lx::wmv9
