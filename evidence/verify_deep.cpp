// The verifier's deep check: every frame and sample of a recording decoded.
#include "evidence/verify.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace lx {

namespace {

// Decodes a recording's best video stream and best audio stream from end to end and counts what
// comes out. DecodeCounts opens the file, readies one decoder for each of the two streams it
// finds, feeds packets in file order and empties the decoder after each, then flushes both. Input
// owns the FFmpeg objects throughout, so an early return at any step frees what was made so far.
struct Input {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec[2] = {nullptr, nullptr};  // video, audio
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ~Input() {
        for (AVCodecContext*& c : dec)
            avcodec_free_context(&c);
        avformat_close_input(&fmt);
        av_packet_free(&pkt);
        av_frame_free(&frame);
    }
};

bool openDecoder(const AVStream* st, AVCodecContext** out) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return false;
    *out = avcodec_alloc_context3(codec);
    // The context already sits in the caller's slot, so a failure from here on leaves it for Input
    // to free.
    if (!*out || avcodec_parameters_to_context(*out, st->codecpar) < 0)
        return false;
    (*out)->pkt_timebase = st->time_base;
    return avcodec_open2(*out, codec, nullptr) >= 0;
}

}  // namespace

bool DecodeCounts(const std::string& path, int64_t* videoFrames, int64_t* audioSamples,
                  std::string* error) {
    *videoFrames = *audioSamples = 0;
    Input in;
    if (!in.pkt || !in.frame) {
        *error = "out of memory";
        return false;
    }
    if (avformat_open_input(&in.fmt, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(in.fmt, nullptr) < 0) {
        *error = "cannot be opened as a recording";
        return false;
    }
    // A kind the file lacks gives a negative index and its decoder stays null: a recording without
    // audio passes with 0 samples.
    int streams[2] = {av_find_best_stream(in.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0),
                      av_find_best_stream(in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)};
    for (int k = 0; k < 2; ++k) {
        if (streams[k] >= 0 && !openDecoder(in.fmt->streams[streams[k]], &in.dec[k])) {
            *error = "has a stream that cannot be decoded";
            return false;
        }
    }
    int errors = 0;
    // Samples count per channel: a stereo frame of 1024 adds 1024, not 2048.
    auto drain = [&](int k) {
        while (avcodec_receive_frame(in.dec[k], in.frame) >= 0) {
            if (k == 0)
                ++*videoFrames;
            else
                *audioSamples += in.frame->nb_samples;
            av_frame_unref(in.frame);
        }
    };
    while (av_read_frame(in.fmt, in.pkt) >= 0) {
        for (int k = 0; k < 2; ++k) {
            if (in.pkt->stream_index == streams[k] && in.dec[k]) {
                // A refused packet is counted and decoding goes on, so the error gives the total.
                if (avcodec_send_packet(in.dec[k], in.pkt) < 0)
                    errors++;
                drain(k);
            }
        }
        av_packet_unref(in.pkt);
    }
    for (int k = 0; k < 2; ++k) {
        if (in.dec[k]) {
            // A null packet ends the stream: decoders hold frames back for reordering, and without
            // it the last ones would go uncounted.
            avcodec_send_packet(in.dec[k], nullptr);
            drain(k);
        }
    }
    if (errors) {
        *error = std::to_string(errors) + " packets do not decode";
        return false;
    }
    return true;
}

}  // namespace lx
