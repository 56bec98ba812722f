// ToHex, FromHex and HexDigit.
#include "platform/hex.h"

namespace lx {

// Each byte becomes two digits, high nibble first, so 0x2F gives "2f"; FromHex reverses this
// through HexDigit and takes either case, so a round trip restores the bytes but not upper-case
// letters.
std::string ToHex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool FromHex(const std::string& hex, std::vector<uint8_t>* out) {
    out->clear();
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        // Bytes decoded before a bad pair stay in out: "12zz" returns false with 0x12 left there.
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

}  // namespace lx
