// The Windows Media Audio 2 format's tables that the encoder writes with.
#pragma once

#include <cstdint>

namespace lx::wma {

// One run-level code table: code 0 is the escape, code 1 the end of the block, then for each
// level 1, 2, ... the runs 0 .. levels[level - 1] - 1 in order.
struct CoefTable {
    int codeCount;
    int maxLevel;  // levels with codes
    const uint32_t* codes;
    const uint8_t* bits;
    const uint16_t* levels;  // runs with a code, per level
};

// The pair the decoder takes at 44.1 kHz and the rate the stream declares: the first channel
// (and the left/right channels), and the difference channel of mid/side blocks.
extern const CoefTable kCoefTableLong;
extern const CoefTable kCoefTableSide;

// Exponent deltas -60 .. 60 (index delta + 60).
extern const uint32_t kExponentCodes[121];
extern const uint8_t kExponentBits[121];

// The critical band edges in Hz the long blocks' exponent bands derive from.
extern const uint16_t kCriticalFrequencies[25];

// 44.1 kHz exponent bands of the 512-, 256- and 128-coefficient blocks: the count, then widths.
extern const uint8_t kExponentBands44100[3][25];

}  // namespace lx::wma
