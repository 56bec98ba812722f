// The date/time stamp burned into recorded frames.
//
// Per recording the recorder prepares an OverlayState once (PrepareOverlayState: the font, the
// box size, the two raster buffers), stamps every frame on the capture thread with
// DrawDateTimeInto, and releases it at the stop (ReleaseOverlayState). Stamping one frame renders
// the month-name text into the box's 32-bit raster, converts it to YUY2 and blends it into the
// frame at the configured corner; it allocates nothing.
//
// The box is sized by the numeric form of the text (FormatMeasureText) and the drawn text (the
// month-name form, FormatStampText) is centred in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace lx {

// Both texts are formatted into a 39-character buffer: at most 38 characters, longer results are
// cut there. A month outside 1..12 is written as "???".
constexpr size_t kStampTextCapacity = 39;

// "   Mar, 05 2007. 14:07:09   ": month abbreviation, day, year, hour, minute, second.
std::string FormatStampText(const LocalTime& t);
// "   05.03.2007. 14:07:09   ": day, month, year, hour, minute, second.
std::string FormatMeasureText(const LocalTime& t);
// The same without allocating: writes the text and its terminating zero into buf, which holds
// kStampTextCapacity chars; returns the text's length.
size_t FormatStampTextInto(const LocalTime& t, char* buf);
size_t FormatMeasureTextInto(const LocalTime& t, char* buf);

// Renders one line of text into a 32-bit B,G,R,x raster, bottom row first: the box filled with
// the box colour, a one-pixel black outline, the text anti-aliased in the text colour, bold, in
// the face's best fontconfig match ("Tahoma", which Linux lacks, falls back to DejaVu Sans Bold),
// centred both ways and clipped to the box. Colours are 0x00BBGGRR.
//
// open() rasterises every printable ASCII glyph once; measure() and render() only read that
// cache, allocate nothing and may be called from several threads at once. Characters outside
// printable ASCII are drawn as '?'. Not copyable.
class StampRenderer {
public:
    StampRenderer();
    ~StampRenderer();
    StampRenderer(const StampRenderer&) = delete;
    StampRenderer& operator=(const StampRenderer&) = delete;

    // Loads the face so that its cell (ascent + descent) is cellHeight pixels, 1..512, and
    // caches the glyphs. Closes any earlier face first. false on failure (left closed).
    bool open(const std::string& face, int cellHeight);
    void close();
    bool isOpen() const;
    // The family that was loaded (empty when closed).
    std::string familyName() const;

    // Width (sum of the glyph advances) and height (the cell height) of the text's box.
    // false when not open or a pointer is null.
    bool measure(std::string_view text, int* width, int* height) const;
    bool measure(const std::string& text, int* width, int* height) const {
        return measure(std::string_view(text), width, height);
    }

    // out: width*height*4 bytes. false (out untouched) when not open, out is null, or width or
    // height is not in 1..16384.
    bool render(std::string_view text, int width, int height, uint32_t textColor,
                uint32_t backColor, uint8_t* out) const;
    bool render(const std::string& text, int width, int height, uint32_t textColor,
                uint32_t backColor, uint8_t* out) const {
        return render(std::string_view(text), width, height, textColor, backColor, out);
    }

    struct Font;  // the loaded face and its glyph cache

private:
    std::unique_ptr<Font> font_;
};

// Converts rows of 32-bit B,G,R,x pixels (width even, 4*width bytes a row) into packed YUY2
// (Y0 U Y1 V, 2*width bytes a row): BT.601 studio range in 10-bit fixed point, floor shifts, the
// left pixel's chroma kept for each pair.
void RgbToYuy2(int rows, uint8_t* out, const uint8_t* in, int width);
// dst = (src*weight + dst*(255 - weight)) >> 8 for each of the 2*pixels bytes.
void BlendYuy2Row(int pixels, uint8_t weight, const uint8_t* src, uint8_t* dst);

// Corner codes: 0 upper left, 1 lower left, 2 upper right, 3 lower right. The box keeps 3 rows
// from the top or bottom and 2 pixels from the left or right edge. Any other code is taken as 3.
// The result may lie outside the frame when the frame is smaller than box plus margin.
struct StampOrigin {
    int row;
    int pixel;
};
StampOrigin StampOriginFor(int corner, int frameWidth, int frameHeight, int boxWidth,
                           int boxHeight);

// Everything PrepareOverlayState makes; owned by the recorder. No lock: it is prepared before the
// video callback is installed and released after it was removed.
struct OverlayState {
    bool prepared = false;
    StampRenderer renderer;
    int width = 0, height = 0;      // the box (width even)
    std::vector<uint8_t> rgb, yuv;  // width*height*4 and width*height*2
    // The box in yuv shows this text in these colours: a frame with the same text (the other
    // frames of the same second) only blends it. Cleared by every preparation.
    char drawnText[kStampTextCapacity] = {};
    size_t drawnLength = 0;
    uint32_t drawnTextColor = 0, drawnBackColor = 0;
    bool drawn = false;
};

// Opens the renderer (face, cell height), measures FormatMeasureText(now), makes the width even,
// replaces the two buffers and sets prepared. Does nothing (true) when already prepared. On any
// failure (no font, empty box, no memory) the renderer is closed and prepared stays false.
bool PrepareOverlayState(OverlayState& s, const std::string& face, int cellHeight,
                         const LocalTime& now);
// Closes the renderer and clears prepared; the buffers stay for the next preparation.
void ReleaseOverlayState(OverlayState& s);

// Stamps one YUY2 frame (2*frameWidth bytes a row, top row first) with FormatStampText(now) at
// the corner's origin. The origin is clamped so that the box stays inside the frame (row in
// [0, H-h], pixel in [0, W-w] made even), so a frame that holds the box but not its margin gets
// the box against its edge. Nothing is written when the state is not prepared or its buffers do
// not match the box, the frame is null, the box is larger than the frame, or frameBytes is less
// than 2*W*H. No allocation.
void DrawDateTimeInto(OverlayState& s, uint8_t* frame, uint32_t frameBytes, int frameWidth,
                      int frameHeight, int corner, uint8_t weight, uint32_t textColor,
                      uint32_t backColor, const LocalTime& now);

}  // namespace lx
