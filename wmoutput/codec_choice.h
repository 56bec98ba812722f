// Which video codec a recording's files carry, from what the host asked for and the picture.
#pragma once

#include <cstdint>
#include <string>

namespace lx {

struct VideoCodecChoice {
    std::string codec;    // the catalogue name the files carry; empty when none fits
    std::string refusal;  // why the named codec was not taken, for the operator; else empty
};

// ResolveVideoCodecName(requested): requested itself when the catalogue lists it, else the
// best codec it lists. But when that is our own Windows Media Video 9 and its encoder cannot
// code width x height at framesPerSecond and bitsPerSecond (a picture above Main level), the
// files carry the best other codec (Windows Media Video 8) instead and `refusal` says why.
VideoCodecChoice ChooseVideoCodec(const std::string& requested, int width, int height,
                                  double framesPerSecond, uint32_t bitsPerSecond);

// The names --video-codec and the engine accept as a named choice.
bool IsVideoCodecListed(const std::string& name);

}  // namespace lx
