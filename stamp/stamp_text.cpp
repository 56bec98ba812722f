// StampRenderer: the stamp's text drawn with FreeType, the face found through fontconfig.
//
// The face is sized like a font of positive logical height: its cell (ascent + descent) is the
// requested height in pixels. Every printable ASCII glyph is hinted and rasterised to 8-bit
// coverage once at open(); measuring sums the hinted advances (no kerning, as single-line text
// drawing does) and rendering only blits the cached coverage maps.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "stamp/overlay.h"

namespace lx {

namespace {

constexpr char kFallbackFamily[] = "DejaVu Sans";
constexpr int kMaxCellHeight = 512;
constexpr int kMaxBoxSide = 16384;
constexpr int kFirstChar = 32;  // ' '
constexpr int kLastChar = 126;  // '~'
constexpr int kMissingChar = '?';

struct Glyph {
    int left = 0;       // from the pen position to the bitmap's first column
    int top = 0;        // from the baseline up to the bitmap's first row
    int width = 0;      // bitmap columns
    int rows = 0;       // bitmap rows
    int advance = 0;    // pen advance in whole pixels
    size_t offset = 0;  // first coverage byte in Font::coverage (rows of width bytes)
};

struct FontFile {
    std::string path;
    int index = 0;
    std::string family;
    bool embolden = false;
    bool exact = false;  // the font's family is the one asked for
};

bool sameFamily(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The bold match for a family. The family is added as a value, never parsed as a pattern, so a
// face name with ':' or ',' in it cannot select anything else.
bool matchBold(FcConfig* config, const std::string& family, FontFile* file) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern)
        return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match)
        return false;
    bool ok = false;
    FcChar8* path = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) {
        file->path = reinterpret_cast<const char*>(path);
        int index = 0;
        file->index = FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch ? index : 0;
        // A font may carry several family names (localised ones, say): any may be the one
        // that was asked for; the first is the one reported.
        file->family.clear();
        file->exact = false;
        FcChar8* name = nullptr;
        for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
            if (!name)
                continue;
            const std::string n = reinterpret_cast<const char*>(name);
            if (i == 0)
                file->family = n;
            if (sameFamily(n, family))
                file->exact = true;
        }
        FcBool embolden = FcFalse;
        file->embolden =
            FcPatternGetBool(match, FC_EMBOLDEN, 0, &embolden) == FcResultMatch && embolden;
        ok = true;
    }
    FcPatternDestroy(match);
    return ok;
}

// x / 255 for x below 2^16 + 255, as a multiply and a shift.
inline uint8_t div255(uint32_t x) {
    return static_cast<uint8_t>((x * 0x8081u) >> 23);
}

}  // namespace

struct StampRenderer::Font {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::string family;
    int cellHeight = 0;
    int ascent = 0;  // pixels from the cell's top to the baseline
    std::array<Glyph, kLastChar - kFirstChar + 1> glyphs{};
    std::vector<uint8_t> coverage;

    ~Font() {
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }

    const Glyph& glyphFor(char c) const {
        int code = static_cast<unsigned char>(c);
        if (code < kFirstChar || code > kLastChar)
            code = kMissingChar;
        return glyphs[code - kFirstChar];
    }

    int textWidth(std::string_view text) const {
        int width = 0;
        for (char c : text)
            width += glyphFor(c).advance;
        return width;
    }

    bool load(const FontFile& file, int height) {
        if (FT_Init_FreeType(&library) != 0)
            return false;
        if (FT_New_Face(library, file.path.c_str(), file.index, &face) != 0)
            return false;
        if (!FT_IS_SCALABLE(face))
            return false;
        FT_Size_RequestRec request{};
        request.type = FT_SIZE_REQUEST_TYPE_CELL;
        request.height = static_cast<FT_Long>(height) * 64;
        if (FT_Request_Size(face, &request) != 0)
            return false;
        family = file.family;
        cellHeight = height;
        // The cell is split as the font's ascender and descender divide it; the ascent is
        // rounded, the descent takes the rest, so the two always add up to the cell.
        FT_Long ascent26 = FT_MulFix(face->ascender, face->size->metrics.y_scale);
        ascent = std::clamp(static_cast<int>((ascent26 + 32) >> 6), 0, height);

        for (int code = kFirstChar; code <= kLastChar; ++code) {
            FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(code));
            if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) != 0)
                return false;
            if (file.embolden)
                FT_GlyphSlot_Embolden(face->glyph);
            if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
                return false;
            const FT_GlyphSlot slot = face->glyph;
            const FT_Bitmap& bitmap = slot->bitmap;
            Glyph& g = glyphs[code - kFirstChar];
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
            g.offset = coverage.size();
            if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.buffer) {
                g.width = static_cast<int>(bitmap.width);
                g.rows = static_cast<int>(bitmap.rows);
                for (int y = 0; y < g.rows; ++y) {
                    const uint8_t* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
                    coverage.insert(coverage.end(), row, row + g.width);
                }
            }
        }
        return true;
    }
};

StampRenderer::StampRenderer() = default;
StampRenderer::~StampRenderer() = default;

bool StampRenderer::open(const std::string& face, int cellHeight) {
    close();
    if (cellHeight <= 0 || cellHeight > kMaxCellHeight)
        return false;
    // A configuration of our own, dropped after the match: the process-wide one would stay
    // for the life of the process and is shared with the UI's toolkit.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config)
        return false;
    FontFile file;
    bool found = matchBold(config, face, &file);
    if (!found || !file.exact)
        found = matchBold(config, kFallbackFamily, &file);
    FcConfigDestroy(config);
    if (!found)
        return false;
    auto font = std::make_unique<Font>();
    if (!font->load(file, cellHeight))
        return false;
    font_ = std::move(font);
    return true;
}

void StampRenderer::close() {
    font_.reset();
}

bool StampRenderer::isOpen() const {
    return font_ != nullptr;
}

std::string StampRenderer::familyName() const {
    return font_ ? font_->family : std::string();
}

bool StampRenderer::measure(std::string_view text, int* width, int* height) const {
    if (!font_ || !width || !height)
        return false;
    *width = font_->textWidth(text);
    *height = font_->cellHeight;
    return true;
}

bool StampRenderer::render(std::string_view text, int width, int height, uint32_t textColor,
                           uint32_t backColor, uint8_t* out) const {
    if (!font_ || !out || width <= 0 || height <= 0 || width > kMaxBoxSide || height > kMaxBoxSide)
        return false;
    const Font& f = *font_;
    const size_t stride = static_cast<size_t>(width) * 4;
    // Row y counted from the top of the box lives at raster row height-1-y.
    auto rowAt = [&](int y) { return out + static_cast<size_t>(height - 1 - y) * stride; };

    const uint8_t backB = (backColor >> 16) & 0xFF, backG = (backColor >> 8) & 0xFF,
                  backR = backColor & 0xFF;
    const uint32_t textB = (textColor >> 16) & 0xFF, textG = (textColor >> 8) & 0xFF,
                   textR = textColor & 0xFF;

    // The rectangle: box colour inside a one-pixel black outline. One edge row and one inner
    // row are built pixel by pixel; every other row is a copy of one of them.
    const uint8_t backPixel[4] = {backB, backG, backR, 0};
    uint8_t* edge = rowAt(0);
    std::memset(edge, 0, stride);
    if (height > 1) {
        uint8_t* inner = rowAt(1);
        std::memset(inner, 0, 4);
        for (int x = 1; x < width - 1; ++x)
            std::memcpy(inner + static_cast<size_t>(x) * 4, backPixel, 4);
        std::memset(inner + static_cast<size_t>(width - 1) * 4, 0, 4);
        for (int y = 2; y < height - 1; ++y)
            std::memcpy(rowAt(y), inner, stride);
        std::memcpy(rowAt(height - 1), edge, stride);
    }

    // The text, centred both ways, clipped to the box; each glyph's coverage mixes the text
    // colour over what is already there.
    // Most glyph pixels land on plain box colour: their mixes come from a table.
    uint32_t backWord;
    std::memcpy(&backWord, backPixel, 4);
    uint32_t overBack[256];
    for (uint32_t a = 0; a < 256; ++a) {
        const uint32_t na = 255 - a;
        const uint8_t mixed[4] = {div255(textB * a + backB * na + 127),
                                  div255(textG * a + backG * na + 127),
                                  div255(textR * a + backR * na + 127), 0};
        std::memcpy(&overBack[a], mixed, 4);
    }
    const int baseline = (height - f.cellHeight) / 2 + f.ascent;
    int pen = (width - f.textWidth(text)) / 2;
    for (char c : text) {
        const Glyph& g = f.glyphFor(c);
        const int x0 = pen + g.left;
        const int y0 = baseline - g.top;
        pen += g.advance;
        const int gxBegin = std::max(0, -x0), gxEnd = std::min(g.width, width - x0);
        const int gyBegin = std::max(0, -y0), gyEnd = std::min(g.rows, height - y0);
        for (int gy = gyBegin; gy < gyEnd; ++gy) {
            const uint8_t* cov = f.coverage.data() + g.offset + static_cast<size_t>(gy) * g.width;
            uint8_t* p = rowAt(y0 + gy) + static_cast<size_t>(x0 + gxBegin) * 4;
            for (int gx = gxBegin; gx < gxEnd; ++gx, p += 4) {
                const uint32_t a = cov[gx];
                if (a == 0)
                    continue;
                uint32_t under;
                std::memcpy(&under, p, 4);
                if (under == backWord) {
                    std::memcpy(p, &overBack[a], 4);
                    continue;
                }
                const uint32_t na = 255 - a;
                p[0] = div255(textB * a + p[0] * na + 127);
                p[1] = div255(textG * a + p[1] * na + 127);
                p[2] = div255(textR * a + p[2] * na + 127);
            }
        }
    }
    return true;
}

}  // namespace lx
