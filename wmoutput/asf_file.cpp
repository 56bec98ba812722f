// AsfFile: one .wmv file written with FFmpeg: encoders, input conversion, muxer, flush and finish.
#include "wmoutput/asf_file.h"
#include "wmoutput/asf_header.h"
#include "wmoutput/encoder_frames.h"
#include "wmoutput/fd_avio.h"
#include "wmoutput/yuv_convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "wmoutput/wm_interface.h"
#include "wmoutput/wma_audio.h"
#include "wmoutput/wmv9_video.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace lx {

namespace {

constexpr size_t kMaxPathBytes = 4096;  // PATH_MAX with its terminator

struct Stream {
    AsfStreamPlan plan;
    AVCodecContext* enc = nullptr;
    AVStream* st = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    std::unique_ptr<Wmv9Video> wmv9;  // video: our own encoder, when the codec is WMV3
    std::unique_ptr<WmaAudio> wma;    // audio: our own encoder, at a quality
    EncoderFrames pictures;  // video: the pool libavcodec takes its input from by reference
    int inputBytes = 0;      // video: bytes of one raw frame
    int64_t lastPts = INT64_MIN;
    int filled = 0;            // audio: samples in frame
    int64_t nextAudioPts = 0;  // audio: pts of the frame being filled, in samples
    uint8_t carry[8] = {};     // audio: an incomplete sample frame left by the last block
    int carryBytes = 0;
    uint64_t packetBytes = 0, packets = 0;  // encoded so far
    int64_t firstPts = INT64_MIN;           // of the first packet, encoder time base
    int64_t endPts = 0;                     // end of the last packet, encoder time base
};

// The rate control's complaints that a picture needs more than the set rate: the writer
// measures what the stream carries and reports that itself, once, instead of a line a frame.
void filterEncoderLog(void* avcl, int level, const char* fmt, va_list args) {
    if (fmt && (std::strstr(fmt, "rc buffer underflow") ||
                std::strstr(fmt, "max bitrate possibly too small")))
        return;
    av_log_default_callback(avcl, level, fmt, args);
}

}  // namespace

struct AsfFile::Impl {
    std::string path;
    int fd = -1;
    int written = -1;  // finish: the finished file, read-only, until taken
    AVFormatContext* oc = nullptr;
    AVIOContext* pb = nullptr;
    AVPacket* pkt = nullptr;
    std::vector<Stream> streams;
    // Added to every time stamp the muxer gets (100-ns units): the sound's codec delay, so that
    // the priming sound starts at 0 and the first picture with the first fed sample after it.
    int64_t shift100ns = 0;
    AsfHeaderIdentity identity;  // what the header says the file is and when it was made
    bool writeFailed = false;    // a write to the file failed: every later write fails
    FdAvio fdIo;                 // the muxer's way to fd, with why its first failed write failed
    bool finished = false;

    HRESULT writeError() const {
        return fdIo.firstErrno ? HresultFromErrno(fdIo.firstErrno) : NS_E_FILE_WRITE;
    }

    ~Impl() {
        for (Stream& s : streams) {
            avcodec_free_context(&s.enc);
            av_frame_free(&s.frame);
            CloseEncoderFrames(&s.pictures);
            sws_freeContext(s.sws);
        }
        av_packet_free(&pkt);
        FreeFdAvio(&pb);
        if (oc) {
            oc->pb = nullptr;
            avformat_free_context(oc);
        }
        if (fd >= 0)
            ::close(fd);
        if (written >= 0)
            ::close(written);
    }

    HRESULT writePackets(Stream& s) {
        for (;;) {
            int ret = avcodec_receive_packet(s.enc, pkt);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return S_OK;
            if (ret < 0)
                return E_FAIL;
            HRESULT hr = mux(s);
            if (failed(hr))
                return hr;
        }
    }

    // Writes the packet in pkt (stamped in the encoder's time base) and empties it.
    HRESULT mux(Stream& s) {
        s.packetBytes += uint64_t(pkt->size);
        ++s.packets;
        if (pkt->pts != AV_NOPTS_VALUE) {
            if (s.firstPts == INT64_MIN)
                s.firstPts = pkt->pts;
            s.endPts = std::max(s.endPts, pkt->pts + std::max<int64_t>(pkt->duration, 0));
        }
        av_packet_rescale_ts(pkt, s.enc->time_base, s.st->time_base);
        const int64_t shift = av_rescale_q(shift100ns, {1, 10'000'000}, s.st->time_base);
        if (pkt->pts != AV_NOPTS_VALUE)
            pkt->pts += shift;
        if (pkt->dts != AV_NOPTS_VALUE)
            pkt->dts += shift;
        pkt->stream_index = s.st->index;
        int ret = av_interleaved_write_frame(oc, pkt);
        av_packet_unref(pkt);
        if (ret < 0 || pb->error < 0) {
            writeFailed = true;
            return writeError();
        }
        return S_OK;
    }

    // The video stream a picture for `stream` goes to, in *out; otherwise why none may take it.
    HRESULT videoStream(size_t stream, Stream** out) {
        if (finished || stream >= streams.size() || !streams[stream].plan.isVideo)
            return NS_E_INVALID_REQUEST;
        if (writeFailed)
            return writeError();
        *out = &streams[stream];
        return S_OK;
    }

    // Encodes the stream's frame, filled with the picture, at the picture time pts.
    HRESULT encodePicture(Stream& s, int64_t pts) {
        s.frame->pts = pts;
        s.lastPts = pts;
        return encode(s, s.frame);
    }

    // The picture's time stamp in the encoder's time base; INT64_MIN when it does not come
    // after the last one.
    static int64_t pictureTime(const Stream& s, int64_t time100ns) {
        const int64_t pts = (time100ns + s.plan.frameDuration100ns / 2) / s.plan.frameDuration100ns;
        return pts <= s.lastPts ? INT64_MIN : pts;
    }

    HRESULT encode(Stream& s, AVFrame* frame) {
        if (s.wmv9) {  // one packet per picture, none held back
            if (!frame)
                return S_OK;
            if (failed(s.wmv9->encode(*frame, frame->pts, pkt)))
                return E_FAIL;
            return mux(s);
        }
        if (s.wma) {  // packets as superframes fill
            if (failed(s.wma->encode(frame, frame ? frame->pts : 0)))
                return E_FAIL;
            while (s.wma->next(pkt))
                if (const HRESULT hr = mux(s); failed(hr))
                    return hr;
            return S_OK;
        }
        if (avcodec_send_frame(s.enc, frame) < 0)
            return E_FAIL;
        return writePackets(s);
    }

    HRESULT encodeAudioFrame(Stream& s) {
        s.frame->pts = s.nextAudioPts;
        s.nextAudioPts += s.enc->frame_size;
        s.filled = 0;
        return encode(s, s.frame);
    }

    // Silence from the fill position to the end of the frame, then encodes it.
    HRESULT padAudioFrame(Stream& s) {
        if (av_frame_make_writable(s.frame) < 0)
            return E_OUTOFMEMORY;
        for (int c = 0; c < s.plan.channels; ++c) {
            auto* plane = reinterpret_cast<float*>(s.frame->data[c]);
            std::fill(plane + s.filled, plane + s.enc->frame_size, 0.0f);
        }
        return encodeAudioFrame(s);
    }

    HRESULT openVideo(Stream& s) {
        const AsfStreamPlan& p = s.plan;
        // Windows Media Video 9 is our own encoder; the context then only describes the stream.
        const bool ownEncoder = p.codec == AV_CODEC_ID_WMV3;
        const AVCodec* codec = ownEncoder ? nullptr : avcodec_find_encoder(p.codec);
        if ((!codec && !ownEncoder) || p.width <= 0 || p.height <= 0 || p.frameDuration100ns <= 0)
            return E_INVALIDARG;
        s.enc = avcodec_alloc_context3(codec);
        if (!s.enc)
            return E_OUTOFMEMORY;
        AVRational tb;
        av_reduce(&tb.num, &tb.den, p.frameDuration100ns, 10'000'000, INT_MAX);
        s.enc->time_base = tb;
        s.enc->framerate = av_inv_q(tb);
        s.enc->width = p.width;
        s.enc->height = p.height;
        s.enc->pix_fmt = AV_PIX_FMT_YUV420P;
        // The card's picture is 4:3: its pixels are not square (16:15 PAL, 8:9 NTSC).
        int aspectX = 1, aspectY = 1;
        AsfPixelAspect(p.width, p.height, &aspectX, &aspectY);
        s.enc->sample_aspect_ratio = {aspectX, aspectY};
        // Constant bit rate: the rate control aims at bit_rate with the buffer the profile
        // gives (its buffer window at that rate), filled at no more than the rate (one bit
        // above, which the encoder takes as a sound limit), and may go to the coarsest
        // quantiser to stay there. No minimum rate: that would need stuffing, which these
        // encoders cannot do.
        const int64_t windowMs = p.bufferWindowMs > 0 ? p.bufferWindowMs : 3000;
        s.enc->bit_rate = p.bitsPerSecond;
        s.enc->rc_max_rate = p.bitsPerSecond + 1;
        s.enc->rc_buffer_size = int(std::min<int64_t>(p.bitsPerSecond * windowMs / 1000, INT_MAX));
        // Start with the buffer holding a second's worth, as a one-second buffer would: the
        // window is headroom for hard pictures, not bits to spend at the start of every file.
        s.enc->rc_initial_buffer_occupancy =
            int(std::min<int64_t>(p.bitsPerSecond * 3 / 4, s.enc->rc_buffer_size));
        s.enc->qmin = 2;
        s.enc->qmax = 31;
        s.enc->max_qdiff = 31;
        s.enc->gop_size = std::max(1, p.gopFrames);
        s.enc->max_b_frames = 0;
        s.enc->thread_count = 1;
        if (oc->oformat->flags & AVFMT_GLOBALHEADER)
            s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (ownEncoder) {
            HRESULT hr = Wmv9Video::open(p, &s.wmv9);
            if (failed(hr) || failed(hr = s.wmv9->describe(s.enc)))
                return hr;
        } else if (avcodec_open2(s.enc, codec, nullptr) < 0) {
            return E_FAIL;
        }

        s.frame = av_frame_alloc();
        if (!s.frame)
            return E_OUTOFMEMORY;
        if (!OpenEncoderFrames(&s.pictures, p.width, p.height))
            return E_OUTOFMEMORY;
        s.inputBytes = av_image_get_buffer_size(p.inputFormat, p.inputWidth, p.inputHeight, 1);
        if (s.inputBytes <= 0)
            return E_INVALIDARG;
        s.sws = sws_getContext(p.inputWidth, p.inputHeight, p.inputFormat, p.width, p.height,
                               AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        return s.sws ? S_OK : E_FAIL;
    }

    HRESULT openAudio(Stream& s) {
        const AsfStreamPlan& p = s.plan;
        // The variable-rate qualities are our own encoder; the context then only describes
        // the stream.
        const bool ownEncoder = p.audioQuality > 0;
        const AVCodec* codec = ownEncoder ? nullptr : avcodec_find_encoder(p.codec);
        if ((!codec && !ownEncoder) || p.sampleRate <= 0 || p.channels < 1 || p.channels > 2)
            return E_INVALIDARG;
        s.enc = avcodec_alloc_context3(codec);
        if (!s.enc)
            return E_OUTOFMEMORY;
        if (ownEncoder) {
            s.enc->time_base = {1, p.sampleRate};
            HRESULT hr = WmaAudio::open(p.sampleRate, p.channels, p.audioQuality, &s.wma);
            if (failed(hr) || failed(hr = s.wma->describe(s.enc)))
                return hr;
        } else {
            s.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
            s.enc->sample_rate = p.sampleRate;
            av_channel_layout_default(&s.enc->ch_layout, p.channels);
            s.enc->bit_rate = p.bitsPerSecond;
            s.enc->time_base = {1, p.sampleRate};
            s.enc->thread_count = 1;
            if (oc->oformat->flags & AVFMT_GLOBALHEADER)
                s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if (avcodec_open2(s.enc, codec, nullptr) < 0 || s.enc->frame_size <= 0)
                return E_FAIL;
        }

        s.frame = av_frame_alloc();
        if (!s.frame)
            return E_OUTOFMEMORY;
        s.frame->format = AV_SAMPLE_FMT_FLTP;
        s.frame->nb_samples = s.enc->frame_size;
        s.frame->sample_rate = p.sampleRate;
        if (av_channel_layout_copy(&s.frame->ch_layout, &s.enc->ch_layout) < 0)
            return E_FAIL;
        if (av_frame_get_buffer(s.frame, 0) < 0)
            return E_OUTOFMEMORY;
        return S_OK;
    }

    HRESULT open(const std::vector<AsfStreamPlan>& plan) {
        if (avformat_alloc_output_context2(&oc, nullptr, "asf", nullptr) < 0 || !oc)
            return E_FAIL;
        fdIo.fd = fd;
        pb = NewFdWriter(&fdIo);  // seekable: the header and index are rewritten at the end
        if (!pb)
            return E_OUTOFMEMORY;
        oc->pb = pb;
        oc->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
        oc->flush_packets = 1;
        // Time stamps go into the file as given (shifted by shift100ns, so none is negative).
        oc->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
        // The muxer needs packets in time order across its streams: they wait (at most this
        // long) for the other stream to catch up.
        oc->max_interleave_delta = 1'000'000;
        pkt = av_packet_alloc();
        if (!pkt)
            return E_OUTOFMEMORY;

        streams.resize(plan.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            Stream& s = streams[i];
            s.plan = plan[i];
            HRESULT hr = s.plan.isVideo ? openVideo(s) : openAudio(s);
            if (failed(hr))
                return hr;
            s.st = avformat_new_stream(oc, nullptr);
            if (!s.st)
                return E_OUTOFMEMORY;
            if (avcodec_parameters_from_context(s.st->codecpar, s.enc) < 0)
                return E_FAIL;
            s.st->time_base = s.enc->time_base;
        }
        // The largest codec delay of the sound streams: the priming frame and the encoder's own
        // start-up padding, rounded up to the muxer's whole milliseconds.
        for (const Stream& s : streams) {
            if (s.plan.isVideo)
                continue;
            const int64_t delay = av_rescale_q_rnd(s.enc->frame_size + s.enc->initial_padding,
                                                   {1, s.plan.sampleRate}, {1, 1000}, AV_ROUND_UP) *
                                  10'000;
            shift100ns = std::max(shift100ns, delay);
        }
        av_dict_set(&oc->metadata, "comment", kAsfStreamRoom, 0);
        if (avformat_write_header(oc, nullptr) < 0 || pb->error < 0)
            return writeError();
        // The muxer leaves the file unidentified and undated: say which file this is and when
        // it was made from the start, so that even a file that is never finished says so.
        identity.fileId = NewAsfFileId();
        identity.creationFileTime =
            AsfFileTime(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
        avio_flush(pb);
        std::string error;
        std::vector<AsfStreamFacts> nominal;
        for (size_t i = 0; i < streams.size(); ++i)
            nominal.push_back({int(i + 1), uint32_t(streams[i].plan.bitsPerSecond),
                               streams[i].plan.isVideo ? streams[i].plan.frameDuration100ns : 0});
        if (pb->error < 0 || !WriteAsfIdentity(fd, identity, &error) ||
            !WriteAsfStreamFacts(fd, nominal, &error))
            return writeError();
        for (Stream& s : streams) {
            if (s.plan.isVideo)
                continue;
            s.nextAudioPts = -s.enc->frame_size;  // priming: one frame of silence before 0
            HRESULT hr = padAudioFrame(s);
            if (failed(hr))
                return hr;
        }
        return S_OK;
    }
};

AsfFile::AsfFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsfFile::~AsfFile() {
    if (impl_ && !impl_->finished)
        finish();
}

int AsfFile::takeWrittenFile() {
    return std::exchange(impl_->written, -1);
}

HRESULT AsfFile::create(const std::string& path, const std::vector<AsfStreamPlan>& plan,
                        std::unique_ptr<AsfFile>* out) {
    if (!out)
        return E_POINTER;
    out->reset();
    if (path.empty() || path.size() >= kMaxPathBytes)
        return NS_E_INVALID_NAME;
    if (plan.empty())
        return E_INVALIDARG;
    static std::once_flag logFilter;
    std::call_once(logFilter, [] { av_log_set_callback(&filterEncoderLog); });
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (impl->fd < 0)
        return HresultFromErrno(errno);
    HRESULT hr = impl->open(plan);
    if (failed(hr)) {
        impl.reset();  // closes the descriptor
        ::unlink(path.c_str());
        return hr;
    }
    out->reset(new AsfFile(std::move(impl)));
    return S_OK;
}

HRESULT AsfFile::writeVideo(size_t stream, const uint8_t* data, uint32_t length,
                            int64_t time100ns) {
    Impl& m = *impl_;
    Stream* video = nullptr;
    if (const HRESULT hr = m.videoStream(stream, &video); failed(hr))
        return hr;
    Stream& s = *video;
    if (!data || length < uint32_t(s.inputBytes))
        return E_INVALIDARG;
    const int64_t pts = m.pictureTime(s, time100ns);
    if (pts == INT64_MIN)
        return E_INVALIDARG;  // the encoder needs rising time stamps

    if (!TakeEncoderFrame(s.pictures, s.frame))  // the encoder may still hold the last one
        return E_OUTOFMEMORY;
    uint8_t* src[4];
    int srcLinesize[4];
    av_image_fill_arrays(src, srcLinesize, data, s.plan.inputFormat, s.plan.inputWidth,
                         s.plan.inputHeight, 1);
    if (s.plan.inputFormat == AV_PIX_FMT_YUYV422 && s.plan.inputWidth == s.plan.width &&
        s.plan.inputHeight == s.plan.height && s.plan.width % 2 == 0) {
        // The capture's own format: libyuv's rows do what the scaler would, at about half of
        // its cost.
        Yuy2ToI420(src[0], srcLinesize[0], s.plan.width, s.plan.height, s.frame->data[0],
                   s.frame->linesize[0], s.frame->data[1], s.frame->linesize[1], s.frame->data[2],
                   s.frame->linesize[2]);
    } else {
        sws_scale(s.sws, src, srcLinesize, 0, s.plan.inputHeight, s.frame->data, s.frame->linesize);
    }
    return m.encodePicture(s, pts);
}

HRESULT AsfFile::writePicture(size_t stream, AVBufferRef* block, const PicturePlanes& planes,
                              int64_t time100ns) {
    Impl& m = *impl_;
    Stream* video = nullptr;
    if (const HRESULT hr = m.videoStream(stream, &video); failed(hr))
        return hr;
    Stream& s = *video;
    if (!block || planes.width != s.plan.width || planes.height != s.plan.height)
        return E_INVALIDARG;
    const int64_t pts = m.pictureTime(s, time100ns);
    if (pts == INT64_MIN)
        return E_INVALIDARG;
    if (!ReferencePicture(block, planes, s.frame))
        return E_OUTOFMEMORY;
    return m.encodePicture(s, pts);
}

HRESULT AsfFile::writeAudio(size_t stream, const uint8_t* data, uint32_t length, int64_t) {
    Impl& m = *impl_;
    if (m.finished || stream >= m.streams.size() || m.streams[stream].plan.isVideo)
        return NS_E_INVALID_REQUEST;
    if (m.writeFailed)
        return m.writeError();
    if (!data && length)
        return E_INVALIDARG;
    Stream& s = m.streams[stream];
    const int channels = s.plan.channels;
    const int frameBytes = 2 * channels;
    auto put = [&](const uint8_t* sampleFrame) -> HRESULT {
        if (s.filled == 0 && av_frame_make_writable(s.frame) < 0)
            return E_OUTOFMEMORY;
        for (int c = 0; c < channels; ++c) {
            int16_t v = int16_t(sampleFrame[2 * c] | sampleFrame[2 * c + 1] << 8);
            reinterpret_cast<float*>(s.frame->data[c])[s.filled] = float(v) / 32768.0f;
        }
        if (++s.filled == s.enc->frame_size)
            return m.encodeAudioFrame(s);
        return S_OK;
    };
    uint32_t at = 0;
    while (s.carryBytes > 0 && at < length) {  // complete the sample frame left last time
        s.carry[s.carryBytes++] = data[at++];
        if (s.carryBytes == frameBytes) {
            s.carryBytes = 0;
            HRESULT hr = put(s.carry);
            if (failed(hr))
                return hr;
        }
    }
    for (; at + frameBytes <= length; at += frameBytes) {
        HRESULT hr = put(data + at);
        if (failed(hr))
            return hr;
    }
    while (at < length)
        s.carry[s.carryBytes++] = data[at++];
    return S_OK;
}

AsfFile::Carried AsfFile::carried(size_t stream) const {
    Carried c;
    if (stream >= impl_->streams.size())
        return c;
    const Stream& s = impl_->streams[stream];
    c.bytes = s.packetBytes;
    c.samples = s.packets;
    if (s.enc && s.firstPts != INT64_MIN)
        c.span100ns = av_rescale_q(s.endPts - s.firstPts, s.enc->time_base, {1, 10'000'000});
    return c;
}

HRESULT AsfFile::flush() {
    Impl& m = *impl_;
    if (m.finished)
        return NS_E_INVALID_REQUEST;
    avio_flush(m.pb);
    return m.writeFailed || m.pb->error < 0 ? m.writeError() : S_OK;
}

HRESULT AsfFile::finish() {
    Impl& m = *impl_;
    if (m.finished)
        return NS_E_INVALID_REQUEST;
    m.finished = true;
    HRESULT hr = S_OK;
    for (Stream& s : m.streams) {
        if (!s.plan.isVideo && !m.writeFailed) {
            // The last partial frame, then one whole frame so the codec's delay carries the
            // last fed samples out.
            if (s.filled > 0)
                hr = m.padAudioFrame(s);
            if (succeeded(hr))
                hr = m.padAudioFrame(s);
        }
        if (succeeded(hr) && !m.writeFailed)
            hr = m.encode(s, nullptr);
    }
    if (!m.writeFailed && av_write_trailer(m.oc) < 0)
        m.writeFailed = true;
    avio_flush(m.pb);
    if (m.pb->error < 0)
        m.writeFailed = true;
    // The final header the muxer wrote: identity again, and a maximum bit rate that covers what
    // the packets really carry.
    // The streams: the bit rate each carried on average.
    std::vector<AsfStreamFacts> facts;
    for (size_t i = 0; i < m.streams.size(); ++i) {
        const Carried c = carried(i);
        const AsfStreamPlan& plan = m.streams[i].plan;
        facts.push_back({int(i + 1),
                         c.span100ns > 0
                             ? uint32_t(std::min<uint64_t>(
                                   c.bytes * 8 * 10'000'000 / uint64_t(c.span100ns), UINT32_MAX))
                             : uint32_t(plan.bitsPerSecond),
                         plan.isVideo ? plan.frameDuration100ns : 0});
    }
    // The duration: to the end of the last picture.
    int64_t end100ns = -1;
    for (const Stream& s : m.streams)
        if (s.plan.isVideo && s.lastPts != INT64_MIN)
            end100ns = std::max(end100ns,
                                (s.lastPts + 1) * s.plan.frameDuration100ns + m.shift100ns);
    std::string error;
    if (!m.writeFailed &&
        (!WriteAsfIdentity(m.fd, m.identity, &error) || !WriteAsfPeakBitrate(m.fd, &error) ||
         !WriteAsfStreamFacts(m.fd, facts, &error) ||
         (end100ns >= 0 && !WriteAsfDuration(m.fd, end100ns, &error))))
        m.writeFailed = true;
    // Reopened read-only through the descriptor itself, never through the path, so that the
    // file's evidence is taken from the bytes written here.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m.fd);
    m.written = ::open(self, O_RDONLY | O_CLOEXEC);
    if (m.written < 0)
        m.written = fcntl(m.fd, F_DUPFD_CLOEXEC, 0);
    if (::close(m.fd) != 0)
        m.writeFailed = true;
    m.fd = -1;
    if (m.writeFailed)
        return m.writeError();
    return hr;
}

}  // namespace lx
