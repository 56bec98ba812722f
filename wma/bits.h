// A bit string written most significant bit first, as the decoder reads the stream; strings can
// be joined at any bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lx::wma {

class Bits {
public:
    // Appends the low `count` bits of `value` (count 0..32).
    void Put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            PutBit((value >> i) & 1u);
    }
    void PutBit(uint32_t bit) {
        if (size_ % 8 == 0)
            bytes_.push_back(0);
        if (bit)
            bytes_.back() |= uint8_t(0x80u >> (size_ % 8));
        ++size_;
    }
    // Appends `count` bits of `other` from bit `from`.
    void Append(const Bits& other, size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i)
            PutBit(other.Bit(i));
    }
    uint32_t Bit(size_t at) const { return (bytes_[at / 8] >> (7 - at % 8)) & 1u; }
    size_t Size() const { return size_; }
    // The bytes, the last one padded with zero bits.
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t size_ = 0;
};

}  // namespace lx::wma
