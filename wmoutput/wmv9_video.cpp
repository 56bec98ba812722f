// Wmv9Video: our WMV 9 encoder supplying an ASF file's video stream packets.
#include "wmoutput/wmv9_video.h"

#include <cstring>

#include "media/records.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace lx {

// Wraps the WMV 9 encoder so that it can feed a stream built around FFmpeg types. open() turns a
// stream plan into encoder settings and hands out an object only if the encoder accepts them;
// describe() and encode() then read those same settings back, so the stream's parameters and the
// accepted frame size match what was opened.
HRESULT Wmv9Video::open(const AsfStreamPlan& plan, std::unique_ptr<Wmv9Video>* out,
                        std::string* why) {
    out->reset();
    if (plan.frameDuration100ns <= 0 || plan.frameDuration100ns > INT32_MAX)
        return E_INVALIDARG;
    wmv9::EncoderSettings s;
    s.width = plan.width;
    s.height = plan.height;
    int num = 0, den = 0;
    // Frames per second is 10,000,000 over the duration, in lowest terms: 400,000 becomes 25/1.
    av_reduce(&num, &den, 10'000'000, plan.frameDuration100ns, INT32_MAX);
    s.frameRateNumerator = num;
    s.frameRateDenominator = den;
    s.bitsPerSecond = plan.bitsPerSecond;
    s.keyFrameDistance = std::max(1, plan.gopFrames);
    auto video = std::unique_ptr<Wmv9Video>(new Wmv9Video);
    if (!video->encoder_.Open(s, why))
        return E_INVALIDARG;
    *out = std::move(video);
    return S_OK;
}

HRESULT Wmv9Video::describe(AVCodecContext* enc) const {
    const std::array<uint8_t, 4> header = wmv9::SequenceHeader(encoder_.Settings());
    enc->codec_type = AVMEDIA_TYPE_VIDEO;
    enc->codec_id = AV_CODEC_ID_WMV3;
    enc->codec_tag = makeFourcc('W', 'M', 'V', '3');
    enc->width = encoder_.Settings().width;
    enc->height = encoder_.Settings().height;
    enc->bit_rate = encoder_.Settings().bitsPerSecond;
    // Frees an earlier block and nulls the pointer, so describing the same context again does not
    // leak.
    av_freep(&enc->extradata);
    // FFmpeg requires zeroed padding after the private data; extradata_size below leaves it out.
    enc->extradata =
        static_cast<uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!enc->extradata)
        return E_OUTOFMEMORY;
    std::memcpy(enc->extradata, header.data(), header.size());
    enc->extradata_size = int(header.size());
    return S_OK;
}

HRESULT Wmv9Video::encode(const AVFrame& frame, int64_t pts, AVPacket* pkt) {
    if (frame.format != AV_PIX_FMT_YUV420P || frame.width != encoder_.Settings().width ||
        frame.height != encoder_.Settings().height)
        return E_INVALIDARG;
    wmv9::PictureView view;
    for (int p = 0; p < 3; ++p) {
        view.plane[p] = frame.data[p];
        view.stride[p] = frame.linesize[p];
    }
    const wmv9::CodedFrame coded = encoder_.Encode(view);
    // An empty result from the encoder is reported with the same code as a failed packet
    // allocation.
    if (coded.data.empty() || av_new_packet(pkt, int(coded.data.size())) < 0)
        return E_OUTOFMEMORY;
    std::memcpy(pkt->data, coded.data.data(), coded.data.size());
    // Equal stamps mean packets are decoded in the order they are shown.
    pkt->pts = pts;
    pkt->dts = pts;
    pkt->duration = 1;
    if (coded.keyFrame)
        pkt->flags |= AV_PKT_FLAG_KEY;
    return S_OK;
}

}  // namespace lx
