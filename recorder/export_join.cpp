// The joined viewing copy of an exported range: the exported files' packets in one file, cut
// to the range. Packets are copied as they are, except where the range begins between two key
// frames: from the first frame in the range up to the next key frame the pictures are decoded
// and encoded again (the first of them as a key frame), so the copy starts on the range's first
// frame. Sound is copied packet by packet: it starts with the first packet that begins inside
// the range and ends with the last that does.
#include "recorder/export.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace lx {

namespace {

struct Demux {
    AVFormatContext* fmt = nullptr;
    ~Demux() { avformat_close_input(&fmt); }
};

struct Codec {
    AVCodecContext* ctx = nullptr;
    ~Codec() { avcodec_free_context(&ctx); }
};

struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
};

struct Frame {
    AVFrame* f = av_frame_alloc();
    ~Frame() { av_frame_free(&f); }
};

struct Mux {
    AVFormatContext* fmt = nullptr;
    bool headerWritten = false;
    ~Mux() {
        if (fmt && !(fmt->oformat->flags & AVFMT_NOFILE))
            avio_closep(&fmt->pb);
        avformat_free_context(fmt);
    }
};

int64_t toMs(int64_t ts, AVRational tb) {
    return av_rescale_q(ts, tb, AVRational{1, 1000});
}

}  // namespace

bool JoinRange(const std::vector<JoinInput>& inputs, int64_t fromMs, int64_t toMsEnd,
               const std::string& outPath, const std::string& label, std::string* error) {
    if (inputs.empty()) {
        *error = "nothing to join";
        return false;
    }
    Mux mux;
    if (avformat_alloc_output_context2(&mux.fmt, nullptr, "asf", outPath.c_str()) < 0 || !mux.fmt) {
        *error = "cannot make the joined copy";
        return false;
    }
    av_dict_set(&mux.fmt->metadata, "title", label.c_str(), 0);
    av_dict_set(&mux.fmt->metadata, "comment", label.c_str(), 0);
    int outVideo = -1, outAudio = -1;
    const int64_t rangeMs = toMsEnd - fromMs;

    Codec decoder, encoder;
    bool copying = false;  // video: packets are copied from here on
    Packet pkt, encoded;
    Frame frame;
    int64_t lastVideoOutMs = -1, lastAudioOutMs = -1;

    auto write = [&](AVPacket* p, int outIndex, int64_t ptsMs) {
        AVStream* st = mux.fmt->streams[outIndex];
        p->stream_index = outIndex;
        p->pts = p->dts = av_rescale_q(ptsMs, AVRational{1, 1000}, st->time_base);
        p->duration = av_rescale_q(p->duration, AVRational{1, 1000}, st->time_base);
        p->pos = -1;
        return av_interleaved_write_frame(mux.fmt, p) >= 0;
    };
    // Encoded pictures out of the encoder, stamped with their own times.
    auto drainEncoder = [&]() {
        while (avcodec_receive_packet(encoder.ctx, encoded.p) >= 0) {
            int64_t t = encoded.p->pts;  // the encoder works in milliseconds
            encoded.p->duration = 0;
            if (!write(encoded.p, outVideo, t))
                return false;
            lastVideoOutMs = t;
        }
        return true;
    };

    for (size_t index = 0; index < inputs.size(); ++index) {
        const JoinInput& in = inputs[index];
        // A file's sound runs on a little past its last picture (the encoder's padding): what
        // starts where the next file starts is left out.
        const int64_t audioEnd = index + 1 < inputs.size()
                                     ? std::min(rangeMs, inputs[index + 1].firstMs - fromMs)
                                     : rangeMs;
        Demux demux;
        if (avformat_open_input(&demux.fmt, in.path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(demux.fmt, nullptr) < 0) {
            *error = "cannot read " + in.path;
            return false;
        }
        const int v = av_find_best_stream(demux.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int a = av_find_best_stream(demux.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (v < 0) {
            *error = in.path + " has no pictures";
            return false;
        }
        AVStream* vs = demux.fmt->streams[v];
        if (!mux.headerWritten) {
            // The streams of the first file, in the same order.
            for (int k : {a, v}) {
                if (k < 0)
                    continue;
                AVStream* st = avformat_new_stream(mux.fmt, nullptr);
                if (!st ||
                    avcodec_parameters_copy(st->codecpar, demux.fmt->streams[k]->codecpar) < 0) {
                    *error = "cannot make the joined copy's streams";
                    return false;
                }
                st->time_base = AVRational{1, 1000};
                (k == v ? outVideo : outAudio) = st->index;
            }
            if (!(mux.fmt->oformat->flags & AVFMT_NOFILE) &&
                avio_open(&mux.fmt->pb, outPath.c_str(), AVIO_FLAG_WRITE) < 0) {
                *error = "cannot create " + outPath;
                return false;
            }
            if (avformat_write_header(mux.fmt, nullptr) < 0) {
                *error = "cannot write the joined copy's header";
                return false;
            }
            mux.headerWritten = true;
        }
        if (!copying && !decoder.ctx) {
            const AVCodec* dec = avcodec_find_decoder(vs->codecpar->codec_id);
            decoder.ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
            if (!decoder.ctx || avcodec_parameters_to_context(decoder.ctx, vs->codecpar) < 0 ||
                avcodec_open2(decoder.ctx, dec, nullptr) < 0) {
                *error = "cannot decode " + in.path;
                return false;
            }
        }
        // Where this file's first picture lies in the copy. The file's own time line starts
        // with the sound's priming packets, so its first picture is a little after 0.
        int64_t base = in.firstMs - fromMs;
        const int64_t zeroMs =
            vs->start_time != AV_NOPTS_VALUE ? toMs(vs->start_time, vs->time_base) : 0;
        const int64_t frameMs =
            vs->avg_frame_rate.num > 0
                ? int64_t(1000 * vs->avg_frame_rate.den / vs->avg_frame_rate.num)
                : 40;
        // The files' first-frame times are measured to within a frame or so: a file never
        // starts before the picture that ended the one before it.
        if (lastVideoOutMs >= 0 && base < lastVideoOutMs + frameMs)
            base = lastVideoOutMs + frameMs;
        while (av_read_frame(demux.fmt, pkt.p) >= 0) {
            AVStream* st = demux.fmt->streams[pkt.p->stream_index];
            int64_t pts = pkt.p->pts != AV_NOPTS_VALUE ? pkt.p->pts : pkt.p->dts;
            const int64_t rel = toMs(pts, st->time_base) - zeroMs;
            int64_t t = base + rel;
            pkt.p->duration = toMs(pkt.p->duration, st->time_base);
            bool ok = true;
            if (pkt.p->stream_index == a && outAudio >= 0) {
                // The priming packets before a file's first picture overlap the file before it.
                if (rel >= 0 && t >= 0 && t < audioEnd && t > lastAudioOutMs) {
                    ok = write(pkt.p, outAudio, t);
                    lastAudioOutMs = t;
                }
            } else if (pkt.p->stream_index == v) {
                const bool key = pkt.p->flags & AV_PKT_FLAG_KEY;
                const bool inRange = t > -frameMs / 2 && t <= rangeMs + frameMs / 2;
                if (copying) {
                    if (inRange && t > lastVideoOutMs) {
                        ok = write(pkt.p, outVideo, t);
                        lastVideoOutMs = t;
                    }
                } else if (key && inRange) {
                    // A key frame: from here on the packets are copied.
                    if (encoder.ctx) {
                        avcodec_send_frame(encoder.ctx, nullptr);
                        ok = drainEncoder();
                    }
                    copying = true;
                    if (ok) {
                        ok = write(pkt.p, outVideo, t);
                        lastVideoOutMs = t;
                    }
                } else {
                    // Before the range, or in it but not yet at a key frame: decoded, and the
                    // pictures in the range encoded again.
                    if (avcodec_send_packet(decoder.ctx, pkt.p) < 0) {
                        *error = "cannot decode " + in.path;
                        return false;
                    }
                    while (ok && avcodec_receive_frame(decoder.ctx, frame.f) >= 0) {
                        int64_t ft =
                            base + toMs(frame.f->best_effort_timestamp, st->time_base) - zeroMs;
                        if (ft > -frameMs / 2 && ft <= rangeMs + frameMs / 2) {
                            if (!encoder.ctx) {
                                const AVCodec* enc = avcodec_find_encoder(vs->codecpar->codec_id);
                                encoder.ctx = enc ? avcodec_alloc_context3(enc) : nullptr;
                                if (!encoder.ctx) {
                                    *error = "no encoder for the first pictures";
                                    return false;
                                }
                                encoder.ctx->width = decoder.ctx->width;
                                encoder.ctx->height = decoder.ctx->height;
                                encoder.ctx->pix_fmt = decoder.ctx->pix_fmt;
                                encoder.ctx->time_base = AVRational{1, 1000};
                                encoder.ctx->framerate = vs->avg_frame_rate;
                                // The same rate as the copied pictures: the stream's header,
                                // which both share, carries it.
                                encoder.ctx->bit_rate = vs->codecpar->bit_rate;
                                encoder.ctx->gop_size = 600;
                                if (avcodec_open2(encoder.ctx, enc, nullptr) < 0) {
                                    *error = "cannot encode the first pictures";
                                    return false;
                                }
                            }
                            frame.f->pts = ft < 0 ? 0 : ft;
                            frame.f->pict_type =
                                lastVideoOutMs < 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
                            ok = avcodec_send_frame(encoder.ctx, frame.f) >= 0 && drainEncoder();
                        }
                        av_frame_unref(frame.f);
                    }
                }
            }
            av_packet_unref(pkt.p);
            if (!ok) {
                *error = "cannot write " + outPath;
                return false;
            }
        }
    }
    if (encoder.ctx && !copying) {
        avcodec_send_frame(encoder.ctx, nullptr);
        drainEncoder();
    }
    if (av_write_trailer(mux.fmt) < 0) {
        *error = "cannot finish " + outPath;
        return false;
    }
    return true;
}

}  // namespace lx
