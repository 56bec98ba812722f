// The joined viewing copy of an exported range: the exported files' packets in one file, cut
// to the range. Packets are copied as they are, except where the range begins between two key
// frames: from the first frame in the range up to the next key frame the pictures are decoded
// and encoded again (the first of them as a key frame), so the copy starts on the range's first
// frame. Sound is copied packet by packet: it starts with the first packet that begins inside
// the range and ends with the last that does.
#include "recorder/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// The joined copy being written, and where its video and sound have got to.
struct Join {
    Join(const std::string& path, std::string* err) : outPath(path), error(err) {}
    const std::string& outPath;
    std::string* error;
    Mux mux;
    int outVideo = -1, outAudio = -1;
    int64_t rangeMs = 0;
    Codec decoder, encoder;
    bool copying = false;  // video: packets are copied from here on
    Packet pkt, encoded;
    Frame frame;
    int64_t lastVideoOutMs = -1, lastAudioOutMs = -1;
};

// One exported file being read, and where its pictures lie in the copy.
struct JoinFile {
    explicit JoinFile(const JoinInput& input) : in(input) {}
    const JoinInput& in;
    Demux demux;
    int v = -1, a = -1;
    AVStream* vs = nullptr;
    int64_t audioEnd = 0, base = 0, zeroMs = 0, frameMs = 0;
};

bool write(Join& j, AVPacket* p, int outIndex, int64_t ptsMs) {
    AVStream* st = j.mux.fmt->streams[outIndex];
    p->stream_index = outIndex;
    p->pts = p->dts = av_rescale_q(ptsMs, AVRational{1, 1000}, st->time_base);
    p->duration = av_rescale_q(p->duration, AVRational{1, 1000}, st->time_base);
    p->pos = -1;
    return av_interleaved_write_frame(j.mux.fmt, p) >= 0;
}

// Encoded pictures out of the encoder, stamped with their own times.
bool drainEncoder(Join& j) {
    while (avcodec_receive_packet(j.encoder.ctx, j.encoded.p) >= 0) {
        int64_t t = j.encoded.p->pts;  // the encoder works in milliseconds
        j.encoded.p->duration = 0;
        if (!write(j, j.encoded.p, j.outVideo, t))
            return false;
        j.lastVideoOutMs = t;
    }
    return true;
}

bool openFile(Join& j, JoinFile& f) {
    if (avformat_open_input(&f.demux.fmt, f.in.path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(f.demux.fmt, nullptr) < 0) {
        *j.error = "cannot read " + f.in.path;
        return false;
    }
    f.v = av_find_best_stream(f.demux.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    f.a = av_find_best_stream(f.demux.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (f.v < 0) {
        *j.error = f.in.path + " has no pictures";
        return false;
    }
    f.vs = f.demux.fmt->streams[f.v];
    return true;
}

// The streams of the first file, in the same order.
bool writeHeader(Join& j, const JoinFile& f) {
    for (int k : {f.a, f.v}) {
        if (k < 0)
            continue;
        AVStream* st = avformat_new_stream(j.mux.fmt, nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, f.demux.fmt->streams[k]->codecpar) < 0) {
            *j.error = "cannot make the joined copy's streams";
            return false;
        }
        st->time_base = AVRational{1, 1000};
        (k == f.v ? j.outVideo : j.outAudio) = st->index;
    }
    if (!(j.mux.fmt->oformat->flags & AVFMT_NOFILE)) {
        // Made here, new, never through a link; the muxer writes it through this descriptor.
        const int fd =
            ::open(j.outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            *j.error = "cannot create " + j.outPath + ": " + std::strerror(errno);
            return false;
        }
        const std::string url = "file:/proc/self/fd/" + std::to_string(fd);
        const int opened = avio_open(&j.mux.fmt->pb, url.c_str(), AVIO_FLAG_WRITE);
        ::close(fd);
        if (opened < 0) {
            *j.error = "cannot create " + j.outPath;
            return false;
        }
    }
    if (avformat_write_header(j.mux.fmt, nullptr) < 0) {
        *j.error = "cannot write the joined copy's header";
        return false;
    }
    j.mux.headerWritten = true;
    return true;
}

bool openDecoder(Join& j, const JoinFile& f) {
    const AVCodec* dec = avcodec_find_decoder(f.vs->codecpar->codec_id);
    j.decoder.ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
    if (!j.decoder.ctx || avcodec_parameters_to_context(j.decoder.ctx, f.vs->codecpar) < 0 ||
        avcodec_open2(j.decoder.ctx, dec, nullptr) < 0) {
        *j.error = "cannot decode " + f.in.path;
        return false;
    }
    return true;
}

// Where this file's first picture lies in the copy. The file's own time line starts with the
// sound's priming packets, so its first picture is a little after 0.
void placeFile(const Join& j, JoinFile& f, int64_t fromMs) {
    const AVStream* vs = f.vs;
    f.base = f.in.firstMs - fromMs;
    f.zeroMs = vs->start_time != AV_NOPTS_VALUE ? toMs(vs->start_time, vs->time_base) : 0;
    f.frameMs = vs->avg_frame_rate.num > 0
                    ? int64_t(1000 * vs->avg_frame_rate.den / vs->avg_frame_rate.num)
                    : 40;
    // The files' first-frame times are measured to within a frame or so: a file never starts
    // before the picture that ended the one before it.
    if (j.lastVideoOutMs >= 0 && f.base < j.lastVideoOutMs + f.frameMs)
        f.base = j.lastVideoOutMs + f.frameMs;
}

bool openEncoder(Join& j, const AVStream* vs) {
    const AVCodec* enc = avcodec_find_encoder(vs->codecpar->codec_id);
    j.encoder.ctx = enc ? avcodec_alloc_context3(enc) : nullptr;
    if (!j.encoder.ctx) {
        *j.error = "no encoder for the first pictures";
        return false;
    }
    j.encoder.ctx->width = j.decoder.ctx->width;
    j.encoder.ctx->height = j.decoder.ctx->height;
    j.encoder.ctx->pix_fmt = j.decoder.ctx->pix_fmt;
    j.encoder.ctx->time_base = AVRational{1, 1000};
    j.encoder.ctx->framerate = vs->avg_frame_rate;
    // The same rate as the copied pictures: the stream's header, which both share, carries it.
    j.encoder.ctx->bit_rate = vs->codecpar->bit_rate;
    j.encoder.ctx->gop_size = 600;
    if (avcodec_open2(j.encoder.ctx, enc, nullptr) < 0) {
        *j.error = "cannot encode the first pictures";
        return false;
    }
    return true;
}

// Before the range, or in it but not yet at a key frame: decoded, and the pictures in the range
// encoded again. False (with the error set) when decoding or the encoder fails to start; ok
// false when writing fails.
bool reencode(Join& j, const JoinFile& f, const AVStream* st, bool& ok) {
    if (avcodec_send_packet(j.decoder.ctx, j.pkt.p) < 0) {
        *j.error = "cannot decode " + f.in.path;
        return false;
    }
    while (ok && avcodec_receive_frame(j.decoder.ctx, j.frame.f) >= 0) {
        int64_t ft = f.base + toMs(j.frame.f->best_effort_timestamp, st->time_base) - f.zeroMs;
        if (ft > -f.frameMs / 2 && ft <= j.rangeMs + f.frameMs / 2) {
            if (!j.encoder.ctx && !openEncoder(j, f.vs))
                return false;
            j.frame.f->pts = ft < 0 ? 0 : ft;
            j.frame.f->pict_type = j.lastVideoOutMs < 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            ok = avcodec_send_frame(j.encoder.ctx, j.frame.f) >= 0 && drainEncoder(j);
        }
        av_frame_unref(j.frame.f);
    }
    return true;
}

// A picture's packet at t in the copy: copied from the first key frame in the range on, and
// decoded and encoded again before it. Returns as reencode does.
bool videoPacket(Join& j, const JoinFile& f, const AVStream* st, int64_t t, bool& ok) {
    AVPacket* p = j.pkt.p;
    const bool key = p->flags & AV_PKT_FLAG_KEY;
    const bool inRange = t > -f.frameMs / 2 && t <= j.rangeMs + f.frameMs / 2;
    if (j.copying) {
        if (inRange && t > j.lastVideoOutMs) {
            ok = write(j, p, j.outVideo, t);
            j.lastVideoOutMs = t;
        }
    } else if (key && inRange) {
        // A key frame: from here on the packets are copied.
        if (j.encoder.ctx) {
            avcodec_send_frame(j.encoder.ctx, nullptr);
            ok = drainEncoder(j);
        }
        j.copying = true;
        if (ok) {
            ok = write(j, p, j.outVideo, t);
            j.lastVideoOutMs = t;
        }
    } else {
        return reencode(j, f, st, ok);
    }
    return true;
}

// Every packet of one file, placed in the copy's time line.
bool copyFile(Join& j, const JoinFile& f) {
    while (av_read_frame(f.demux.fmt, j.pkt.p) >= 0) {
        AVPacket* p = j.pkt.p;
        AVStream* st = f.demux.fmt->streams[p->stream_index];
        int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        const int64_t rel = toMs(pts, st->time_base) - f.zeroMs;
        int64_t t = f.base + rel;
        p->duration = toMs(p->duration, st->time_base);
        bool ok = true;
        if (p->stream_index == f.a && j.outAudio >= 0) {
            // The priming packets before a file's first picture overlap the file before it.
            if (rel >= 0 && t >= 0 && t < f.audioEnd && t > j.lastAudioOutMs) {
                ok = write(j, p, j.outAudio, t);
                j.lastAudioOutMs = t;
            }
        } else if (p->stream_index == f.v) {
            if (!videoPacket(j, f, st, t, ok))
                return false;
        }
        av_packet_unref(p);
        if (!ok) {
            *j.error = "cannot write " + j.outPath;
            return false;
        }
    }
    return true;
}

}  // namespace

bool JoinRange(const std::vector<JoinInput>& inputs, int64_t fromMs, int64_t toMsEnd,
               const std::string& outPath, const std::string& label, std::string* error) {
    if (inputs.empty()) {
        *error = "nothing to join";
        return false;
    }
    Join j(outPath, error);
    if (avformat_alloc_output_context2(&j.mux.fmt, nullptr, "asf", outPath.c_str()) < 0 ||
        !j.mux.fmt) {
        *error = "cannot make the joined copy";
        return false;
    }
    av_dict_set(&j.mux.fmt->metadata, "title", label.c_str(), 0);
    av_dict_set(&j.mux.fmt->metadata, "comment", label.c_str(), 0);
    j.rangeMs = toMsEnd - fromMs;

    for (size_t index = 0; index < inputs.size(); ++index) {
        JoinFile f(inputs[index]);
        // A file's sound runs on a little past its last picture (the encoder's padding): what
        // starts where the next file starts is left out.
        f.audioEnd = index + 1 < inputs.size()
                         ? std::min(j.rangeMs, inputs[index + 1].firstMs - fromMs)
                         : j.rangeMs;
        if (!openFile(j, f))
            return false;
        if (!j.mux.headerWritten && !writeHeader(j, f))
            return false;
        if (!j.copying && !j.decoder.ctx && !openDecoder(j, f))
            return false;
        placeFile(j, f, fromMs);
        if (!copyFile(j, f))
            return false;
    }
    if (j.encoder.ctx && !j.copying) {
        avcodec_send_frame(j.encoder.ctx, nullptr);
        drainEncoder(j);
    }
    if (av_write_trailer(j.mux.fmt) < 0) {
        *error = "cannot finish " + outPath;
        return false;
    }
    return true;
}

}  // namespace lx
