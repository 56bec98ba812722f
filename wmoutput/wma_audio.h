// Our Windows Media Audio encoder (wma/) behind an ASF file's sound stream: the variable-rate
// qualities, which FFmpeg has no encoder for, take their packets from here.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "platform/com.h"
#include "wma/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace lx {

class WmaAudio {
public:
    // An encoder for the sample rate, channels and quality. E_INVALIDARG, with the encoder's
    // reason in *why when given, if it cannot code them.
    static HRESULT open(int sampleRate, int channels, int quality, std::unique_ptr<WmaAudio>* out,
                        std::string* why = nullptr);

    // The stream's parameters on an unopened context: sound, wmav2 (0x0161), the rate and
    // channels, the declared rate the decoder takes its tables from, the packet size, the
    // frame size and the one frame of delay, and the format's extra bytes.
    HRESULT describe(AVCodecContext* enc) const;

    // Codes one planar float frame of the encoder's frame size whose first sample is at pts
    // (samples); null ends the stream. The packets completed come out of next().
    HRESULT encode(const AVFrame* frame, int64_t pts);
    // The next packet completed, stamped with the time of the first sample it gives out and
    // the length it gives out; false when none is ready (or the packet cannot be allocated:
    // it stays for the next call).
    bool next(AVPacket* pkt);

private:
    wma::Encoder encoder_;
    int64_t firstPts_ = INT64_MIN;  // of frame 0
    std::deque<wma::Packet> ready_;
};

}  // namespace lx
