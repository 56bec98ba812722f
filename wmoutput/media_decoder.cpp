// OpenMedia and DecodeEveryFrame: libavformat's packets through libavcodec's decoders.
#include "wmoutput/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace lx {

// Runs a file's best video and audio streams through libavcodec. OpenMedia fills a MediaDecoder,
// using OpenStreamDecoder for each stream found, and the destructor releases whatever was opened,
// also when OpenMedia gave up halfway. DecodeEveryFrame then reads from the demuxer's current
// position to the end, calling back on the caller's thread. It leaves the demuxer at the end and
// the decoders drained, so a MediaDecoder serves one pass.
AVCodecContext* OpenStreamDecoder(const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx || avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    ctx->pkt_timebase = st->time_base;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

MediaDecoder::~MediaDecoder() {
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&fmt);
}

// Expects a fresh MediaDecoder: the decoder pointers are overwritten without freeing what they
// held.
bool OpenMedia(const std::string& path, MediaDecoder* d) {
    if (avformat_open_input(&d->fmt, path.c_str(), nullptr, nullptr) < 0)
        return false;
    if (avformat_find_stream_info(d->fmt, nullptr) < 0)
        return false;
    d->videoIndex = av_find_best_stream(d->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    d->audioIndex = av_find_best_stream(d->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A failed search gives a negative FFmpeg error code, which is flattened to the -1 the struct
    // promises.
    if (d->videoIndex < 0)
        d->videoIndex = -1;
    else
        d->video = OpenStreamDecoder(d->fmt->streams[d->videoIndex]);
    if (d->audioIndex < 0)
        d->audioIndex = -1;
    else
        d->audio = OpenStreamDecoder(d->fmt->streams[d->audioIndex]);
    return true;
}

int DecodeEveryFrame(MediaDecoder& d, const std::function<void(const AVPacket&)>& onPacket,
                     const std::function<void(bool video, const AVFrame&)>& onFrame) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int refused = 0;
    auto drain = [&](AVCodecContext* dec, bool video) {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            // The frame is only lent for the call and is reused afterwards; a callback that keeps
            // the picture or sound must take its own reference or copy.
            onFrame(video, *frame);
            av_frame_unref(frame);
        }
    };
    if (!pkt || !frame) {
        av_packet_free(&pkt);
        av_frame_free(&frame);
        return -1;
    }
    while (av_read_frame(d.fmt, pkt) >= 0) {
        // Packet stream indexes are not negative, so an absent stream's -1 matches none.
        const bool video = pkt->stream_index == d.videoIndex;
        AVCodecContext* dec = video                                ? d.video
                              : pkt->stream_index == d.audioIndex ? d.audio
                                                                  : nullptr;
        if (video || pkt->stream_index == d.audioIndex) {
            if (onPacket)
                onPacket(*pkt);
            if (dec) {
                // The decoder was emptied after the packet before, so a negative result means this
                // packet was refused, not that output is waiting. Decoding goes on with the next
                // one.
                if (avcodec_send_packet(dec, pkt) < 0)
                    ++refused;
                drain(dec, video);
            }
        }
        av_packet_unref(pkt);
    }
    // A null packet marks the end of the stream; decoders that delay output, such as for reordered
    // pictures, then release their last frames.
    for (AVCodecContext* dec : {d.video, d.audio})
        if (dec && avcodec_send_packet(dec, nullptr) >= 0)
            drain(dec, dec == d.video);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return refused;
}

}  // namespace lx
