// Which video codec a recording's files carry, from what the host asked for and the picture.
#pragma once

#include <cstdint>
#include <string>

namespace lx {

struct VideoCodecChoice {
    std::string codec;    // the catalogue name the files carry; empty when none fits
    std::string refusal;  // why the named codec was not taken, for the operator; else empty
};

// asNamed false: ResolveVideoCodecName(requested). asNamed true: requested itself when the
// catalogue lists it (preview codecs included); but when that is our own Windows Media Video 9
// and its encoder cannot code width x height at framesPerSecond and bitsPerSecond, the files
// carry what ResolveVideoCodecName gives instead and `refusal` says why.
VideoCodecChoice ChooseVideoCodec(const std::string& requested, bool asNamed, int width, int height,
                                  double framesPerSecond, uint32_t bitsPerSecond);

// The names --video-codec and the engine accept as a named choice.
bool IsVideoCodecListed(const std::string& name);

}  // namespace lx
