// Choosing the video codec of a recording from the codec asked for and the picture size.
#include "wmoutput/codec_choice.h"

#include <cmath>
#include <cstdlib>

#include "wmoutput/wm_catalogue.h"
#include "wmoutput/wm_interface.h"
#include "wmoutput/writer.h"
#include "wmv9/encoder.h"

namespace lx {

bool IsVideoCodecListed(const std::string& name) {
    for (const CatalogueCodec& c : catalogueCodecs(WMMEDIATYPE_Video))
        if (c.name == name)
            return true;
    return false;
}

namespace {

// The highest version the catalogue lists but Windows Media Video 9; empty when there is none.
std::string BestCodecButWmv9() {
    const CatalogueCodec* best = nullptr;
    for (const CatalogueCodec& c : catalogueCodecs(WMMEDIATYPE_Video))
        if (c.codec != AV_CODEC_ID_WMV3 && (!best || c.version > best->version))
            best = &c;
    return best ? best->name : std::string();
}

}  // namespace

VideoCodecChoice ChooseVideoCodec(const std::string& requested, int width, int height,
                                  double framesPerSecond, uint32_t bitsPerSecond) {
    VideoCodecChoice choice;
    choice.codec = ResolveVideoCodecName(requested);
    for (const CatalogueCodec& c : catalogueCodecs(WMMEDIATYPE_Video)) {
        if (c.name != choice.codec || c.codec != AV_CODEC_ID_WMV3)
            continue;
        // The writer stamps frames 10^7 / fps in 100 ns apart; the encoder sees that rate.
        wmv9::EncoderSettings s;
        s.width = width;
        s.height = std::abs(height);
        s.frameRateNumerator = 10'000'000;
        s.frameRateDenominator = framesPerSecond > 0 ? int(10'000'000.0 / framesPerSecond) : 0;
        s.bitsPerSecond = bitsPerSecond;
        const std::string why = wmv9::CheckSettings(s);
        if (!why.empty()) {
            choice.codec = BestCodecButWmv9();
            choice.refusal = why + " The files carry " + choice.codec + " instead.";
        }
    }
    return choice;
}

}  // namespace lx
