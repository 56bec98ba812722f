// Wmv3Decoder: libavcodec's wmv3 decoder fed our coded frames, with its warnings kept.
#include "tests/wmv9/wmv3_decoder.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace lx::wmv9::test {
namespace {

// Guards gWarnings, which KeepWarnings fills from whichever thread FFmpeg logs on and
// TakeDecoderWarnings empties. The list is shared by the whole process, so a message does not tell
// which decoder it came from.
std::mutex gLogLock;
std::vector<std::string> gWarnings;

void KeepWarnings(void* avcl, int level, const char* format, va_list args) {
    // FFmpeg's levels grow as messages get less severe, so this drops info and debug output and
    // keeps errors.
    if (level > AV_LOG_WARNING)
        return;
    // A longer message is cut to 1023 characters and the terminating zero.
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(gLogLock);
    gWarnings.push_back(std::string(line));
}

}  // namespace

std::vector<std::string> TakeDecoderWarnings() {
    std::lock_guard<std::mutex> lock(gLogLock);
    std::vector<std::string> out;
    out.swap(gWarnings);
    return out;
}

Wmv3Decoder::Wmv3Decoder(int width, int height, const std::array<uint8_t, 4>& sequenceHeader,
                         bool bitExact) {
    // The callback is global to libavutil and is set before the decoder opens, so complaints about
    // the sequence header are kept too.
    av_log_set_callback(KeepWarnings);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_WMV3);
    if (!codec)
        return;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->coded_width = width;
    c->coded_height = height;
    // Frame threading would hand pictures back some packets late, while Decode expects each
    // picture right after its packet.
    c->thread_count = 1;
    if (bitExact)
        c->flags |= AV_CODEC_FLAG_BITEXACT;
    // The context owns this buffer and avcodec_free_context frees it, so it must come from
    // FFmpeg's allocator. The zeroed padding is there because bit readers may read past the end.
    c->extradata =
        static_cast<uint8_t*>(av_mallocz(sequenceHeader.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, sequenceHeader.data(), sequenceHeader.size());
    c->extradata_size = static_cast<int>(sequenceHeader.size());
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return;
    }
    // Set only once opening has succeeded: a null context_ is how Opened and Decode recognise a
    // failed constructor.
    context_ = c;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

Wmv3Decoder::~Wmv3Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

bool Wmv3Decoder::Decode(const std::vector<uint8_t>& data, DecodedPicture* out) {
    if (!context_ || av_new_packet(packet_, static_cast<int>(data.size())) < 0)
        return false;
    std::memcpy(packet_->data, data.data(), data.size());
    packet_->flags = AV_PKT_FLAG_KEY;
    const int sent = avcodec_send_packet(context_, packet_);
    // Released before the result is tested, so that a refused packet does not leak.
    av_packet_unref(packet_);
    if (sent < 0)
        return false;
    if (avcodec_receive_frame(context_, frame_) < 0)
        return false;
    if (frame_->format != AV_PIX_FMT_YUV420P)
        return false;
    out->width = frame_->width;
    out->height = frame_->height;
    for (int p = 0; p < 3; ++p) {
        // Chroma sizes round up: a picture 5 wide has chroma rows of 3 samples.
        const int w = p == 0 ? frame_->width : (frame_->width + 1) / 2;
        const int h = p == 0 ? frame_->height : (frame_->height + 1) / 2;
        out->plane[p].resize(static_cast<size_t>(w) * h);
        // Copied row by row, since linesize may exceed the visible width.
        for (int y = 0; y < h; ++y)
            std::memcpy(&out->plane[p][static_cast<size_t>(y) * w],
                        frame_->data[p] + static_cast<ptrdiff_t>(y) * frame_->linesize[p],
                        static_cast<size_t>(w));
    }
    av_frame_unref(frame_);
    return true;
}

std::string FirstDifference(const DecodedPicture& decoded, const MacroblockPicture& ours, int w,
                            int h) {
    // Sizes must agree first, because the loops below index the decoded planes with our width as
    // their stride.
    if (decoded.width != w || decoded.height != h)
        return "decoded size " + std::to_string(decoded.width) + "x" +
               std::to_string(decoded.height);
    for (int p = 0; p < 3; ++p) {
        const int pw = p == 0 ? w : (w + 1) / 2;
        const int ph = p == 0 ? h : (h + 1) / 2;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                const int d = decoded.plane[p][static_cast<size_t>(y) * pw + x];
                const int o = ours.Row(p, y)[x];
                if (d != o) {
                    std::ostringstream s;
                    // A macroblock covers 16x16 luma but 8x8 chroma samples, so chroma sample 20,9
                    // lies in macroblock 2,1.
                    s << "plane " << p << " at " << x << "," << y << " (macroblock "
                      << x / (p ? 8 : 16) << "," << y / (p ? 8 : 16) << "): decoder " << d
                      << ", ours " << o;
                    return s.str();
                }
            }
    }
    return "";
}

std::string Decoders::Check(const std::vector<uint8_t>& frame, const MacroblockPicture& ours, int w,
                            int h) {
    // The first failure ends the check, so when `fast` fails `exact` has not been fed that frame.
    for (Wmv3Decoder* d : {&fast, &exact}) {
        DecodedPicture decoded;
        if (!d->Decode(frame, &decoded))
            return "no picture";
        const std::string diff = FirstDifference(decoded, ours, w, h);
        if (!diff.empty())
            return (d == &fast ? "fast decoder: " : "bit-exact decoder: ") + diff;
    }
    return "";
}

}  // namespace lx::wmv9::test
