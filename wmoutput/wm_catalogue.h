// The codecs this build really encodes, as the codec catalogue lists them. Probed once with
// avcodec_find_encoder.
//
// Video: "Windows Media Video 7" (FFmpeg wmv1), "Windows Media Video 8" (wmv2) and "Windows
// Media Video 9" (WMV3, VC-1 Main profile: our own encoder in wmv9/, which FFmpeg lacks), the
// highest version and so what a request for the best codec resolves to. Each has a few formats
// (bit rate and size); the profile takes a codec's first format and then sets its own size and
// bit rate.
//
// Audio: one codec, "Windows Media Audio" (wmav2), 44.1 kHz stereo. With "_VBRENABLED" TRUE it
// lists "VBR Quality 50, 44 kHz, stereo VBR", "VBR Quality 75, ..." and "VBR Quality 90, ...";
// with it FALSE it lists constant-rate formats ("64 kbps, 44 kHz, stereo CBR" and others)
// instead. FFmpeg's WMA encoder has no quality-based variable rate: each quality level is
// encoded at a fixed bit rate that rises with the quality, 64, 96 and 128 kbps
// (kbps = 1024 bits per second).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace lx {

struct CatalogueFormat {
    std::string description;
    uint32_t bitsPerSecond = 0;
    int width = 0, height = 0;         // video
    int sampleRate = 0, channels = 0;  // audio
    bool vbr = false;                  // audio: listed when "_VBRENABLED" is TRUE
};

struct CatalogueCodec {
    std::string name;
    AVCodecID codec = AV_CODEC_ID_NONE;
    uint32_t fourcc = 0;  // video
    int version = 0;      // video: 7, 8, 9
    std::vector<CatalogueFormat> formats;
};

// The codecs of one major type (WMMEDIATYPE_Video or WMMEDIATYPE_Audio), in catalogue order;
// empty for another type.
const std::vector<CatalogueCodec>& catalogueCodecs(const GUID& majorType);

}  // namespace lx
