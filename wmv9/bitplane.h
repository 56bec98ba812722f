// Bitplanes of the picture header (one bit per macroblock, such as SKIPMB), sent in the
// cheapest of the row-skip, column-skip and normal-2 forms, each inverted or not.
#pragma once

#include <cstdint>
#include <vector>

#include "wmv9/bit_writer.h"

namespace lx::wmv9 {

enum class BitplaneMode { RowSkip, ColumnSkip, Normal2 };

struct BitplaneChoice {
    BitplaneMode mode = BitplaneMode::RowSkip;
    bool invert = false;
    int bits = 0;  // the plane's bits, header included
};

// `plane` holds width * height values 0 or 1 in raster order.
BitplaneChoice ChooseBitplane(const std::vector<uint8_t>& plane, int width, int height);
void WriteBitplane(BitWriter& out, const std::vector<uint8_t>& plane, int width, int height,
                   const BitplaneChoice& choice);

}  // namespace lx::wmv9
