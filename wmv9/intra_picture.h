// Codes one progressive I picture of Simple/Main profile: picture header and macroblock layer.
#pragma once

#include <cstdint>
#include <vector>

#include "wmv9/coefficient_coding.h"
#include "wmv9/picture.h"

namespace lx::wmv9 {

inline constexpr int kDefaultRounding = 7;

struct IntraPictureParams {
    int quantiser = 8;      // PQINDEX 1..31; the sequence signals uniform quantisation
    bool halfStep = false;  // HALFQP: AC step 2 * quantiser + 1 (only below 9)
    int frameCount = 0;     // its low two bits go into FRMCNT
    // Rounding of AC levels, in 1/16 of a step: 8 rounds to nearest, 0 truncates. Below 8 it
    // sends fewer small levels; 7 gave the best PSNR for the bits on the test signal.
    int roundingSixteenths = kDefaultRounding;
};

// What the picture header chose, for tests and statistics.
struct IntraPictureInfo {
    int yAcTable = 0;                // TRANSACFRM2
    int cAcTable = 0;                // TRANSACFRM
    int dcTable = 0;                 // TRANSDCTAB
    int acPredictedMacroblocks = 0;  // macroblocks sent with ACPRED set
    CoefficientForms forms;          // AC coefficient codes by form
    int dcEscapes = 0;               // DC differentials sent in the escape form
    int bits = 0;
};

// Working memory of EncodeIntraPicture, kept between pictures so that a picture costs no
// allocation (and no fresh pages) once the first of its size is done.
struct IntraPictureWork {
    std::vector<int16_t> levels;         // per block, 64 quantised levels (row * 8 + column)
    std::vector<int16_t> sent;           // the same after AC prediction: what the stream carries
    std::vector<int> dcDiff;             // per block
    std::vector<int> predictor;          // per block: the block its DC and AC are predicted from
    std::vector<uint8_t> fromLeft;       // per block: predicted from the left (else from above)
    std::vector<uint8_t> coded;          // per block: anything but the DC sent
    std::vector<uint8_t> acPred;         // per macroblock
    std::vector<const uint8_t*> scanOf;  // per block
};

// The picture layer of an I picture whose blocks quantised to `levels` (six blocks a macroblock,
// macroblocks in raster order, blocks Y0..Y3, Cb, Cr; 64 levels a block, row * 8 + column, the
// DC's level first): DC and AC prediction, the code tables that send it in the fewest bits, the
// header, then every macroblock. Uses params' quantiser, halfStep and frameCount.
std::vector<uint8_t> WriteIntraPicture(const std::vector<int16_t>& levels, int mbWidth,
                                       int mbHeight, const IntraPictureParams& params,
                                       IntraPictureInfo* info, IntraPictureWork& work);

// Codes `source` and writes into `reconstruction` (allocated to the same size) the picture the
// decoder will decode from the returned bytes.
std::vector<uint8_t> EncodeIntraPicture(const MacroblockPicture& source,
                                        const IntraPictureParams& params,
                                        MacroblockPicture& reconstruction,
                                        IntraPictureInfo* info = nullptr,
                                        IntraPictureWork* work = nullptr);

}  // namespace lx::wmv9
