// Reading the card's picture and sound from a file with FFmpeg. Each reader has its own
// demuxer, so picture and sound loop on their own; the end of the file opens it afresh (that
// works for every format, seekable or not). Decoding is single-threaded: the capture thread
// decodes as it delivers.
#include "capture/testsignal/testsignal_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace lx {

namespace {

constexpr double kFallbackFrameSeconds = 0.04;

struct Demux {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    bool drained = false;  // the decoder was told the file ended
};

void closeDemux(Demux& d) {
    av_frame_free(&d.frame);
    av_packet_free(&d.packet);
    avcodec_free_context(&d.dec);
    avformat_close_input(&d.fmt);
    d = Demux{};
}

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

bool openDemux(Demux& d, const std::string& path, AVMediaType type, std::string* error) {
    closeDemux(d);
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "source \"" + path + "\": " + why;
        closeDemux(d);
        return false;
    };
    int r = avformat_open_input(&d.fmt, path.c_str(), nullptr, nullptr);
    if (r < 0)
        return fail(avError(r));
    if ((r = avformat_find_stream_info(d.fmt, nullptr)) < 0)
        return fail(avError(r));
    const AVCodec* codec = nullptr;
    d.stream = av_find_best_stream(d.fmt, type, -1, -1, &codec, 0);
    if (d.stream < 0 || !codec)
        return fail(type == AVMEDIA_TYPE_VIDEO ? "no picture FFmpeg can decode"
                                               : "no sound FFmpeg can decode");
    d.dec = avcodec_alloc_context3(codec);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.dec || !d.packet || !d.frame)
        return fail("out of memory");
    avcodec_parameters_to_context(d.dec, d.fmt->streams[d.stream]->codecpar);
    d.dec->thread_count = 1;
    if ((r = avcodec_open2(d.dec, codec, nullptr)) < 0)
        return fail(avError(r));
    return true;
}

// The next decoded frame of the stream into d.frame; false at the end of the file.
bool decodeNext(Demux& d) {
    for (;;) {
        int r = avcodec_receive_frame(d.dec, d.frame);
        if (r == 0)
            return true;
        if (r != AVERROR(EAGAIN) || d.drained)
            return false;
        if (av_read_frame(d.fmt, d.packet) < 0) {
            avcodec_send_packet(d.dec, nullptr);
            d.drained = true;
            continue;
        }
        // A packet the decoder refuses is skipped, as a player would.
        if (d.packet->stream_index == d.stream)
            avcodec_send_packet(d.dec, d.packet);
        av_packet_unref(d.packet);
    }
}

}  // namespace

struct SourceVideo {
    std::string path;
    int width = 0;
    int height = 0;
    AVPixelFormat outFormat = AV_PIX_FMT_YUYV422;
    Demux demux;
    SwsContext* sws = nullptr;
    std::vector<uint8_t> shown;  // the picture on show, converted
    bool haveShown = false;
    bool haveNext = false;  // demux.frame holds the next picture, due at nextAt
    double nextAt = 0;
    double loopStart = 0;  // where the current pass through the file began on the time line
    double firstPts = 0;   // the first frame's time in this pass
    double lastAt = 0;
    double lastDuration = kFallbackFrameSeconds;
    int framesThisPass = 0;
};

void SourceVideoDeleter::operator()(SourceVideo* v) const {
    if (!v)
        return;
    sws_freeContext(v->sws);
    closeDemux(v->demux);
    delete v;
}

namespace {

double frameSeconds(const Demux& d) {
    const AVStream* st = d.fmt->streams[d.stream];
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : kFallbackFrameSeconds;
}

// Decodes the picture after the one on show, passing to the file's start at its end.
void fetchNext(SourceVideo& v) {
    v.haveNext = false;
    for (int pass = 0; pass < 2; ++pass) {
        if (decodeNext(v.demux)) {
            const AVFrame* f = v.demux.frame;
            const AVStream* st = v.demux.fmt->streams[v.demux.stream];
            const double step = frameSeconds(v.demux);
            double pts = f->best_effort_timestamp != AV_NOPTS_VALUE
                             ? double(f->best_effort_timestamp) * av_q2d(st->time_base)
                             : v.framesThisPass * step;
            if (v.framesThisPass == 0)
                v.firstPts = pts;
            v.nextAt = std::max(v.loopStart + pts - v.firstPts, v.lastAt);
            v.lastAt = v.nextAt;
            v.lastDuration =
                f->pkt_duration > 0 ? double(f->pkt_duration) * av_q2d(st->time_base) : step;
            ++v.framesThisPass;
            v.haveNext = true;
            return;
        }
        if (v.framesThisPass <= 1)
            return;  // a still picture (or nothing more): the one on show stays
        v.loopStart = v.lastAt + v.lastDuration;
        v.framesThisPass = 0;
        if (!openDemux(v.demux, v.path, AVMEDIA_TYPE_VIDEO, nullptr))
            return;
    }
}

bool convertNext(SourceVideo& v) {
    const AVFrame* f = v.demux.frame;
    v.sws = sws_getCachedContext(v.sws, f->width, f->height, AVPixelFormat(f->format), v.width,
                                 v.height, v.outFormat, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!v.sws)
        return false;
    uint8_t* planes[4] = {v.shown.data(), nullptr, nullptr, nullptr};
    int strides[4] = {v.width * 2, 0, 0, 0};
    return sws_scale(v.sws, f->data, f->linesize, 0, f->height, planes, strides) == v.height;
}

}  // namespace

SourceVideoPtr openSourceVideo(const std::string& path, int width, int height, bool uyvy,
                               std::string* error) {
    SourceVideoPtr v(new SourceVideo);
    v->path = path;
    v->width = width;
    v->height = height;
    v->outFormat = uyvy ? AV_PIX_FMT_UYVY422 : AV_PIX_FMT_YUYV422;
    v->shown.assign(size_t(width) * height * 2, 0);
    if (!openDemux(v->demux, path, AVMEDIA_TYPE_VIDEO, error))
        return nullptr;
    fetchNext(*v);
    if (!v->haveNext) {
        if (error)
            *error = "source \"" + path + "\": no picture in it";
        return nullptr;
    }
    return v;
}

bool sourcePictureAt(SourceVideo& v, double seconds, uint8_t* out) {
    // A hair of slack, so that a frame due at exactly this instant counts despite rounding.
    while (v.haveNext && v.nextAt <= seconds + 1e-6) {
        v.haveShown = convertNext(v) || v.haveShown;
        fetchNext(v);
    }
    std::memcpy(out, v.shown.data(), v.shown.size());
    return v.haveShown;
}

struct SourceSound {
    std::string path;
    uint32_t rate = 0;
    uint32_t channels = 0;
    Demux demux;
    SwrContext* swr = nullptr;
    std::vector<int16_t> fifo;
    size_t readAt = 0;
};

void SourceSoundDeleter::operator()(SourceSound* s) const {
    if (!s)
        return;
    swr_free(&s->swr);
    closeDemux(s->demux);
    delete s;
}

SourceSoundPtr openSourceSound(const std::string& path, uint32_t rate, uint32_t channels) {
    SourceSoundPtr s(new SourceSound);
    s->path = path;
    s->rate = rate;
    s->channels = channels;
    if (!openDemux(s->demux, path, AVMEDIA_TYPE_AUDIO, nullptr))
        return nullptr;
    return s;
}

namespace {

// Appends the decoded frame's samples, resampled; false when the resampler cannot take them.
bool appendFrame(SourceSound& s) {
    const AVFrame* f = s.demux.frame;
    if (!s.swr) {
        AVChannelLayout out{}, in{};
        av_channel_layout_default(&out, int(s.channels));
        av_channel_layout_copy(&in, &f->ch_layout);
        if (in.nb_channels == 0)
            av_channel_layout_default(&in, 1);
        int r = swr_alloc_set_opts2(&s.swr, &out, AV_SAMPLE_FMT_S16, int(s.rate), &in,
                                    AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out);
        av_channel_layout_uninit(&in);
        if (r < 0 || swr_init(s.swr) < 0) {
            swr_free(&s.swr);
            return false;
        }
    }
    const int room = swr_get_out_samples(s.swr, f->nb_samples);
    if (room <= 0)
        return true;
    const size_t old = s.fifo.size();
    s.fifo.resize(old + size_t(room) * s.channels);
    uint8_t* into = reinterpret_cast<uint8_t*>(s.fifo.data() + old);
    int got = swr_convert(s.swr, &into, room, const_cast<const uint8_t**>(f->extended_data),
                          f->nb_samples);
    s.fifo.resize(old + size_t(std::max(got, 0)) * s.channels);
    return got >= 0;
}

}  // namespace

void nextSourceSamples(SourceSound& s, uint32_t sampleFrames, int16_t* out) {
    const size_t want = size_t(sampleFrames) * s.channels;
    bool emptyPass = false;  // a whole pass through the file gave nothing: silence from here
    while (s.fifo.size() - s.readAt < want && !emptyPass) {
        if (s.demux.dec && decodeNext(s.demux)) {
            if (!appendFrame(s))
                break;
            continue;
        }
        // The end of the file: from its start again, with a resampler for its first frame.
        const size_t before = s.fifo.size();
        swr_free(&s.swr);
        openDemux(s.demux, s.path, AVMEDIA_TYPE_AUDIO, nullptr);
        while (s.demux.dec && s.fifo.size() == before && decodeNext(s.demux)) {
            if (!appendFrame(s))
                break;
        }
        emptyPass = s.fifo.size() == before;
    }
    const size_t have = std::min(want, s.fifo.size() - s.readAt);
    std::memcpy(out, s.fifo.data() + s.readAt, have * sizeof(int16_t));
    std::fill(out + have, out + want, int16_t(0));
    s.readAt += have;
    if (s.readAt > (size_t(1) << 16) && s.readAt * 2 > s.fifo.size()) {
        s.fifo.erase(s.fifo.begin(), s.fifo.begin() + ptrdiff_t(s.readAt));
        s.readAt = 0;
    }
}

}  // namespace lx
