// WmaAudio: our WMA encoder supplying an ASF file's sound stream packets.
#include "wmoutput/wma_audio.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace lx {

namespace {

constexpr int kWaveFormatWma2 = 0x0161;
// A coded frame waits for one more at most before its packet goes to the file: what a crash
// leaves unwritten in the encoder is then one frame (46 ms) more than FFmpeg's encoder, which
// gives every frame out at once, leaves; silence costs a packet every two frames.
constexpr int kMaxWaitFrames = 1;

}  // namespace

HRESULT WmaAudio::open(int sampleRate, int channels, int quality, std::unique_ptr<WmaAudio>* out,
                       std::string* why) {
    out->reset();
    wma::EncoderSettings s;
    s.sampleRate = sampleRate;
    s.channels = channels;
    s.quality = quality;
    s.maxWaitFrames = kMaxWaitFrames;
    auto audio = std::unique_ptr<WmaAudio>(new WmaAudio);
    if (!audio->encoder_.Open(s, why))
        return E_INVALIDARG;
    *out = std::move(audio);
    return S_OK;
}

HRESULT WmaAudio::describe(AVCodecContext* enc) const {
    const wma::EncoderSettings& s = encoder_.Settings();
    enc->codec_type = AVMEDIA_TYPE_AUDIO;
    enc->codec_id = AV_CODEC_ID_WMAV2;
    enc->codec_tag = kWaveFormatWma2;
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = s.sampleRate;
    av_channel_layout_uninit(&enc->ch_layout);
    av_channel_layout_default(&enc->ch_layout, s.channels);
    enc->bit_rate = encoder_.DeclaredBitsPerSecond();
    enc->block_align = encoder_.BlockBytes();
    enc->frame_size = wma::Encoder::kFrameSamples;
    enc->initial_padding = wma::Encoder::kDelaySamples;
    const std::vector<uint8_t> data = encoder_.FormatData();
    av_freep(&enc->extradata);
    enc->extradata = static_cast<uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!enc->extradata)
        return E_OUTOFMEMORY;
    std::memcpy(enc->extradata, data.data(), data.size());
    enc->extradata_size = int(data.size());
    return S_OK;
}

HRESULT WmaAudio::encode(const AVFrame* frame, int64_t pts) {
    if (!frame) {
        encoder_.Finish();
    } else {
        const int channels = encoder_.Settings().channels;
        if (frame->format != AV_SAMPLE_FMT_FLTP ||
            frame->nb_samples != wma::Encoder::kFrameSamples ||
            frame->ch_layout.nb_channels != channels)
            return E_INVALIDARG;
        if (firstPts_ == INT64_MIN)
            firstPts_ = pts;
        const float* planes[2] = {};
        for (int c = 0; c < channels; ++c)
            planes[c] = reinterpret_cast<const float*>(frame->extended_data[c]);
        encoder_.Encode(planes);
    }
    for (wma::Packet& p : encoder_.TakePackets())
        ready_.push_back(std::move(p));
    return S_OK;
}

bool WmaAudio::next(AVPacket* pkt) {
    if (ready_.empty() || av_new_packet(pkt, int(ready_.front().data.size())) < 0)
        return false;
    const wma::Packet p = std::move(ready_.front());
    ready_.pop_front();
    std::memcpy(pkt->data, p.data.data(), p.data.size());
    // Frame f gives out the input of frame f - 1: the packet's sound starts a frame before the
    // input frame of its first frame.
    const int n = wma::Encoder::kFrameSamples;
    pkt->pts = firstPts_ + p.firstFrame * n - wma::Encoder::kDelaySamples;
    pkt->dts = pkt->pts;
    pkt->duration = int64_t(p.frames) * n;
    pkt->flags |= AV_PKT_FLAG_KEY;
    return true;
}

}  // namespace lx
