// Bytes as lower-case hex digits and back: the manifest's digests, keys and signatures and the
// archive's request digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lx {

std::string ToHex(const uint8_t* data, size_t size);
// The bytes of an even number of hex digits (either case); false on anything else.
bool FromHex(const std::string& hex, std::vector<uint8_t>* out);
// The value of one hex digit (either case), -1 when c is none.
int HexDigit(char c);

}  // namespace lx
