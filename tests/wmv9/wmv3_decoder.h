// libavcodec's wmv3 decoder as the reference for our encoder: fed the sequence header as its
// private data, one coded frame per packet, with every message of warning level or worse kept.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wmv9/picture.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace lx::wmv9::test {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> plane[3];  // tightly packed: luma width, chroma (width + 1) / 2
};

class Wmv3Decoder {
public:
    // `bitExact` asks FFmpeg for its exact code paths only (AV_CODEC_FLAG_BITEXACT); without it
    // the decoder runs as players run it.
    Wmv3Decoder(int width, int height, const std::array<uint8_t, 4>& sequenceHeader,
                bool bitExact = false);
    ~Wmv3Decoder();
    Wmv3Decoder(const Wmv3Decoder&) = delete;
    Wmv3Decoder& operator=(const Wmv3Decoder&) = delete;

    bool Opened() const { return context_ != nullptr; }
    // Decodes one frame; false when the decoder refuses it or gives no picture.
    bool Decode(const std::vector<uint8_t>& frame, DecodedPicture* out);

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The two ways FFmpeg decodes, as players run it and bit-exact, fed the same frames.
struct Decoders {
    Wmv3Decoder fast;
    Wmv3Decoder exact;
    Decoders(int width, int height, const std::array<uint8_t, 4>& sequenceHeader)
        : fast(width, height, sequenceHeader, false), exact(width, height, sequenceHeader, true) {}
    // "" when both decode `frame` to `ours` (w x h); else which one differed, and where.
    std::string Check(const std::vector<uint8_t>& frame, const MacroblockPicture& ours, int w,
                      int h);
};

// The first sample where the decoder's picture and ours (w x h) differ, or "" when none does.
std::string FirstDifference(const DecodedPicture& decoded, const MacroblockPicture& ours, int w,
                            int h);

// Messages FFmpeg logged at warning level or worse since the last call, and clears them.
std::vector<std::string> TakeDecoderWarnings();

}  // namespace lx::wmv9::test
