// Writes a bit stream most significant bit first, as VC-1 sends its syntax elements.
#pragma once

#include <cstdint>
#include <vector>

namespace lx::wmv9 {

class BitWriter {
public:
    BitWriter() { bytes_.reserve(4096); }

    // Appends the low `count` bits of `value` (count 0..32).
    void Put(uint32_t value, int count) {
        if (count == 0)
            return;
        if (count < 32)
            value &= (uint32_t{1} << count) - 1;
        acc_ = (acc_ << count) | value;
        pending_ += count;
        if (pending_ >= 32) {
            // Four bytes at once, most significant first.
            pending_ -= 32;
            const uint32_t word = static_cast<uint32_t>(acc_ >> pending_);
            const uint8_t four[4] = {static_cast<uint8_t>(word >> 24),
                                     static_cast<uint8_t>(word >> 16),
                                     static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
            bytes_.insert(bytes_.end(), four, four + 4);
            acc_ &= (uint64_t{1} << pending_) - 1;
        }
    }
    void PutBit(bool bit) { Put(bit ? 1u : 0u, 1); }

    int64_t BitCount() const { return static_cast<int64_t>(bytes_.size()) * 8 + pending_; }

    // Pads the last byte with zero bits and hands the bytes over; the writer is empty afterwards.
    std::vector<uint8_t> Finish() {
        if (pending_ % 8 != 0)
            Put(0, 8 - pending_ % 8);
        while (pending_ > 0) {
            pending_ -= 8;
            bytes_.push_back(static_cast<uint8_t>(acc_ >> pending_));
        }
        std::vector<uint8_t> out;
        out.swap(bytes_);
        acc_ = 0;
        pending_ = 0;
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
    uint64_t acc_ = 0;  // the pending bits, below 32 between calls
    int pending_ = 0;
};

}  // namespace lx::wmv9
