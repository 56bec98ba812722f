// The verifier's deep check: every frame and sample of a recording decoded.
#include "evidence/verify.h"
#include "wmoutput/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace lx {

bool DecodeCounts(const std::string& path, int64_t* videoFrames, int64_t* audioSamples,
                  std::string* error) {
    *videoFrames = *audioSamples = 0;
    MediaDecoder d;
    if (!OpenMedia(path, &d)) {
        *error = "cannot be opened as a recording";
        return false;
    }
    if ((d.videoIndex >= 0 && !d.video) || (d.audioIndex >= 0 && !d.audio)) {
        *error = "has a stream that cannot be decoded";
        return false;
    }
    const int errors = DecodeEveryFrame(d, nullptr, [&](bool video, const AVFrame& frame) {
        if (video)
            ++*videoFrames;
        else
            *audioSamples += frame.nb_samples;
    });
    if (errors < 0) {
        *error = "out of memory";
        return false;
    }
    if (errors) {
        *error = std::to_string(errors) + " packets do not decode";
        return false;
    }
    return true;
}

}  // namespace lx
