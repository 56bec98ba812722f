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
// instead. The CBR formats are FFmpeg's wmav2 encoder at that fixed rate (kbps = 1024 bits per
// second). The VBR formats are FFmpeg's wmav2 at 64, 96 and 128 kbps by default; with
// LX_WMA_ENCODER=own in the environment they are our own encoder (wma/) at quality 50, 75 or
// 90 instead, whose rate follows the sound (the rates listed are then only nominal). Ours is
// not the default yet: see the README's Codecs section for what still differs.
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
    int quality = 0;                   // audio VBR: our encoder's quality
};

// Whether the VBR qualities are our own encoder (LX_WMA_ENCODER=own), read when the catalogue
// is first probed.
bool OwnWmaEncoderChosen();

struct CatalogueCodec {
    std::string name;
    AVCodecID codec = AV_CODEC_ID_NONE;
    uint32_t fourcc = 0;  // video
    int version = 0;      // video: 7, 8, 9
    std::vector<CatalogueFormat> formats;
};

// The bit rate of the audio format of that description, as the catalogue lists it; for a
// description it does not list, the highest audio rate it lists (0 with no audio codec).
uint32_t AudioFormatBitsPerSecond(const std::string& description);

// The codecs of one major type (WMMEDIATYPE_Video or WMMEDIATYPE_Audio), in catalogue order;
// empty for another type.
const std::vector<CatalogueCodec>& catalogueCodecs(const GUID& majorType);

}  // namespace lx
