// Our Windows Media Video 9 encoder (wmv9/) behind an ASF file's video stream: FFmpeg has no
// encoder for it, so the file's stream takes its packets from here instead of from libavcodec.
#pragma once

#include <memory>
#include <string>

#include "platform/com.h"
#include "wmoutput/asf_file.h"
#include "wmv9/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace lx {

class Wmv9Video {
public:
    // An encoder for the plan's size, frame duration, bit rate and key frame distance.
    // E_INVALIDARG, with the encoder's reason in *why when given, if it cannot code them.
    static HRESULT open(const AsfStreamPlan& plan, std::unique_ptr<Wmv9Video>* out,
                        std::string* why = nullptr);

    // The stream's parameters on an unopened context: video, WMV3 and its FourCC, the size,
    // the bit rate, and the 4-byte sequence header as the private data the file carries.
    HRESULT describe(AVCodecContext* enc) const;

    // Codes one yuv420p frame of the plan's size into pkt, stamped pts (the context's time
    // base), with the key-frame flag of the coded picture.
    HRESULT encode(const AVFrame& frame, int64_t pts, AVPacket* pkt);

private:
    wmv9::Encoder encoder_;
};

}  // namespace lx
