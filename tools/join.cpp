// lumarectix-join OUTPUT.wmv FILE.wmv...: joins a chain of recordings into one file that plays
// without a jump at the joins.
//
// Each recording starts with 93 ms of priming sound before its first picture and ends with up
// to two codec frames of padding after its last, so files laid end to end (`ffmpeg -f concat`)
// either jump in the video time line or double the sound at every join. Here the video packets
// are copied unchanged, each file's pictures following the last one's exactly one frame time
// apart, and the sound is decoded and encoded once more: of each file exactly the samples that
// lie under its pictures (the recorder writes every file's sound to its frames' length), one
// file's straight after the other's, primed and placed as the recorder places it. Files must
// share their picture size, frame rate and sound format.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "wmoutput/asf_header.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

namespace {

struct Output {
    AVFormatContext* oc = nullptr;
    AVStream* video = nullptr;
    AVStream* audio = nullptr;
    AVCodecContext* enc = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    int64_t nextAudioPts = 0;  // samples, encoder time base
    int64_t shiftMs = 0;       // the priming: every time stamp in the file is this much later
};

bool fail(const std::string& what) {
    std::fprintf(stderr, "lumarectix-join: %s\n", what.c_str());
    return false;
}

bool writeAudioPackets(Output& o) {
    while (avcodec_receive_packet(o.enc, o.pkt) >= 0) {
        av_packet_rescale_ts(o.pkt, o.enc->time_base, o.audio->time_base);
        o.pkt->pts += o.shiftMs;
        o.pkt->dts += o.shiftMs;
        o.pkt->stream_index = o.audio->index;
        if (av_interleaved_write_frame(o.oc, o.pkt) < 0)
            return fail("cannot write the output");
    }
    return true;
}

// Encodes whole frames from the FIFO, holding back four frames' worth so that a file's padding
// can still be taken back when its end is known; with `all`, everything, the last frame filled
// up with silence.
bool encodeFifo(Output& o, bool all) {
    const int n = o.enc->frame_size;
    const int holdBack = all ? 0 : 4 * n;
    while (av_audio_fifo_size(o.fifo) >= n + holdBack || (all && av_audio_fifo_size(o.fifo) > 0)) {
        if (av_frame_make_writable(o.frame) < 0)
            return fail("out of memory");
        const int got = av_audio_fifo_read(o.fifo, reinterpret_cast<void**>(o.frame->data), n);
        for (int c = 0; c < o.enc->ch_layout.nb_channels; ++c)
            std::fill(reinterpret_cast<float*>(o.frame->data[c]) + got,
                      reinterpret_cast<float*>(o.frame->data[c]) + n, 0.0f);
        o.frame->pts = o.nextAudioPts;
        o.nextAudioPts += n;
        if (avcodec_send_frame(o.enc, o.frame) < 0 || !writeAudioPackets(o))
            return fail("cannot encode the sound");
    }
    return true;
}

bool silence(Output& o, int samples) {
    std::vector<float> zeros(size_t(samples), 0.0f);
    std::vector<void*> planes(size_t(o.enc->ch_layout.nb_channels), zeros.data());
    return av_audio_fifo_write(o.fifo, planes.data(), samples) == samples;
}

bool openOutput(Output& o, const std::string& path, AVFormatContext* first, int vi, int ai) {
    if (avformat_alloc_output_context2(&o.oc, nullptr, "asf", path.c_str()) < 0)
        return fail("cannot make the output");
    const AVCodecParameters* ap = first->streams[ai]->codecpar;
    const AVCodec* codec = avcodec_find_encoder(ap->codec_id);
    if (!codec)
        return fail("no encoder for the sound");
    o.enc = avcodec_alloc_context3(codec);
    o.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    o.enc->sample_rate = ap->sample_rate;
    av_channel_layout_default(&o.enc->ch_layout, ap->ch_layout.nb_channels);
    o.enc->bit_rate = ap->bit_rate;
    o.enc->time_base = {1, ap->sample_rate};
    if (avcodec_open2(o.enc, codec, nullptr) < 0 || o.enc->frame_size <= 0)
        return fail("cannot open the sound encoder");
    // Streams in the recorder's order: sound 1, pictures 2.
    o.audio = avformat_new_stream(o.oc, nullptr);
    o.video = avformat_new_stream(o.oc, nullptr);
    avcodec_parameters_from_context(o.audio->codecpar, o.enc);
    avcodec_parameters_copy(o.video->codecpar, first->streams[vi]->codecpar);
    o.video->codecpar->codec_tag = 0;
    if (!o.video->codecpar->sample_aspect_ratio.num)
        o.video->codecpar->sample_aspect_ratio = first->streams[vi]->sample_aspect_ratio;
    o.video->time_base = {1, 1000};
    o.audio->time_base = {1, 1000};
    o.shiftMs = av_rescale_q_rnd(o.enc->frame_size + o.enc->initial_padding, o.enc->time_base,
                                 {1, 1000}, AV_ROUND_UP);
    o.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, o.enc->ch_layout.nb_channels, 1 << 16);
    o.frame = av_frame_alloc();
    o.pkt = av_packet_alloc();
    o.frame->format = AV_SAMPLE_FMT_FLTP;
    o.frame->nb_samples = o.enc->frame_size;
    av_channel_layout_copy(&o.frame->ch_layout, &o.enc->ch_layout);
    if (!o.fifo || !o.frame || !o.pkt || av_frame_get_buffer(o.frame, 0) < 0)
        return fail("out of memory");
    if (avio_open(&o.oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0)
        return fail("cannot create " + path);
    if (avformat_write_header(o.oc, nullptr) < 0)
        return fail("cannot write the header");
    // The priming frame, as the recorder writes it.
    o.nextAudioPts = -o.enc->frame_size;
    return silence(o, o.enc->frame_size) && encodeFifo(o, true);
}

// Appends one recording: its pictures at `videoMs` on, its sound under them.
bool append(Output& o, const std::string& path, int64_t* videoMs) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return fail("cannot open " + path);
    bool ok = avformat_find_stream_info(in, nullptr) >= 0;
    const int vi = ok ? av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    const int ai = ok ? av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
    if (vi < 0 || ai < 0) {
        avformat_close_input(&in);
        return fail(path + " has no pictures or no sound");
    }
    const AVStream* vs = in->streams[vi];
    const AVStream* as = in->streams[ai];
    const AVRational ms{1, 1000};
    const int rate = as->codecpar->sample_rate;
    AVCodecContext* dec = avcodec_alloc_context3(avcodec_find_decoder(as->codecpar->codec_id));
    avcodec_parameters_to_context(dec, as->codecpar);
    dec->pkt_timebase = as->time_base;
    ok = avcodec_open2(dec, dec->codec, nullptr) >= 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    // The first picture's time, known before the sound under it is read.
    const int64_t firstPictureMs =
        vs->start_time == AV_NOPTS_VALUE ? 0 : av_rescale_q(vs->start_time, vs->time_base, ms);
    int64_t lastPictureMs = 0, frameMs = 0, frames = 0;
    int64_t kept = 0;  // samples of this file taken so far
    auto takeSound = [&] {
        while (ok && avcodec_receive_frame(dec, f) >= 0) {
            if (f->pts == AV_NOPTS_VALUE) {
                av_frame_unref(f);
                continue;
            }
            // Where this frame's samples lie, counted from the first picture.
            const int64_t at = av_rescale_q(f->pts, as->time_base, {1, rate}) -
                               av_rescale(firstPictureMs, rate, 1000);
            int skip = int(std::max<int64_t>(0, std::min<int64_t>(f->nb_samples, kept - at)));
            if (at > kept && !silence(o, int(at - kept)))  // a hole: silence in its place
                ok = false;
            kept = std::max(kept, at);
            const int n = f->nb_samples - skip;
            std::vector<void*> planes;
            for (int c = 0; c < f->ch_layout.nb_channels; ++c)
                planes.push_back(reinterpret_cast<float*>(f->extended_data[c]) + skip);
            if (n > 0 && av_audio_fifo_write(o.fifo, planes.data(), n) != n)
                ok = false;
            kept += std::max(0, n);
            av_frame_unref(f);
            ok = ok && encodeFifo(o, false);
        }
    };
    while (ok && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            const int64_t t = av_rescale_q(pkt->pts, vs->time_base, ms);
            if (frames == 1)
                frameMs = t - firstPictureMs;
            lastPictureMs = t;
            ++frames;
            pkt->pts = pkt->dts = *videoMs + (t - firstPictureMs) + o.shiftMs;
            pkt->stream_index = o.video->index;
            pkt->pos = -1;
            pkt->duration = 0;
            ok = av_interleaved_write_frame(o.oc, pkt) >= 0;
        } else if (pkt->stream_index == ai) {
            ok = avcodec_send_packet(dec, pkt) >= 0;
            takeSound();
        }
        av_packet_unref(pkt);
    }
    if (ok && avcodec_send_packet(dec, nullptr) >= 0)
        takeSound();
    // The file's sound ends with its last picture: drop its padding, fill what is missing.
    const double frameSec = frames > 1
                                ? double(lastPictureMs - firstPictureMs) / (frames - 1) / 1000.0
                                : double(frameMs) / 1000.0;
    const int64_t want = int64_t(std::llround(frames * frameSec * rate));
    const int surplus = int(kept - want);
    if (surplus > 0) {
        // Take back what lies beyond the last picture from the FIFO's end.
        const int have = av_audio_fifo_size(o.fifo);
        std::vector<std::vector<float>> chans(size_t(o.enc->ch_layout.nb_channels),
                                              std::vector<float>(size_t(have)));
        std::vector<void*> planes;
        for (auto& ch : chans)
            planes.push_back(ch.data());
        av_audio_fifo_read(o.fifo, planes.data(), have);
        const int keep = std::max(0, have - surplus);
        av_audio_fifo_write(o.fifo, planes.data(), keep);
        if (surplus > have)
            ok = fail(path + ": its sound ends after more padding than expected");
    } else if (surplus < 0) {
        ok = ok && silence(o, -surplus);
    }
    *videoMs += int64_t(std::llround(frames * frameSec * 1000.0));
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&in);
    return ok && frames > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf(
            "usage: lumarectix-join OUTPUT.wmv FILE.wmv...\n"
            "Joins a chain of recordings, in the order given, into one new file that\n"
            "plays without a jump at the joins. OUTPUT is never overwritten.\n"
            "Exit status: 0 joined, 1 a file could not be read or written, 2 bad usage.\n");
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("lumarectix-join %s\n", LX_VERSION_STRING);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr,
                         "lumarectix-join: unknown option %s; it takes OUTPUT.wmv FILE.wmv... "
                         "(or --help, --version)\n",
                         argv[i]);
            return 2;
        }
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: lumarectix-join OUTPUT.wmv FILE.wmv...\n");
        return 2;
    }
    const std::string out = argv[1];
    // Made here, new: never an existing file, never through a link; the muxer writes it
    // through this descriptor.
    const int outFd = ::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (outFd < 0) {
        std::fprintf(stderr,
                     "lumarectix-join: can't create %s: %s; an existing file or link is "
                     "never written\n",
                     out.c_str(), std::strerror(errno));
        return 2;
    }
    const std::string outUrl = "file:/proc/self/fd/" + std::to_string(outFd);
    av_log_set_level(AV_LOG_ERROR);
    Output o;
    int64_t videoMs = 0;
    bool ok = true;
    for (int i = 2; i < argc && ok; ++i) {
        if (!o.oc) {
            // The output takes its formats from the first file.
            AVFormatContext* first = nullptr;
            ok = avformat_open_input(&first, argv[i], nullptr, nullptr) >= 0 &&
                 avformat_find_stream_info(first, nullptr) >= 0;
            const int vi =
                ok ? av_find_best_stream(first, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
            const int ai =
                ok ? av_find_best_stream(first, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
            ok = vi >= 0 && ai >= 0 && openOutput(o, outUrl, first, vi, ai);
            avformat_close_input(&first);
            if (!ok)
                break;
        }
        ok = append(o, argv[i], &videoMs);
    }
    // The last partial frame and one more, so the codec's delay carries the last samples out.
    ok = ok && encodeFifo(o, true) && silence(o, o.enc->frame_size) && encodeFifo(o, true) &&
         avcodec_send_frame(o.enc, nullptr) >= 0 && writeAudioPackets(o) &&
         av_write_trailer(o.oc) >= 0;
    if (o.oc) {
        avio_closep(&o.oc->pb);
        avformat_free_context(o.oc);
    }
    avcodec_free_context(&o.enc);
    av_audio_fifo_free(o.fifo);
    av_frame_free(&o.frame);
    av_packet_free(&o.pkt);
    if (ok) {
        int fd = outFd;
        std::string error;
        lx::AsfHeaderIdentity id;
        id.fileId = lx::NewAsfFileId();
        id.creationFileTime = lx::AsfFileTime(::time(nullptr));
        ok = fd >= 0 && lx::WriteAsfIdentity(fd, id, &error) && lx::WriteAsfPeakBitrate(fd, &error);
        if (!ok)
            fail(error);
    }
    ::close(outFd);
    if (!ok) {
        ::unlink(out.c_str());
        return 1;
    }
    std::printf("joined %d files into %s: %.3f s\n", argc - 2, out.c_str(), videoMs / 1000.0);
    return 0;
}
