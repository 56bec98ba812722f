// Allocating macroblock-sized pictures and padding a picture out to whole macroblocks.
#include "wmv9/picture.h"

#include <algorithm>
#include <cstring>

namespace lx::wmv9 {

void MacroblockPicture::Allocate(int macroblocksWide, int macroblocksHigh) {
    mbWidth = macroblocksWide;
    mbHeight = macroblocksHigh;
    // Earlier contents are replaced by zeros, also when the size stays the same.
    plane[0].assign(static_cast<std::size_t>(mbWidth) * 16 * mbHeight * 16, 0);
    plane[1].assign(static_cast<std::size_t>(mbWidth) * 8 * mbHeight * 8, 0);
    plane[2].assign(static_cast<std::size_t>(mbWidth) * 8 * mbHeight * 8, 0);
}

// `padded` must already be allocated at no less than the source size: its own dimensions set how
// much is filled, and the copy of w samples is not checked against its stride.
void PadToMacroblocks(const PictureView& source, int width, int height, MacroblockPicture& padded) {
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width : (width + 1) / 2;
        const int h = p == 0 ? height : (height + 1) / 2;
        const int paddedWidth = padded.Stride(p);
        const int paddedHeight = p == 0 ? padded.mbHeight * 16 : padded.mbHeight * 8;
        for (int y = 0; y < paddedHeight; ++y) {
            // Rows past the source read its last one: with height 1080 and 68 macroblock rows,
            // luma rows 1080 to 1087 repeat row 1079.
            const uint8_t* src = source.plane[p] +
                                 static_cast<std::ptrdiff_t>(std::min(y, h - 1)) * source.stride[p];
            uint8_t* dst = padded.Row(p, y);
            std::memcpy(dst, src, static_cast<size_t>(w));
            std::fill(dst + w, dst + paddedWidth, src[w - 1]);
        }
    }
}

}  // namespace lx::wmv9
