// A bit string written most significant bit first, as the decoder reads the stream; strings can
// be joined at any bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lx::wma {

class Bits {
public:
    Bits() { bytes_.reserve(1024); }
    // Appends the low `count` bits of `value` (count 0..32), a byte at a time.
    void Put(uint32_t value, int count) {
        while (count > 0) {
            const int used = int(size_ % 8);
            if (used == 0)
                bytes_.push_back(0);
            const int take = std::min(8 - used, count);
            const uint32_t chunk = (value >> (count - take)) & ((1u << take) - 1u);
            bytes_.back() |= uint8_t(chunk << (8 - used - take));
            size_ += size_t(take);
            count -= take;
        }
    }
    void PutBit(uint32_t bit) { Put(bit & 1u, 1); }
    // Appends `count` bits of `other` from bit `from`.
    void Append(const Bits& other, size_t from, size_t count) {
        while (count > 0) {
            const int take = int(std::min<size_t>(24, count));
            Put(other.Read(from, take), take);
            from += size_t(take);
            count -= size_t(take);
        }
    }
    uint32_t Bit(size_t at) const { return (bytes_[at / 8] >> (7 - at % 8)) & 1u; }
    // `count` bits (1..24) from bit `at`.
    uint32_t Read(size_t at, int count) const {
        const size_t byte = at / 8;
        uint32_t word = 0;
        for (size_t i = 0; i < 4; ++i)
            word = (word << 8) | (byte + i < bytes_.size() ? bytes_[byte + i] : 0u);
        return (word << (at % 8)) >> (32 - count);
    }
    size_t Size() const { return size_; }
    // The bytes, the last one padded with zero bits.
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t size_ = 0;
};

}  // namespace lx::wma
