// Run/level/last coding of one block's AC coefficients with a coding set and the three escape
// modes of SMPTE 421M, and its cost in bits without writing.
#pragma once

#include <cstdint>

#include "wmv9/bit_writer.h"
#include "wmv9/tables.h"

namespace lx::wmv9 {

// The fixed-length form of the third escape mode: set by the first such escape of a picture and
// kept for the rest of it. The encoder chooses it per picture, so that every level fits.
struct Escape3Lengths {
    int levelBits = 0;  // 1..11; with a picture quantiser of 8 or more, 2..8
    int runBits = 6;    // 3..6
    bool sent = false;  // whether this picture has sent them already
};

// How often each form of coefficient code was sent: [0] a table entry, [1] the level escape,
// [2] the run escape, [3] the fixed-length escape.
struct CoefficientForms {
    int64_t count[4] = {0, 0, 0, 0};
};

// The largest level magnitude a picture quantiser lets the third escape mode carry.
int MaxEscapeLevel(int pictureQuantiser);

// Level bits needed for `maxLevel` under `pictureQuantiser` (at least the smallest allowed).
int EscapeLevelBits(int maxLevel, int pictureQuantiser);

// Writes the coefficients of `levels` (row * 8 + column) from scan position `first` on, in the
// order of `scan`: 1 for intra blocks, whose DC goes apart, 0 for inter blocks. The block must
// have at least one nonzero level there and every level magnitude must be at most
// MaxEscapeLevel. Returns the bits written.
int WriteAcCoefficients(BitWriter& out, const int16_t levels[64], const uint8_t scan[64], AcSet set,
                        int pictureQuantiser, Escape3Lengths& escape,
                        CoefficientForms* forms = nullptr, int first = 1);

// The bits WriteAcCoefficients would write, taking the third escape mode's header as sent.
int AcCoefficientBits(const int16_t levels[64], const uint8_t scan[64], AcSet set,
                      const Escape3Lengths& escape, int first = 1);

// AcCoefficientBits under each of `count` coding sets at once (one pass over the block): bits[i]
// gets what sets[i] would write.
void AcCoefficientBitsPerSet(const int16_t levels[64], const uint8_t scan[64], const AcSet* sets,
                             int count, const Escape3Lengths& escape, int64_t* bits,
                             int first = 1);

// A block's levels put in scan order, and which of them are not 0 (bit i for scanned[i]): for
// blocks whose bits are counted and then written, so that neither pass looks at the zeros.
uint64_t ScanLevels(const int16_t levels[64], const uint8_t scan[64], int16_t scanned[64]);

// WriteAcCoefficients and AcCoefficientBitsPerSet from position 0 of levels ScanLevels made.
int WriteScannedCoefficients(BitWriter& out, const int16_t scanned[64], uint64_t nonzero, AcSet set,
                             int pictureQuantiser, Escape3Lengths& escape,
                             CoefficientForms* forms = nullptr);
void ScannedCoefficientBitsPerSet(const int16_t scanned[64], uint64_t nonzero, const AcSet* sets,
                                  int count, const Escape3Lengths& escape, int64_t* bits);

}  // namespace lx::wmv9
