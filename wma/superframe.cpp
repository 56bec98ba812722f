// The superframe packer: packet header (index, frame count, first-frame offset), the end of the
// frame begun in the last packet, whole frames, the start of the next frame.
#include "wma/superframe.h"

#include <algorithm>

namespace lx::wma {

namespace {

constexpr int kMaxCount = 15;  // the header's frame count field is four bits

}  // namespace

SuperframePacker::SuperframePacker(int blockBytes, int offsetBits, int maxWait)
    : blockBytes_(blockBytes),
      offsetBits_(offsetBits),
      maxWait_(maxWait),
      payloadBits_(size_t(blockBytes) * 8 - 8 - size_t(offsetBits)) {}

void SuperframePacker::Add(Bits frame) {
    frames_.push_back(std::move(frame));
    while (Emit(false)) {
    }
    // What is held fits in one packet now: it goes out when it has waited long enough.
    if (maxWait_ >= 0 && frames_.size() > size_t(maxWait_))
        Emit(true);
}

std::vector<Packet> SuperframePacker::Take(bool end) {
    if (end)
        while (!frames_.empty())
            Emit(true);
    std::vector<Packet> out;
    out.swap(out_);
    return out;
}

bool SuperframePacker::Emit(bool all) {
    if (frames_.empty())
        return false;
    // A frame begun in the last packet: the decoder finishes it first and counts it; without
    // one it takes one frame off the count.
    const bool carry = begunBits_ > 0;
    const size_t rest = carry ? frames_.front().Size() - begunBits_ : 0;
    const size_t room = payloadBits_ - rest;
    const size_t first = carry ? 1 : 0;
    const int limit = kMaxCount - (carry ? 0 : 1);  // frames that may end here
    // How many whole frames after the carried one fit, and whether one more is held to begin.
    size_t whole = 0, used = 0;
    while (first + whole < frames_.size() && int(first + whole) < limit &&
           used + frames_[first + whole].Size() <= room) {
        used += frames_[first + whole].Size();
        ++whole;
    }
    const size_t next = first + whole;  // the frame that begins here, when there is one
    const bool exact = used == room;
    const bool every = next >= frames_.size();  // every frame held ends here
    if (!all && !exact && every)
        return false;  // the next frame is needed to fill the packet
    // Frames ending here and the frame to begin after them. Padding after the carried frame
    // (the first-frame offset passes over it) moves the frames after it: when the count is full
    // and the next frame would end here as well, over the end; when every frame held ends here,
    // to end the last at the packet's end, so that nothing of this packet carries into the next.
    size_t pad = 0;
    if (!exact && every)
        pad = room - used;
    else if (!exact && used + frames_[next].Size() <= room)
        pad = room - used - frames_[next].Size() + 1;
    const int ending = int(first + whole);
    Bits packet;
    packet.Put(uint32_t(index_++ & 15), 4);
    packet.Put(uint32_t(ending + (carry ? 0 : 1)), 4);
    packet.Put(uint32_t(rest + pad), offsetBits_);
    if (carry)
        packet.Append(frames_.front(), begunBits_, rest);
    for (size_t i = 0; i < pad; ++i)
        packet.PutBit(0);
    for (size_t i = first; i < next; ++i)
        packet.Append(frames_[i], 0, frames_[i].Size());
    size_t begun = 0;
    if (!exact && !every) {
        begun = payloadBits_ - rest - pad - used;
        packet.Append(frames_[next], 0, begun);
    }
    while (packet.Size() < size_t(blockBytes_) * 8)
        packet.Put(0, int(std::min<size_t>(32, size_t(blockBytes_) * 8 - packet.Size())));
    Packet p;
    p.data = packet.Bytes();
    p.firstFrame = nextFrame_;
    p.frames = ending;
    out_.push_back(std::move(p));
    for (int i = 0; i < ending; ++i)
        frames_.pop_front();
    nextFrame_ += ending;
    begunBits_ = begun;
    return true;
}

}  // namespace lx::wma
