// Superframes: the coded frames, one bit string after another, cut into packets of the stream's
// block size. Each packet says how many frames end in it and where the first frame starting in
// it begins; a frame may start in one packet and end in the next (the bit reservoir).
//
// A packet waits for the frames that fill it, but never for long: once more than `maxWait`
// frames are held, the packet goes out with all of them, the last ending at the packet's end
// (the room left goes before the whole frames, where the first-frame offset skips it), so the
// next packet starts afresh. What a crash can lose in the encoder is then at most that many
// frames, and silence costs a packet every maxWait + 1 frames instead of every 15.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "wma/bits.h"

namespace lx::wma {

struct Packet {
    std::vector<uint8_t> data;  // the block size exactly
    int64_t firstFrame = 0;     // the stream's number of the first frame it gives out
    int frames = 0;             // frames it gives out (ending in it)
};

class SuperframePacker {
public:
    // blockBytes: the stream's block size; offsetBits: the width of the first-frame offset;
    // maxWait: the most frames held for a packet to fill (below 0: as many as one takes).
    SuperframePacker(int blockBytes, int offsetBits, int maxWait = -1);

    // The most bits one frame may take: every packet must end at least one frame.
    size_t MaxFrameBits() const { return payloadBits_ - 1; }

    void Add(Bits frame);  // frames in stream order, each at most MaxFrameBits()
    // Packets complete so far. With `end`, also the frames still held.
    std::vector<Packet> Take(bool end = false);

private:
    // One packet from the frames held, when it can be decided; with `all`, one that ends every
    // frame it can.
    bool Emit(bool all);

    int blockBytes_;
    int offsetBits_;
    int maxWait_;
    size_t payloadBits_;
    std::deque<Bits> frames_;  // frames not yet wholly in a packet; the first may be begun
    size_t begunBits_ = 0;     // bits of frames_.front() already in an earlier packet
    int64_t nextFrame_ = 0;    // the number of frames_.front()
    int index_ = 0;            // the packet counter the header carries
    std::vector<Packet> out_;
};

}  // namespace lx::wma
