// Codes one progressive P picture of Main profile: one half-sample bilinear motion vector per
// macroblock, skipped macroblocks in a bitplane, inter blocks with the 8x8 transform.
#pragma once

#include <cstdint>
#include <vector>

#include "wmv9/bitplane.h"
#include "wmv9/coefficient_coding.h"
#include "wmv9/motion_search.h"
#include "wmv9/motion_vector_coding.h"
#include "wmv9/picture.h"

namespace lx::wmv9 {

struct PredictedPictureParams {
    int quantiser = 8;        // PQINDEX 1..31 (uniform)
    bool halfStep = false;    // HALFQP: step 2 * quantiser + 1 (only below 9)
    int frameCount = 0;       // its low two bits go into FRMCNT
    bool noRounding = false;  // the picture's RND: toggles with every P picture, 1 after an I
    // Rounding of levels in 1/16 of a step. Inter residuals take a far wider dead zone than
    // intra: on a noisy source at 512 kbps 0 to 3 gave 33.13 to 33.18 dB, 5 33.00, 8 32.87.
    int roundingSixteenths = 1;
    // When given, one vector per macroblock (raster order) instead of the motion search; each is
    // moved to whole samples where FastDecodersAgree fails. For tests.
    const std::vector<MotionVector>* vectors = nullptr;
    // When given, the previous P picture's vectors, candidates for the search.
    const VectorField* previous = nullptr;
    // The noise floor of the picture's macroblock sums (PredictedPictureInfo::noiseFloor of the
    // previous P picture); 0: unknown.
    int noiseFloor = 0;
    // When above 0, the coding stops as soon as the picture is certain to be a cut: more than
    // half of its macroblocks intraLike, and more than this many bits. It then returns nothing
    // and sets PredictedPictureInfo::stoppedAsCut.
    double cutBits = 0;
};

struct PredictedPictureInfo {
    int skipped = 0;           // macroblocks
    int withCoefficients = 0;  // macroblocks
    int hybridBits = 0;
    int escapedVectors = 0;
    int mvTable = 0;
    int cbpTable = 0;
    int acTable = 0;
    int skipPlaneMode = 0;  // BitplaneMode of SKIPMB, as an integer
    int bits = 0;
    int64_t sad = 0;  // of the chosen vectors, luma
    // Macroblocks the previous picture predicts worse than their own mean would, by more than
    // two per sample (flat areas are no cut for a small difference): many of them
    // make a cut, better sent as an I picture.
    int intraLike = 0;
    // A low percentile of the chosen vectors' luma sums: what a good match leaves in this
    // picture, its noise.
    int noiseFloor = 0;
    bool stoppedAsCut = false;  // see PredictedPictureParams::cutBits
    CoefficientForms forms;
    SearchStats search;
};

// What a P picture sends, macroblock by macroblock (raster order): the analysis's decisions in
// the form the syntax writer reads them.
struct PredictedMacroblocks {
    int mbWidth = 0;
    int mbHeight = 0;
    std::vector<uint8_t> skipped;            // per macroblock
    std::vector<uint8_t> hybrid;             // per macroblock: whether HYBRIDPRED is sent
    std::vector<uint8_t> hybridAbove;        // per macroblock: the HYBRIDPRED bit, when sent
    std::vector<MotionVector> differential;  // per macroblock, half samples
    std::vector<uint8_t> coded;              // per block (six a macroblock)
    // Only the coded blocks' levels are kept, one after another: a picture's worth of every
    // block's would not stay in the cache between the passes.
    std::vector<uint32_t> levelsAt;  // per block: where its levels start, when coded
    std::vector<int16_t> levels;     // per coded block, 64 levels in scan order
    std::vector<uint64_t> nonzero;   // per coded block: which of its levels are not 0

    // Every macroblock not skipped, without a differential, hybrid bit or coded block.
    void Reset(int mbw, int mbh);
    // Block k of macroblock mb is coded with `levels` (row * 8 + column).
    void AddBlock(int mb, int k, const int16_t* levels);
};

struct PredictedPictureWork {
    PredictedMacroblocks macroblocks;
    VectorField field;       // the vectors, as the next P picture's candidates
    std::vector<int> sads;   // per macroblock, the chosen vector's luma sum
    ReferencePlanes planes;  // of the reference, for the picture's rounding
};

// The picture layer of a P picture that sends `macroblocks`: the header, with the code tables
// that send it in the fewest bits, then every macroblock. Uses params' quantiser, halfStep and
// frameCount; fills the syntax's part of `info`.
std::vector<uint8_t> WritePredictedPicture(const PredictedMacroblocks& macroblocks,
                                           const PredictedPictureParams& params,
                                           PredictedPictureInfo& info);

// Codes `source` against `reference` (the previous picture as the decoder has it) and writes the
// decoder's picture into `reconstruction`. All three are of the same size.
std::vector<uint8_t> EncodePredictedPicture(const MacroblockPicture& source,
                                            const MacroblockPicture& reference,
                                            const PredictedPictureParams& params,
                                            MacroblockPicture& reconstruction,
                                            PredictedPictureInfo* info, PredictedPictureWork& work);

}  // namespace lx::wmv9
