// Pictures the encoder takes and keeps: 4:2:0, 8 bits a sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lx::wmv9 {

// A 4:2:0 picture owned by someone else: luma width x height, chroma (width + 1) / 2 by
// (height + 1) / 2. The planes must hold that many rows of that many samples at their strides.
struct PictureView {
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
};

// A 4:2:0 picture of whole macroblocks (luma 16 * mbWidth by 16 * mbHeight), owned.
struct MacroblockPicture {
    int mbWidth = 0;
    int mbHeight = 0;
    std::vector<uint8_t> plane[3];

    void Allocate(int macroblocksWide, int macroblocksHigh);
    int Stride(int p) const { return p == 0 ? mbWidth * 16 : mbWidth * 8; }
    uint8_t* Row(int p, int y) { return plane[p].data() + static_cast<size_t>(y) * Stride(p); }
    const uint8_t* Row(int p, int y) const {
        return plane[p].data() + static_cast<size_t>(y) * Stride(p);
    }
};

// Copies `source` (width x height) into `padded`, repeating the last column and row of each
// plane into the rest of the last macroblocks.
void PadToMacroblocks(const PictureView& source, int width, int height, MacroblockPicture& padded);

}  // namespace lx::wmv9
