// JoinRecordings: recordings laid end to end in one new file, pictures copied one frame time
// apart, the sound decoded and encoded once more as one unbroken run of the files' own samples.
#include "wmoutput/asf_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "wmoutput/asf_header.h"
#include "wmoutput/wmv9_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace lx {

namespace {

// One recording opened for reading. The destructor closes it, so a caller may return at any point,
// and avformat_close_input accepts a null context when opening failed. Copying one would close the
// same context twice, so pass it by pointer or reference.
struct Input {
    AVFormatContext* fmt = nullptr;
    int v = -1, a = -1;
    ~Input() { avformat_close_input(&fmt); }
};

// Requires both kinds of stream: a file with pictures but no sound is refused, which lets the
// callers index streams with v and a unchecked. On failure, whatever was opened stays in *in for
// its destructor.
bool openInput(const std::string& path, Input* in, std::string* error) {
    if (avformat_open_input(&in->fmt, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(in->fmt, nullptr) < 0) {
        *error = "cannot read " + path + " as a recording";
        return false;
    }
    in->v = av_find_best_stream(in->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    in->a = av_find_best_stream(in->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (in->v < 0 || in->a < 0) {
        *error = path + " has no pictures or no sound";
        return false;
    }
    return true;
}

// A file's pictures as its packets list them: presentation times (ms) and key frames.
struct Pictures {
    // Both vectors are indexed by the picture packet's place in the file and grow together;
    // appendPiece counts packets the same way when it looks up key.
    std::vector<int64_t> ms;
    std::vector<bool> key;
};

// Reads the whole file once, without decoding, before any of it is copied. appendPiece needs the
// key frames on both sides of a cut and the total count before it meets the first packet.
bool scanPictures(const std::string& path, Pictures* out, std::string* error) {
    Input in;
    if (!openInput(path, &in, error))
        return false;
    AVPacket* p = av_packet_alloc();
    const AVStream* vs = in.fmt->streams[in.v];
    while (p && av_read_frame(in.fmt, p) >= 0) {
        if (p->stream_index == in.v) {
            // The decoding time stands in where a packet carries no presentation time.
            const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
            out->ms.push_back(av_rescale_q(t, vs->time_base, {1, 1000}));
            out->key.push_back(p->flags & AV_PKT_FLAG_KEY);
        }
        av_packet_unref(p);
    }
    av_packet_free(&p);
    if (out->ms.empty()) {
        *error = path + " has no pictures";
        return false;
    }
    return true;
}

// One picture's time, in seconds as a fraction: the standard rate nearest to what the file's
// millisecond stamps show (PAL 1/25, NTSC 1001/30000, ...).
AVRational frameTime(const Pictures& p, const AVStream* vs) {
    // The average spacing of the stamps is compared with each of these. 31 pictures stamped from 0
    // to 1001 ms average 33.367 ms: both 1001/30000 (33.367) and 1/30 (33.333) lie within the
    // slack, and the nearer one, 1001/30000, is taken.
    static const AVRational known[] = {{1, 25},   {1001, 30000}, {1, 30}, {1, 24},
                                       {1001, 24000}, {1, 50},   {1001, 60000}, {1, 60}};
    const size_t n = p.ms.size();
    if (n >= 2) {
        const double ms = double(p.ms.back() - p.ms.front()) / double(n - 1);
        // Stamps rounded to the millisecond can put the whole span off by about 1 ms, which
        // spreads over n - 1 intervals; the slack therefore narrows as the file gets longer.
        const double slack = 1.0 / double(n - 1) + 0.01;
        AVRational best{0, 1};
        double bestOff = 1e9;
        for (AVRational k : known) {
            const double off = std::fabs(av_q2d(k) * 1000 - ms);
            if (off <= slack && off < bestOff) {
                best = k;
                bestOff = off;
            }
        }
        // A zero numerator means no standard rate was near enough. The measured time is then used
        // as a fraction: 80 ms becomes 2/25.
        if (best.num)
            return best;
        return av_d2q(ms / 1000, 1'000'000);
    }
    // A single picture has no spacing to measure, so the rate the stream declares is used, and 25
    // pictures a second when it declares none.
    if (vs->avg_frame_rate.num > 0 && vs->avg_frame_rate.den > 0)
        return av_inv_q(vs->avg_frame_rate);
    return {1, 25};
}

// The joined file being written.
struct Out {
    // path is the name the user asked for and appears in the messages; temp is the name really
    // written to until JoinRecordings links it to path. temp stays empty until the file exists, so
    // the destructor unlinks only what makeTemp created.
    std::string path, temp;
    int tempFd = -1;
    AVFormatContext* oc = nullptr;
    AVStream* audio = nullptr;
    AVStream* video = nullptr;
    AVCodecContext* enc = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    int64_t nextAudioPts = 0;  // samples, encoder time base
    // Added to both sound and pictures, so it moves the whole time line without changing how they
    // lie against each other.
    int64_t shiftMs = 0;       // the sound's codec delay: every time stamp is this much later
    int64_t leadIn = 0;        // decoded samples before a file's first fed sample
    AVRational frameTime{1, 25};
    int64_t frames = 0, samples = 0;  // written so far
    int64_t lastPictureMs = 0;
    uint64_t videoBytes = 0, audioBytes = 0;
    std::string error;

    // Runs after success as well as failure. After success the temporary name goes too, while the
    // data lives on under the linked target name.
    ~Out() {
        if (oc) {
            avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
        avcodec_free_context(&enc);
        av_audio_fifo_free(fifo);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        if (tempFd >= 0)
            ::close(tempFd);
        if (!temp.empty())
            ::unlink(temp.c_str());
    }

    // Keeps the first error only, so a general message from an outer caller cannot hide the
    // specific cause. It returns false so that callers can return it directly or chain it with ||.
    bool fail(const std::string& why) {
        if (error.empty())
            error = why;
        return false;
    }
    bool writeFailed() { return fail("cannot write " + path + ": " + std::strerror(errno ? errno : EIO)); }

    // The n-th picture of the join, in the file's milliseconds.
    int64_t pictureMs(int64_t n) const {
        // Computed from the picture's number rather than by adding up rounded steps, so the error
        // never grows: at 1001/30000 pictures 1, 2 and 3 fall at 33, 67 and 100 ms after the
        // shift.
        return shiftMs + av_rescale_rnd(n, 1000 * int64_t(frameTime.num), frameTime.den,
                                        AV_ROUND_NEAR_INF);
    }
};

// Empties the encoder after each frame sent to it. The loop ends when the encoder wants more input
// or, after the final flush, has no more to give.
bool writeAudioPackets(Out& o) {
    while (avcodec_receive_packet(o.enc, o.pkt) >= 0) {
        av_packet_rescale_ts(o.pkt, o.enc->time_base, o.audio->time_base);
        // shiftMs is in milliseconds, so it may only be added after the rescale to the stream's
        // time base. It lifts the priming frame's negative times to zero or later.
        o.pkt->pts += o.shiftMs;
        o.pkt->dts += o.shiftMs;
        o.pkt->stream_index = o.audio->index;
        // Counted before the write, because av_interleaved_write_frame takes over the packet's
        // data and leaves the packet blank.
        o.audioBytes += uint64_t(o.pkt->size);
        if (av_interleaved_write_frame(o.oc, o.pkt) < 0)
            return o.writeFailed();
    }
    return true;
}

// Encodes the FIFO's whole codec frames; with `all` also the last, filled up with silence.
bool encodeFifo(Out& o, bool all) {
    // What is less than a frame stays in the FIFO for the next samples, even those of the next
    // file, which is how the sound runs on without a seam. With 5000 samples and frames of 2048,
    // two frames go out and 904 samples wait; with all set, a third goes out holding 1144 zeros at
    // its end.
    const int n = o.enc->frame_size;
    while (av_audio_fifo_size(o.fifo) >= n || (all && av_audio_fifo_size(o.fifo) > 0)) {
        // The encoder may still hold a reference to the last frame's buffers; writing into them
        // without this could change sound not yet encoded.
        if (av_frame_make_writable(o.frame) < 0)
            return o.fail("out of memory");
        const int got = av_audio_fifo_read(o.fifo, reinterpret_cast<void**>(o.frame->data), n);
        for (int c = 0; c < o.enc->ch_layout.nb_channels; ++c)
            std::fill(reinterpret_cast<float*>(o.frame->data[c]) + std::max(got, 0),
                      reinterpret_cast<float*>(o.frame->data[c]) + n, 0.0f);
        o.frame->pts = o.nextAudioPts;
        o.nextAudioPts += n;
        if (avcodec_send_frame(o.enc, o.frame) < 0)
            return o.fail("cannot encode the sound");
        if (!writeAudioPackets(o))
            return false;
    }
    return true;
}

// Feeds zeros through the same FIFO as real sound, so they need not fill whole codec frames. A
// count of zero or less does nothing.
bool silence(Out& o, int64_t samples) {
    std::vector<float> zeros(4096, 0.0f);
    // Every channel points at the same block of zeros, which the FIFO only copies from.
    std::vector<void*> planes(size_t(o.enc->ch_layout.nb_channels), zeros.data());
    while (samples > 0) {
        const int n = int(std::min<int64_t>(samples, 4096));
        if (av_audio_fifo_write(o.fifo, planes.data(), n) != n)
            return o.fail("out of memory");
        samples -= n;
        if (!encodeFifo(o, false))
            return false;
    }
    return true;
}

// A temporary file beside the target, new and ours.
bool makeTemp(Out& o) {
    // The temporary file has to be in the target's own directory, because the final link() cannot
    // cross file systems. A path without a slash gives a name relative to the working directory.
    const size_t slash = o.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : o.path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? o.path : o.path.substr(slash + 1);
    std::string pattern = dir + "." + base + ".part-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkstemp replaces the X's in the buffer and creates the file exclusively, readable by its
    // owner alone; the mode is widened below so that the finished recording can be read by others.
    const int fd = ::mkstemp(buf.data());
    if (fd < 0)
        return o.fail("cannot create a file beside " + o.path + ": " + std::strerror(errno));
    o.temp = buf.data();
    o.tempFd = fd;
    ::fchmod(fd, 0644);
    return true;
}

// Builds the output from the first recording's parameters: temporary file, muxer, sound encoder,
// streams, header, then the priming sound. A failure part way leaves the rest null, which Out's
// destructor copes with.
bool openOutput(Out& o, const Input& first, const AVRational frameTime,
                const JoinOptions& options) {
    if (!makeTemp(o))
        return false;
    if (avformat_alloc_output_context2(&o.oc, nullptr, "asf", o.temp.c_str()) < 0 || !o.oc)
        return o.fail("cannot make " + o.path);
    const AVCodecParameters* ap = first.fmt->streams[first.a]->codecpar;
    const AVCodec* codec = avcodec_find_encoder(ap->codec_id);
    if (!codec)
        return o.fail("no encoder for the sound of " + o.path);
    o.enc = avcodec_alloc_context3(codec);
    o.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    o.enc->sample_rate = ap->sample_rate;
    av_channel_layout_default(&o.enc->ch_layout, ap->ch_layout.nb_channels);
    o.enc->bit_rate = ap->bit_rate;
    // One tick per sample, so the frame times in encodeFifo are plain sample counts.
    o.enc->time_base = {1, ap->sample_rate};
    o.enc->thread_count = 1;
    // encodeFifo cuts the sound into pieces of frame_size; with a size of zero its loop would
    // never end.
    if (avcodec_open2(o.enc, codec, nullptr) < 0 || o.enc->frame_size <= 0)
        return o.fail("cannot open the sound encoder for " + o.path);
    // The recordings were encoded the same way: one frame of priming silence and the encoder's
    // own start-up padding before the first fed sample, which a decoder drops, so that the
    // first decoded sample is the first fed one, under the first picture.
    o.leadIn = 0;
    // Rounded up so that the earliest packet cannot fall before zero. With a frame of 2048
    // samples, as much padding and 44100 Hz, 4096 samples are 92.88 ms and the shift is 93 ms.
    o.shiftMs = av_rescale_rnd(o.enc->frame_size + o.enc->initial_padding, 1000,
                               o.enc->sample_rate, AV_ROUND_UP);
    o.frameTime = frameTime;
    // Streams in the recorder's order: sound 1, pictures 2.
    o.audio = avformat_new_stream(o.oc, nullptr);
    // The order in which the streams are made gives their ASF numbers, and mendHeader names them
    // as 1 and 2 when it writes the bit rates.
    o.video = avformat_new_stream(o.oc, nullptr);
    if (!o.audio || !o.video || avcodec_parameters_from_context(o.audio->codecpar, o.enc) < 0 ||
        avcodec_parameters_copy(o.video->codecpar, first.fmt->streams[first.v]->codecpar) < 0)
        return o.fail("out of memory");
    // Zero lets the muxer choose the tag for its own container instead of inheriting the one read
    // from the input.
    o.video->codecpar->codec_tag = 0;
    int ax = 1, ay = 1;
    AsfPixelAspect(o.video->codecpar->width, o.video->codecpar->height, &ax, &ay);
    // Set on the codec parameters and on the stream alike, since avformat_write_header refuses a
    // stream where the two disagree. A 720x576 picture gets 16:15.
    o.video->codecpar->sample_aspect_ratio = {ax, ay};
    o.video->sample_aspect_ratio = {ax, ay};
    // writePicture stamps packets in milliseconds without a rescale, so this base has to match
    // pictureMs.
    o.video->time_base = {1, 1000};
    o.audio->time_base = {1, 1000};
    if (!options.title.empty())
        av_dict_set(&o.oc->metadata, "title", options.title.c_str(), 0);
    // Has to be in place before the header is written: mendHeader puts the stream facts into this
    // room, and the join fails if there is none.
    av_dict_set(&o.oc->metadata, "comment", kAsfStreamRoom, 0);
    o.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, o.enc->ch_layout.nb_channels, 1 << 16);
    o.frame = av_frame_alloc();
    o.pkt = av_packet_alloc();
    if (!o.fifo || !o.frame || !o.pkt)
        return o.fail("out of memory");
    o.frame->format = AV_SAMPLE_FMT_FLTP;
    o.frame->nb_samples = o.enc->frame_size;
    o.frame->sample_rate = o.enc->sample_rate;
    av_channel_layout_copy(&o.frame->ch_layout, &o.enc->ch_layout);
    if (av_frame_get_buffer(o.frame, 0) < 0)
        return o.fail("out of memory");
    if (avio_open(&o.oc->pb, o.temp.c_str(), AVIO_FLAG_WRITE) < 0)
        return o.fail("cannot write " + o.path);
    if (avformat_write_header(o.oc, nullptr) < 0)
        return o.writeFailed();
    // The priming frame, as the recorder writes it.
    o.nextAudioPts = -o.enc->frame_size;
    // The zeros take up the frame before time 0, so the first real sample has encoder time 0,
    // which the shift puts at the same millisecond as picture 0.
    return silence(o, o.enc->frame_size) && encodeFifo(o, true);
}

// The pictures of a start between key frames encoded again: our WMV 9 encoder, or FFmpeg's.
// Only when what they code decodes with the copied stream's own sequence header.
struct Reencoder {
    // openReencoder fills either this or ffEnc, depending on the codec, and reencodePicture
    // chooses by whether this one is set. dec is needed in both cases, to turn the copied stream's
    // packets into pictures.
    std::unique_ptr<Wmv9Video> wmv9;
    AVCodecContext* ffEnc = nullptr;
    AVCodecContext* dec = nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* out = av_packet_alloc();
    ~Reencoder() {
        avcodec_free_context(&ffEnc);
        avcodec_free_context(&dec);
        av_frame_free(&frame);
        av_packet_free(&out);
    }
};

// The WMV 9 sequence headers agree on everything that decoding needs (the rate hints aside).
bool sameCoding(const uint8_t* a, int an, const uint8_t* b, int bn, bool wmv3) {
    // Two absent headers count as equal; headers of different length never do.
    if (an != bn || an <= 0)
        return an == bn;
    if (!wmv3)
        return std::memcmp(a, b, size_t(an)) == 0;
    // Of the first byte only the top two bits count and of the second only the low six, while the
    // rest must match exactly. First bytes 0x4A and 0x71 therefore agree, both giving 0x40.
    return an >= 4 && (a[0] & 0xC0) == (b[0] & 0xC0) && (a[1] & 0x3F) == (b[1] & 0x3F) &&
           std::memcmp(a + 2, b + 2, size_t(an - 2)) == 0;
}

// False is not an error of the join: it sets no message, and appendPiece answers it by starting at
// an earlier key frame instead.
bool openReencoder(const AVStream* vs, AVRational frameTime, Reencoder* r) {
    const AVCodecParameters* vp = vs->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(vp->codec_id);
    r->dec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!r->dec || avcodec_parameters_to_context(r->dec, vp) < 0)
        return false;
    r->dec->thread_count = 1;
    if (avcodec_open2(r->dec, decoder, nullptr) < 0)
        return false;
    if (vp->codec_id == AV_CODEC_ID_WMV3) {
        AsfStreamPlan plan;
        plan.isVideo = true;
        plan.codec = AV_CODEC_ID_WMV3;
        plan.bitsPerSecond = vp->bit_rate > 0 ? vp->bit_rate : 512 * 1024;
        plan.width = plan.inputWidth = vp->width;
        plan.height = plan.inputHeight = vp->height;
        // The frame time in 100-ns units: 1/25 gives 400000 and 1001/30000 gives 333667.
        plan.frameDuration100ns = av_rescale(10'000'000, frameTime.num, frameTime.den);
        plan.gopFrames = 1 << 20;
        if (failed(Wmv9Video::open(plan, &r->wmv9)))
            return false;
        // An unopened context that only receives the encoder's sequence header, so it can be
        // compared with the stream's before any picture is coded.
        AVCodecContext* probe = avcodec_alloc_context3(nullptr);
        const bool same = probe && succeeded(r->wmv9->describe(probe)) &&
                          sameCoding(probe->extradata, probe->extradata_size, vp->extradata,
                                     vp->extradata_size, true);
        avcodec_free_context(&probe);
        return same;
    }
    const AVCodec* encoder = avcodec_find_encoder(vp->codec_id);
    r->ffEnc = encoder ? avcodec_alloc_context3(encoder) : nullptr;
    if (!r->ffEnc)
        return false;
    r->ffEnc->width = vp->width;
    r->ffEnc->height = vp->height;
    r->ffEnc->pix_fmt = AV_PIX_FMT_YUV420P;
    r->ffEnc->time_base = frameTime;
    r->ffEnc->bit_rate = vp->bit_rate > 0 ? vp->bit_rate : 512 * 1024;
    // Windows Media Video 8's private data names the rate in kbps (11 bits after the frame
    // rate's 5), and its pictures' syntax follows it: code at the rate the stream says.
    if (vp->codec_id == AV_CODEC_ID_WMV2 && vp->extradata_size >= 4) {
        // The low three bits of the first byte and all of the second form the rate. Bytes 0xCA
        // 0x00 give 0x200, that is 512 kbps or 524288 bits a second; a rate of zero keeps the one
        // set above.
        const uint32_t bits = uint32_t(vp->extradata[0]) << 24 | uint32_t(vp->extradata[1]) << 16;
        if (const uint32_t kbps = bits >> 16 & 0x7FF; kbps > 0)
            r->ffEnc->bit_rate = int64_t(kbps) * 1024;
    }
    // So long a group asks for no further key frame after the first; the run being encoded ends at
    // a key frame that is copied.
    r->ffEnc->gop_size = 1 << 20;
    // Without B frames packets come out in display order, which writePicture relies on when it
    // gives each one equal presentation and decoding times.
    r->ffEnc->max_b_frames = 0;
    r->ffEnc->thread_count = 1;
    return avcodec_open2(r->ffEnc, encoder, nullptr) >= 0 &&
           sameCoding(r->ffEnc->extradata, r->ffEnc->extradata_size, vp->extradata,
                      vp->extradata_size, false);
}

// The one way into the file for copied and newly encoded pictures. The packet's own times are
// discarded and its place follows from how many pictures went before, so calls must come in
// display order. The write empties the packet, and a later unref by the caller does no harm.
bool writePicture(Out& o, AVPacket* p) {
    p->pts = p->dts = o.pictureMs(o.frames);
    p->stream_index = o.video->index;
    p->pos = -1;
    p->duration = 0;
    // mendHeader works out the file's duration from this.
    o.lastPictureMs = p->pts;
    o.videoBytes += uint64_t(p->size);
    ++o.frames;
    return av_interleaved_write_frame(o.oc, p) >= 0 || o.writeFailed();
}

// Encodes one decoded picture again and writes it.
bool reencodePicture(Out& o, Reencoder& r, AVFrame* f) {
    if (r.wmv9) {
        if (failed(r.wmv9->encode(*f, 0, r.out)))
            return o.fail("cannot encode the first pictures of " + o.path);
        const bool ok = writePicture(o, r.out);
        av_packet_unref(r.out);
        return ok;
    }
    // The decoded picture still carries the type it had in the source, which the encoder could
    // take as an order; clearing it leaves the choice to the encoder.
    f->pict_type = AV_PICTURE_TYPE_NONE;
    // Counts in the encoder's time base of one frame time and only has to rise; writePicture
    // replaces the resulting packet's times.
    f->pts = o.frames;
    if (avcodec_send_frame(r.ffEnc, f) < 0)
        return o.fail("cannot encode the first pictures of " + o.path);
    // A picture may yield no packet yet; what the encoder holds back is drained in appendPiece
    // before the first copied picture.
    while (avcodec_receive_packet(r.ffEnc, r.out) >= 0) {
        const bool ok = writePicture(o, r.out);
        av_packet_unref(r.out);
        if (!ok)
            return false;
    }
    return true;
}

// One file's share: its pictures [from, to) and the sound under them.
bool appendPiece(Out& o, const JoinPiece& piece, const Pictures& pics, int64_t chainFrames,
                 int64_t* reencoded) {
    const int64_t count = int64_t(pics.ms.size());
    // A negative toFrame means to the end of the file. Numbers beyond the file are cut back to it,
    // so a piece lying wholly past the end writes nothing and still succeeds.
    const int64_t to = piece.toFrame < 0 ? count : std::min(piece.toFrame, count);
    int64_t from = std::clamp<int64_t>(piece.fromFrame, 0, to);
    if (from >= to)
        return true;
    // The file's sound: what the recorder fed it, else its frames' worth (the fraction of a
    // sample carried from file to file as the recorder carries it).
    const int rate = o.enc->sample_rate;
    // Rounding the running total down, and taking differences of it, carries the fraction across
    // files. At 44100 Hz and 1001/30000 a frame is 1471.47 samples: three files of one picture
    // each get 1471, 1471 and 1472.
    auto chainSamples = [&](int64_t frames) {
        return av_rescale_rnd(frames, int64_t(rate) * o.frameTime.num, o.frameTime.den,
                              AV_ROUND_DOWN);
    };
    const int64_t fed = piece.samples >= 0
                            ? piece.samples
                            : chainSamples(chainFrames + count) - chainSamples(chainFrames);
    // Shares the file's samples evenly over its pictures: with 100 pictures and 176400 samples,
    // picture 25 starts at sample 44100. Two pieces cut at the same picture meet at the same
    // sample, and the end of the file gives exactly fed.
    auto soundAt = [&](int64_t frame) { return frame >= count ? fed : frame * fed / count; };

    // A start between key frames: from the key frame before it the pictures are decoded, and
    // from the start up to the next key frame encoded again.
    int64_t reencodeTo = from;
    Reencoder r;
    int64_t decodeFrom = from;
    // With key frames at 0, 50 and 100 and a start at 60, decoding begins at 50, pictures 60 to 99
    // are encoded again and copying starts at 100. If no key frame comes before to, the whole
    // piece is encoded again.
    if (!pics.key[size_t(from)]) {
        int64_t before = from;
        while (before > 0 && !pics.key[size_t(before)])
            --before;
        int64_t next = from;
        while (next < to && !pics.key[size_t(next)])
            ++next;
        decodeFrom = before;
        reencodeTo = next;
    }
    Input in;
    if (!openInput(piece.path, &in, &o.error))
        return false;
    const AVStream* vs = in.fmt->streams[in.v];
    if (reencodeTo > from) {
        if (!openReencoder(vs, o.frameTime, &r)) {
            // What the copied stream's header cannot decode is not made: the piece starts at
            // the key frame before instead.
            from = decodeFrom;
            // An empty range switches the re-encoder off, so every picture from the key frame on
            // is copied.
            reencodeTo = from;
        }
    }
    const AVStream* as = in.fmt->streams[in.a];
    const AVCodec* adecoder = avcodec_find_decoder(as->codecpar->codec_id);
    AVCodecContext* dec = adecoder ? avcodec_alloc_context3(adecoder) : nullptr;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decGuard(
        dec, [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!dec || avcodec_parameters_to_context(dec, as->codecpar) < 0 ||
        avcodec_open2(dec, adecoder, nullptr) < 0)
        return o.fail("cannot decode the sound of " + piece.path);
    // Samples go from the decoder to the shared encoder without resampling or remixing, so rate
    // and channel count have to match.
    if (as->codecpar->sample_rate != rate ||
        as->codecpar->ch_layout.nb_channels != o.enc->ch_layout.nb_channels)
        return o.fail(piece.path + " has another sound format than the first file");
    // All pieces share one video stream and its one header, so copied pictures must have the same
    // size and codec.
    if (vs->codecpar->width != o.video->codecpar->width ||
        vs->codecpar->height != o.video->codecpar->height ||
        vs->codecpar->codec_id != o.video->codecpar->codec_id)
        return o.fail(piece.path + " has another picture format than the first file");

    // Worked out only now because the fallback above may have moved from; the sound has to start
    // with the picture really written first. These bounds count decoded samples from the file's
    // beginning.
    const int64_t want0 = o.leadIn + soundAt(from), want1 = o.leadIn + soundAt(to);
    int64_t decoded = 0, taken = 0;
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> fGuard(f, [](AVFrame* x) { av_frame_free(&x); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> pGuard(p, [](AVPacket* x) { av_packet_free(&x); });
    if (!f || !p)
        return o.fail("out of memory");
    // Drains the sound decoder and keeps the part of each frame that overlaps [want0, want1). With
    // want0 at 3000 and frames of 2048, the first frame is dropped and the second gives up its
    // first 952 samples. Everything is decoded from the file's start, since decoded is what
    // locates a sample.
    auto takeSound = [&]() -> bool {
        while (avcodec_receive_frame(dec, f) >= 0) {
            if (f->format != AV_SAMPLE_FMT_FLTP) {
                av_frame_unref(f);
                return o.fail("unexpected sound samples in " + piece.path);
            }
            const int64_t a = std::max(decoded, want0), b = std::min(decoded + f->nb_samples, want1);
            if (b > a) {
                std::vector<void*> planes;
                for (int c = 0; c < f->ch_layout.nb_channels; ++c)
                    planes.push_back(reinterpret_cast<float*>(f->extended_data[c]) + (a - decoded));
                if (av_audio_fifo_write(o.fifo, planes.data(), int(b - a)) != int(b - a))
                    return o.fail("out of memory");
                taken += b - a;
            }
            decoded += f->nb_samples;
            av_frame_unref(f);
            if (!encodeFifo(o, false))
                return false;
        }
        return true;
    };
    int64_t index = 0;       // of the file's next picture packet
    // The decoder's output is numbered from decodeFrom, the first packet it was given.
    int64_t decodedPics = 0; // pictures the re-encoder's decoder gave
    bool ok = true;
    while (ok && av_read_frame(in.fmt, p) >= 0) {
        if (p->stream_index == in.v) {
            const int64_t k = index++;
            // Pictures between decodeFrom and from are decoded only because later ones are
            // predicted from them; the test on at below keeps them out of the file.
            if (k >= decodeFrom && k < reencodeTo) {
                ok = avcodec_send_packet(r.dec, p) >= 0 || o.fail("cannot decode " + piece.path);
                while (ok && avcodec_receive_frame(r.dec, r.frame) >= 0) {
                    const int64_t at = decodeFrom + decodedPics++;
                    if (at >= from && at < reencodeTo) {
                        ok = reencodePicture(o, r, r.frame);
                        ++*reencoded;
                    }
                    av_frame_unref(r.frame);
                }
            } else if (k >= from && k < to) {
                // The first copied key frame has arrived: whatever FFmpeg's encoder still holds
                // must be written before it, or the pictures would be out of order.
                if (k == reencodeTo && reencodeTo > from && r.ffEnc) {
                    avcodec_send_frame(r.ffEnc, nullptr);
                    while (ok && avcodec_receive_packet(r.ffEnc, r.out) >= 0) {
                        ok = writePicture(o, r.out);
                        av_packet_unref(r.out);
                    }
                }
                ok = ok && writePicture(o, p);
            }
        } else if (p->stream_index == in.a) {
            avcodec_send_packet(dec, p);  // a damaged packet is skipped
            ok = takeSound();
        }
        av_packet_unref(p);
    }
    // A null packet makes the decoder hand out the samples it still holds at the end of the file.
    ok = ok && avcodec_send_packet(dec, nullptr) >= 0 && takeSound();
    // A file whose sound ends early (cut short by a crash): silence under its last pictures.
    if (ok && taken < want1 - want0)
        ok = silence(o, want1 - want0 - taken);
    // Counts what was wanted, silence included, so the total matches the time the pictures cover.
    o.samples += want1 - want0;
    return ok;
}

// The header made true: a new identity dated as the first recording, the peak and average
// bit rates, the video's frame time, and the duration to the end of the last picture.
bool mendHeader(Out& o, const AsfHeaderIdentity& firstIdentity) {
    // Runs after the trailer is written and the muxer's file is closed, because the muxer rewrites
    // parts of the header at its end and would undo these changes.
    const int fd = ::open(o.temp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return o.writeFailed();
    AsfHeaderIdentity id;
    id.fileId = NewAsfFileId();
    id.creationFileTime = firstIdentity.creationFileTime;
    const int64_t frame100ns = av_rescale(10'000'000, o.frameTime.num, o.frameTime.den);
    const int64_t end100ns = o.lastPictureMs * 10'000 + frame100ns;
    // The shift is taken off so that the averages cover only the pictures' time. 100 pictures at
    // 25 a second with a 93 ms shift end at 4093 ms and span 4000 ms; at least one unit is kept to
    // avoid dividing by zero.
    const int64_t span100ns = std::max<int64_t>(1, end100ns - o.shiftMs * 10'000);
    auto average = [&](uint64_t bytes) {
        // Bytes to bits per second over the span: 2000000 bytes in 4 s give 4000000. A larger
        // result than the 32-bit field holds is capped.
        return uint32_t(std::min<uint64_t>(bytes * 8 * 10'000'000 / uint64_t(span100ns), UINT32_MAX));
    };
    std::vector<AsfStreamFacts> facts = {{1, average(o.audioBytes), 0},
                                         {2, average(o.videoBytes), frame100ns}};
    std::string error;
    // The first step that fails stops the rest. The sync comes last so that the mended header is
    // on disk before JoinRecordings gives the file its final name.
    bool ok = WriteAsfIdentity(fd, id, &error) && WriteAsfPeakBitrate(fd, &error) &&
              WriteAsfStreamFacts(fd, facts, &error) && WriteAsfDuration(fd, end100ns, &error) &&
              ::fsync(fd) == 0;
    // Closed whatever happened above, and a failed close counts as a failed write.
    if (::close(fd) != 0)
        ok = false;
    return ok || o.fail("cannot finish " + o.path + (error.empty() ? "" : ": " + error));
}

}  // namespace

// Takes the pieces in order, reading each file once for its picture list and again to copy it. The
// work goes to a temporary file, and the target name appears only as the last step, so a failed
// join leaves nothing under it.
JoinOutcome JoinRecordings(const std::vector<JoinPiece>& pieces, const std::string& outPath,
                           const JoinOptions& options) {
    JoinOutcome result;
    if (pieces.empty()) {
        result.error = "nothing to join into " + outPath;
        return result;
    }
    struct stat st {};
    // An early refusal that saves the work; lstat also notices a symbolic link that points
    // nowhere. The link() at the end is what decides if the name appears meanwhile.
    if (::lstat(outPath.c_str(), &st) == 0) {
        result.error = outPath + " exists; it is never overwritten";
        return result;
    }
    // This level holds for the whole process, not just for this join.
    av_log_set_level(AV_LOG_ERROR);
    Out o;
    o.path = outPath;
    AsfHeaderIdentity firstIdentity;
    int64_t chainFrames = 0;
    bool ok = true;
    for (size_t i = 0; i < pieces.size() && ok; ++i) {
        Pictures pics;
        ok = scanPictures(pieces[i].path, &pics, &o.error);
        // The output is opened with the first piece, whose frame time, sound format and picture
        // format then hold for all the others.
        if (ok && !o.oc) {
            Input first;
            ok = openInput(pieces[i].path, &first, &o.error) &&
                 openOutput(o, first, frameTime(pics, first.fmt->streams[first.v]), options);
            const int fd = ::open(pieces[i].path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                // The result is not checked: a first file without a readable identity does not
                // stop the join.
                ReadAsfIdentity(fd, &firstIdentity);
                ::close(fd);
            }
        }
        ok = ok && appendPiece(o, pieces[i], pics, chainFrames, &result.reencoded);
        // Counts all the file's pictures, not just those of the piece, because the sample fraction
        // in chainSamples ran on over the whole recordings.
        chainFrames += int64_t(pics.ms.size());
    }
    // The last partial frame and one more, so the codec's delay carries the last samples out.
    ok = ok && encodeFifo(o, true) && silence(o, o.enc->frame_size) && encodeFifo(o, true) &&
         avcodec_send_frame(o.enc, nullptr) >= 0 && writeAudioPackets(o);
    // Each piece may be empty without an error, but a join in which all of them are is refused.
    if (ok && o.frames == 0)
        ok = o.fail("no picture of the recordings falls into " + outPath);
    ok = ok && (av_write_trailer(o.oc) >= 0 || o.writeFailed());
    // Closed here rather than in the destructor so that a write error showing up only on the final
    // flush is reported. avio_closep clears the pointer, so the destructor does not close it
    // again.
    if (ok && avio_closep(&o.oc->pb) < 0)
        ok = o.writeFailed();
    ok = ok && mendHeader(o, firstIdentity);
    // link() fails if the name exists, where rename() would replace the file, so the check and the
    // creation are one step.
    if (ok && ::link(o.temp.c_str(), outPath.c_str()) != 0)
        ok = o.fail(errno == EEXIST ? outPath + " exists; it is never overwritten"
                                    : "cannot create " + outPath + ": " + std::strerror(errno));
    result.ok = ok;
    result.error = ok ? "" : o.error.empty() ? "cannot join into " + outPath : o.error;
    // Filled in after a failure too, and then tell how far the join got.
    result.frames = o.frames;
    result.samples = o.samples;
    result.frame100ns = av_rescale(10'000'000, o.frameTime.num, o.frameTime.den);
    return result;  // o's destructor removes the temporary name
}

}  // namespace lx
