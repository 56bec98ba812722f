// The motion search of P pictures: predictive, in the manner of EPZS. Candidates from the
// prediction, the neighbours and the previous picture's field; a small diamond around the best
// one at whole samples, stopped early when the match is good; then the half samples around it.
#pragma once

#include <cstdint>

#include "wmv9/motion_compensation.h"
#include "wmv9/picture.h"

namespace lx::wmv9 {

struct SearchStats {
    int64_t points = 0;        // positions whose difference was computed
    int64_t macroblocks = 0;   // macroblocks searched
    int64_t stoppedEarly = 0;  // macroblocks settled by a candidate alone
};

struct MacroblockSearch {
    const MacroblockPicture* source = nullptr;
    const MacroblockPicture* reference = nullptr;
    const ReferencePlanes* planes = nullptr;  // built from `reference` with the picture's RND
    int lambda = 4;  // cost of one bit of vector, in sums of absolute differences
    // A match this good (sum of absolute luma differences) ends the search.
    int goodEnough = 256;
    // The sum the search cannot expect to beat by much: what the picture's noise leaves
    // (0: unknown). A candidate or a diamond step that reaches it ends the whole-sample search.
    int noiseFloor = 0;
    // Sums the caller has already taken for this macroblock (the skipped vectors'): the search
    // does not take them again.
    MotionVector known[2];
    int knownSad[2] = {0, 0};
    int knownCount = 0;
};

// The sum of absolute luma differences of macroblock (mbX, mbY) predicted by `mv`.
int LumaSad(const MacroblockSearch& s, int mbX, int mbY, MotionVector mv);

// The vector for macroblock (mbX, mbY). `candidates` are tried first; `predictor` is what the
// vector will be coded against. Vectors stay inside the coding range and within one macroblock
// outside the picture, and never where FastDecodersAgree fails.
MotionVector SearchMacroblock(const MacroblockSearch& s, int mbX, int mbY,
                              const MotionVector* candidates, int candidateCount,
                              MotionVector predictor, SearchStats* stats, int* sadOut);

}  // namespace lx::wmv9
