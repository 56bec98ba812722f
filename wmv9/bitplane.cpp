// Choosing and writing a picture header bitplane in its cheapest coding mode.
#include "wmv9/bitplane.h"

#include <cstddef>

namespace lx::wmv9 {
namespace {

// IMODE codes, and the normal-2 code of a pair (first value in bit 0).
constexpr uint32_t kModeCode[3] = {2, 3, 2};  // row skip 010, column skip 011, normal-2 10
// Indexed by BitplaneMode, as kModeCode is, so both tables must keep the order of that enum.
constexpr int kModeBits[3] = {3, 3, 2};
// No code begins another, so pairs need no separators: pair 0 is sent as 0, pair 1 as 100, pair 2
// as 101 and pair 3 as 11.
constexpr uint32_t kPairCode[4] = {0, 4, 5, 3};
constexpr int kPairBits[4] = {1, 3, 3, 2};

// Writes (or, with out == nullptr, counts) the plane's data in `mode` with `invert`.
int Data(BitWriter* out, const std::vector<uint8_t>& plane, int w, int h, BitplaneMode mode,
         bool invert) {
    // The flip is applied on every read, so the caller's plane is left unchanged.
    const uint8_t flip = invert ? 1 : 0;
    auto at = [&](int x, int y) { return plane[static_cast<std::size_t>(y) * w + x] ^ flip; };
    int bits = 0;
    auto put = [&](uint32_t v, int n) {
        bits += n;
        if (out)
            out->Put(v, n);
    };
    if (mode == BitplaneMode::Normal2) {
        const int n = w * h;
        int i = 0;
        // With an odd number of values the first goes out raw, which leaves an even number to pair
        // up: 5x3 sends one bit, then seven pairs.
        if (n & 1) {
            put(at(0, 0), 1);
            i = 1;
        }
        for (; i < n; i += 2) {
            // Pairs follow raster order across row ends: in a 5x2 plane the pair starting at i = 4
            // joins the end of row 0 to the start of row 1.
            const int pair = at(i % w, i / w) | at((i + 1) % w, (i + 1) / w) << 1;
            put(kPairCode[pair], kPairBits[pair]);
        }
        return bits;
    }
    const bool rows = mode == BitplaneMode::RowSkip;
    const int lines = rows ? h : w;
    const int length = rows ? w : h;
    for (int l = 0; l < lines; ++l) {
        bool any = false;
        for (int k = 0; k < length && !any; ++k)
            any = (rows ? at(k, l) : at(l, k)) != 0;
        // A line of zeros costs this one bit; any other line costs 1 + length, its values
        // following raw.
        put(any ? 1 : 0, 1);
        if (any)
            for (int k = 0; k < length; ++k)
                put(static_cast<uint32_t>(rows ? at(k, l) : at(l, k)), 1);
    }
    return bits;
}

}  // namespace

// Tries all six combinations by counting without output. A 4x3 plane of ones costs 1 + 3 + 3 = 7
// bits as inverted row skip, against 19 when not inverted.
BitplaneChoice ChooseBitplane(const std::vector<uint8_t>& plane, int w, int h) {
    BitplaneChoice best;
    best.bits = -1;
    for (const BitplaneMode mode :
         {BitplaneMode::RowSkip, BitplaneMode::ColumnSkip, BitplaneMode::Normal2})
        for (const bool invert : {false, true}) {
            const int bits =
                1 + kModeBits[static_cast<int>(mode)] + Data(nullptr, plane, w, h, mode, invert);
            // The strict comparison keeps the earlier candidate on a tie.
            if (best.bits < 0 || bits < best.bits)
                best = {mode, invert, bits};
        }
    return best;
}

// The choice must come from the same plane and size for choice.bits to equal what is written.
void WriteBitplane(BitWriter& out, const std::vector<uint8_t>& plane, int w, int h,
                   const BitplaneChoice& choice) {
    const int m = static_cast<int>(choice.mode);
    out.PutBit(choice.invert);
    out.Put(kModeCode[m], kModeBits[m]);
    Data(&out, plane, w, h, choice.mode, choice.invert);
}

}  // namespace lx::wmv9
