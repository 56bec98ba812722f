// The codec catalogue: the video and audio encoders FFmpeg really has, probed once.
#include "wmoutput/wm_catalogue.h"

#include "media/records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "wmoutput/wm_interface.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace lx {

namespace {

// Builds one table of encoders and preset formats for video and one for audio, and hands out the
// table that matches a major type. The first call to catalogueCodecs runs both probes, whatever
// type it asks for; later calls return references to the same vectors. An encoder that FFmpeg was
// built without is left out, so a codec's index depends on the build. Nothing changes the tables
// after the probes, so pointers into them stay valid while the program runs.
std::vector<CatalogueCodec> probeVideo() {
    // The encoders warn of routine things (clipped coefficients at low quantisers) on the log
    // for every file; only errors go there.
    av_log_set_level(AV_LOG_ERROR);
    struct Known {
        const char* name;
        AVCodecID codec;
        uint32_t fourcc;
        int version;
    };
    const Known known[] = {
        {"Windows Media Video 7", AV_CODEC_ID_WMV1, makeFourcc('W', 'M', 'V', '1'), 7},
        {"Windows Media Video 8", AV_CODEC_ID_WMV2, makeFourcc('W', 'M', 'V', '2'), 8},
        {"Windows Media Video 9", AV_CODEC_ID_WMV3, makeFourcc('W', 'M', 'V', '3'), 9},
    };
    std::vector<CatalogueCodec> codecs;
    for (const Known& k : known) {
        // Windows Media Video 9 is our own encoder (wmv9/); the others are FFmpeg's.
        const bool own = k.codec == AV_CODEC_ID_WMV3;
        // Skipping a codec moves the later ones up: without wmv1, "Windows Media Video 8" has
        // index 0.
        if (!own && !avcodec_find_encoder(k.codec))
            continue;
        CatalogueCodec c{k.name, k.codec, k.fourcc, k.version, {}};
        struct Size {
            int kbps, w, h;
        };
        for (auto [kbps, w, h] : {Size{250, 320, 240}, Size{512, 640, 480}, Size{1024, 720, 576}}) {
            CatalogueFormat f;
            f.description = std::string(k.name) + ", " + std::to_string(kbps) + " kbps, " +
                            std::to_string(w) + "x" + std::to_string(h);
            // A kilobit is 1024 bits here, so the 250 kbps format stores 256000.
            f.bitsPerSecond = uint32_t(kbps) * 1024;
            f.width = w;
            f.height = h;
            c.formats.push_back(f);
        }
        codecs.push_back(c);
    }
    return codecs;
}

std::vector<CatalogueCodec> probeAudio() {
    std::vector<CatalogueCodec> codecs;
    CatalogueCodec c{"Windows Media Audio", AV_CODEC_ID_WMAV2, 0, 2, {}};
    auto add = [&](std::string description, int kbps, bool vbr, int quality) {
        CatalogueFormat f;
        f.description = std::move(description);
        f.bitsPerSecond = uint32_t(kbps) * 1024;
        f.sampleRate = 44100;
        f.channels = 2;
        f.vbr = vbr;
        f.quality = quality;
        c.formats.push_back(f);
    };
    // The qualities: our own variable-rate encoder (wma/) when chosen, FFmpeg's wmav2 at a
    // fixed rate rising with the quality otherwise.
    const bool ffmpeg = avcodec_find_encoder(AV_CODEC_ID_WMAV2) != nullptr;
    const bool own = OwnWmaEncoderChosen();
    if (own || ffmpeg) {
        add("VBR Quality 50, 44 kHz, stereo VBR", 64, true, own ? 50 : 0);
        add("VBR Quality 75, 44 kHz, stereo VBR", 96, true, own ? 75 : 0);
        add("VBR Quality 90, 44 kHz, stereo VBR", 128, true, own ? 90 : 0);
    }
    // A fixed rate: FFmpeg's wmav2.
    if (ffmpeg)
        for (int kbps : {128, 96, 80, 64, 48, 32})
            add(std::to_string(kbps) + " kbps, 44 kHz, stereo CBR", kbps, false, 0);
    if (c.formats.empty())
        return codecs;
    codecs.push_back(c);
    return codecs;
}

}  // namespace

bool OwnWmaEncoderChosen() {
    const char* choice = std::getenv("LX_WMA_ENCODER");
    return choice && std::strcmp(choice, "own") == 0;
}

const std::vector<CatalogueCodec>& catalogueCodecs(const GUID& majorType) {
    static const std::vector<CatalogueCodec> video = probeVideo();
    static const std::vector<CatalogueCodec> audio = probeAudio();
    // The function returns a reference, so even the empty list has to outlive the call.
    static const std::vector<CatalogueCodec> none;
    if (majorType == WMMEDIATYPE_Video)
        return video;
    if (majorType == WMMEDIATYPE_Audio)
        return audio;
    return none;
}

uint32_t AudioFormatBitsPerSecond(const std::string& description) {
    uint32_t highest = 0;
    for (const CatalogueCodec& c : catalogueCodecs(WMMEDIATYPE_Audio)) {
        for (const CatalogueFormat& f : c.formats) {
            if (f.description == description)
                return f.bitsPerSecond;
            highest = std::max(highest, f.bitsPerSecond);
        }
    }
    return highest;
}

}  // namespace lx
