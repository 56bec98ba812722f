// Code tables of VC-1 (SMPTE 421M) Simple/Main profile pictures.
#pragma once

#include <cstdint>
#include <iterator>

namespace lx::wmv9 {

// One variable-length code: the low `bits` bits of `code`, sent most significant bit first.
struct VlcCode {
    uint32_t code;
    uint8_t bits;
};

// One entry of a coefficient coding set: a (run, level, last) triple and its code.
struct AcEntry {
    uint8_t run;
    uint8_t level;
    uint8_t last;
    VlcCode code;
};

// A coefficient coding set: `count` run/level entries followed by the escape code at
// entries[count]. maxLevel[last][run] is the largest level the set codes for that run (0 when
// none; the first escape mode adds it); maxRun[last][level] the largest run for that level
// (the second escape mode adds it plus one). The tables are only defined below their sizes.
struct AcCodingSet {
    const AcEntry* entries;
    int count;
    const uint8_t* maxLevel[2];
    int maxLevelSize[2];
    const uint8_t* maxRun[2];
    int maxRunSize[2];
};

// The eight coding sets, in the order the picture header's table indices name them.
enum class AcSet : int {
    HighMotionIntra = 0,
    HighMotionInter,
    LowMotionIntra,
    LowMotionInter,
    MidRateIntra,
    MidRateInter,
    HighRateIntra,
    HighRateInter,
};

// Coded block pattern of intra macroblocks, indexed by the 6-bit pattern (block 0 in bit 5).
extern const VlcCode kIntraCbpcy[64];
// DC differential codes: [table set of the picture header][0 luma, 1 chroma][value];
// value 0..118 codes the magnitude itself, 119 is the escape.
extern const VlcCode kDcDiff[2][2][120];
inline constexpr int kDcEscape = 119;
extern const AcCodingSet kAcCodingSets[8];
// Scan orders (row * 8 + column): [0] inter, [1] intra, [2] horizontal, [3] vertical.
extern const uint8_t kZigzag[4][64];
// Coded block pattern of inter macroblocks in P pictures: [CBPTAB][6-bit pattern].
extern const VlcCode kInterCbpcy[4][64];
// Motion vector differentials of P pictures: [MVTAB][symbol 0..72].
extern const VlcCode kMvDiff[4][73];
// DC quantiser step for each picture quantiser 1..31 (entry 0 unused).
extern const uint8_t kDcScale[32];

}  // namespace lx::wmv9
