// Our Windows Media Video 9 beside FFmpeg's Windows Media Video 8 (wmv2) on the same frames.
//
//   bench_wmv9_compare KBPS SOURCE [FRAMES] [--ours-only]
//     SOURCE: "test-signal" (PAL test signal pictures), or a raw 720x576 yuv420p file such as
//     ffmpeg -f lavfi -i testsrc2=size=720x576:rate=25,noise=alls=8:allf=t -t 10
//            -pix_fmt yuv420p -f rawvideo noisy.yuv
//   Both encoders get KBPS x 1000 bit/s, 25 frames a second, a key frame every 250 frames, one
//   thread. Prints for each: PSNR and SSIM of the decoded luma over the upper three quarters
//   (away from the stamp), the smallest and largest second in bytes against the rate, and the
//   encode time per frame: the thread's processor time, and the wall clock's. --ours-only codes
//   with ours alone and neither decodes nor scores: a run for a profiler.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/wmv9/test_pictures.h"
#include "tests/wmv9/wmv3_decoder.h"
#include "wmv9/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace lx::wmv9;
using namespace lx::wmv9::test;

constexpr int kWidth = 720;
constexpr int kHeight = 576;
// Serves as the encoders' time base and as the length of the one-second windows in Seconds(). With
// it, kGop is 10 s.
constexpr int kFps = 25;
constexpr int kGop = 250;

using Clock = std::chrono::steady_clock;

// The processor time this thread has used: what an encoder costs, however busy the machine is
// (the wall clock also counts the time other work held the core).
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// psnr, ssim and quantiser are sums over the frames until Print divides them by frames; encodeMs
// and encodeCpuMs are already per frame. The three second figures are in bytes, and minSecond
// starts so high that the first whole second replaces it.
struct Result {
    double psnr = 0, ssim = 0, encodeMs = 0, encodeCpuMs = 0;
    double minSecond = 1e18, maxSecond = 0, meanSecond = 0;
    int frames = 0;
    int keyFrames = 0;
    double quantiser = 0;  // mean, ours only
    uint64_t streamHash = 1469598103934665603ull;  // FNV-1a of every coded byte, ours only
};

// Luma of the upper three quarters only.
void Score(const uint8_t* a, const uint8_t* b, int stride, double* psnr, double* ssim) {
    // 576 * 3 / 4 = 432 rows. stride applies to a only; b must be packed at kWidth.
    const int rows = kHeight * 3 / 4;
    double se = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double d = double(a[y * stride + x]) - b[y * kWidth + x];
            se += d * d;
        }
    const double mse = se / (double(rows) * kWidth);
    *psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
    // SSIM over 8x8 windows on a 4-sample grid.
    const double c1 = 6.5025, c2 = 58.5225;
    double sum = 0;
    int n = 0;
    // Only windows that fit entirely are taken: 107 rows of 179, so 19153 windows, each
    // overlapping its neighbours by half.
    for (int y = 0; y + 8 <= rows; y += 4)
        for (int x = 0; x + 8 <= kWidth; x += 4) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    const double va = a[(y + j) * stride + x + i], vb = b[(y + j) * kWidth + x + i];
                    sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb;
                }
            // Mean and variance come from the running sums over 64 samples, the variance as the
            // mean square less the squared mean. Half a window at 100 and half at 110 gives 11050
            // - 105 * 105 = 25. These va and vb are variances, not the samples of the inner loop.
            const double ma = sa / 64, mb = sb / 64;
            const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cov = sab / 64 - ma * mb;
            // c1 and c2 keep the divisor above zero in black or flat windows. Identical windows
            // score exactly 1.
            sum +=
                (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++n;
        }
    *ssim = sum / n;
}

// Adds up the coded bytes of whole, non-overlapping seconds. A partial last second is left out,
// since it would pass for a very small one: 60 frames give two seconds and the last 10 frames are
// ignored.
void Seconds(const std::vector<size_t>& bytes, Result* r) {
    double total = 0;
    int seconds = 0;
    for (size_t s = 0; s + kFps <= bytes.size(); s += kFps) {
        double b = 0;
        for (size_t i = s; i < s + kFps; ++i)
            b += double(bytes[i]);
        r->minSecond = std::min(r->minSecond, b);
        r->maxSecond = std::max(r->maxSecond, b);
        total += b;
        ++seconds;
    }
    r->meanSecond = seconds ? total / seconds : 0;
}

// Codes all frames with our encoder. With score false the pictures are neither decoded nor
// compared, so psnr and ssim stay 0 while times, sizes, key frames and hash are still gathered.
Result Ours(const std::vector<OwnedPicture>& frames, int kbps, bool score) {
    EncoderSettings s;
    s.width = kWidth;
    s.height = kHeight;
    // Widened before the multiplication, so a large rate does not overflow int.
    s.bitsPerSecond = int64_t{kbps} * 1000;
    s.keyFrameDistance = kGop;
    Encoder encoder;
    encoder.Open(s);
    Wmv3Decoder decoder(kWidth, kHeight, SequenceHeader(s));
    Result r;
    std::vector<size_t> bytes;
    double encodeSeconds = 0, encodeCpuSeconds = 0;
    for (const OwnedPicture& f : frames) {
        // Both clocks are read just before and just after Encode, so hashing, decoding and scoring
        // add nothing to either figure.
        const auto t0 = Clock::now();
        const double c0 = ThreadSeconds();
        const CodedFrame c = encoder.Encode(f.View());
        encodeSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        encodeCpuSeconds += ThreadSeconds() - c0;
        bytes.push_back(c.data.size());
        // Hashing comes before the score test, so a run with --ours-only covers the same bytes as
        // a full one. Each step depends on the one before, so the order of the bytes matters too.
        for (const uint8_t b : c.data)
            r.streamHash = (r.streamHash ^ b) * 1099511628211ull;
        r.keyFrames += c.keyFrame ? 1 : 0;
        r.quantiser += c.quantiser;
        if (!score) {
            ++r.frames;
            continue;
        }
        DecodedPicture d;
        if (!decoder.Decode(c.data, &d))
            std::fprintf(stderr, "wmv3 refused frame %d\n", r.frames);
        double p, q;
        Score(f.plane[0].data(), d.plane[0].data(), kWidth, &p, &q);
        r.psnr += p, r.ssim += q, ++r.frames;
    }
    r.encodeMs = encodeSeconds * 1000 / r.frames;
    r.encodeCpuMs = encodeCpuSeconds * 1000 / r.frames;
    Seconds(bytes, &r);
    return r;
}

// The same measurement for FFmpeg's encoder, with each packet decoded at once by FFmpeg's own
// decoder.
Result Wmv2(const std::vector<OwnedPicture>& frames, int kbps) {
    Result r;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMV2);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->width = kWidth;
    enc->height = kHeight;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = {1, kFps};
    enc->bit_rate = int64_t{kbps} * 1000;
    // The buffer holds three seconds of bits: at 1024 kbps, 3 * 1,024,000 = 3,072,000. With the
    // peak rate set to the mean rate, it bounds how far single frames may stray.
    enc->rc_buffer_size = int(enc->bit_rate * 3);
    enc->rc_max_rate = enc->bit_rate;
    enc->gop_size = kGop;
    // ThreadSeconds() sees the calling thread only, so work on other threads would be missing from
    // the processor time.
    enc->thread_count = 1;
    if (avcodec_open2(enc, codec, nullptr) < 0) {
        std::fprintf(stderr, "wmv2 would not open\n");
        return r;
    }
    const AVCodec* dcodec = avcodec_find_decoder(AV_CODEC_ID_WMV2);
    AVCodecContext* dec = avcodec_alloc_context3(dcodec);
    dec->width = kWidth;
    dec->height = kHeight;
    dec->thread_count = 1;
    // There is no container to carry the encoder's extradata, so it is copied by hand, after
    // avcodec_open2 has filled it. It must come from FFmpeg's allocator because
    // avcodec_free_context frees it, and the 64 zeroed bytes are the padding that decoders may
    // read past the end.
    dec->extradata = static_cast<uint8_t*>(av_mallocz(enc->extradata_size + 64));
    std::memcpy(dec->extradata, enc->extradata, size_t(enc->extradata_size));
    dec->extradata_size = enc->extradata_size;
    avcodec_open2(dec, dcodec, nullptr);
    AVFrame* in = av_frame_alloc();
    in->format = AV_PIX_FMT_YUV420P;
    in->width = kWidth;
    in->height = kHeight;
    av_frame_get_buffer(in, 0);
    AVFrame* out = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    std::vector<size_t> bytes;
    double encodeSeconds = 0, encodeCpuSeconds = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // The encoder may still hold a reference to the last picture's buffer. This gives the
        // frame a buffer of its own in that case, so writing the next picture cannot alter the
        // earlier one.
        av_frame_make_writable(in);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < frames[i].PlaneHeight(p); ++y)
                std::memcpy(in->data[p] + y * in->linesize[p],
                            &frames[i].plane[p][size_t(y) * frames[i].PlaneWidth(p)],
                            size_t(frames[i].PlaneWidth(p)));
        // The time base is 1/25 s, so the frame's index is its time.
        in->pts = int64_t(i);
        const auto t0 = Clock::now();
        const double c0 = ThreadSeconds();
        // Sending and receiving are timed together, since the coding may happen in either call.
        avcodec_send_frame(enc, in);
        const int got = avcodec_receive_packet(enc, pkt);
        encodeSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        encodeCpuSeconds += ThreadSeconds() - c0;
        // No packet came out for this frame; its time has still been counted.
        if (got < 0)
            continue;
        bytes.push_back(size_t(pkt->size));
        r.keyFrames += (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
        // The decoded picture is scored against the frame just sent, which relies on encoder and
        // decoder both answering without delay. Its luma is first packed to kWidth, as Score
        // expects.
        if (avcodec_receive_frame(dec, out) == 0) {
            std::vector<uint8_t> luma(size_t(kWidth) * kHeight);
            for (int y = 0; y < kHeight; ++y)
                std::memcpy(&luma[size_t(y) * kWidth], out->data[0] + y * out->linesize[0], kWidth);
            double p, q;
            Score(frames[i].plane[0].data(), luma.data(), kWidth, &p, &q);
            r.psnr += p, r.ssim += q, ++r.frames;
        }
    }
    // The time covers every frame sent, so it is divided by all of them and not by r.frames, which
    // counts only scored pictures.
    r.encodeMs = encodeSeconds * 1000 / double(frames.size());
    r.encodeCpuMs = encodeCpuSeconds * 1000 / double(frames.size());
    Seconds(bytes, &r);
    av_packet_free(&pkt);
    av_frame_free(&in);
    av_frame_free(&out);
    avcodec_free_context(&enc);
    avcodec_free_context(&dec);
    return r;
}

// rate is in bytes per second, like the second figures: 1024 kbps is 128,000 bytes, so a second of
// 140,800 bytes prints as 110.0%.
void Print(const char* name, const Result& r, int kbps) {
    const double rate = kbps * 1000.0 / 8;
    std::printf(
        "%-5s %5d kbps: PSNR %.2f dB, SSIM %.4f, seconds %.1f%% .. %.1f%% (mean %.1f%%) of "
        "the rate, %.2f ms CPU a frame (%.2f ms wall) (%d frames, %d key, mean quantiser %.1f)\n",
        name, kbps, r.psnr / r.frames, r.ssim / r.frames, 100 * r.minSecond / rate,
        100 * r.maxSecond / rate, 100 * r.meanSecond / rate, r.encodeCpuMs, r.encodeMs, r.frames,
        r.keyFrames,
        r.quantiser / r.frames);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: bench_wmv9_compare KBPS test-signal|FILE.yuv [FRAMES] [--ours-only]\n";
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc < 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    // The switch is recognised only as the last argument. Dropping it from argc keeps it from
    // being read as FRAMES below.
    const bool oursOnly = std::string(argv[argc - 1]) == "--ours-only";
    if (oursOnly)
        --argc;
    const int kbps = std::atoi(argv[1]);
    const std::string source = argv[2];
    const int count = argc > 3 ? std::atoi(argv[3]) : 250;
    // All pictures are held in memory before any coding, so both encoders get the same input and
    // no file reading falls between them. One picture takes 622,080 bytes, so the default 250 need
    // about 156 MB.
    std::vector<OwnedPicture> frames;
    if (source == "test-signal") {
        for (int i = 0; i < count; ++i)
            frames.push_back(TestSignalPicture(kWidth, kHeight, uint64_t(i)));
    } else {
        FILE* f = std::fopen(source.c_str(), "rb");
        if (!f) {
            std::perror(source.c_str());
            return 1;
        }
        // Reading stops at the first picture that is not complete, so a short file gives fewer
        // than count frames and a cut-off last picture is dropped.
        for (int i = 0; i < count; ++i) {
            OwnedPicture p(kWidth, kHeight);
            bool ok = true;
            for (int k = 0; k < 3; ++k)
                ok = ok &&
                     std::fread(p.plane[k].data(), 1, p.plane[k].size(), f) == p.plane[k].size();
            if (!ok)
                break;
            frames.push_back(std::move(p));
        }
        std::fclose(f);
    }
    const Result ours = Ours(frames, kbps, !oursOnly);
    Print("wmv9", ours, kbps);
    // Changes meant to leave the stream as it is show here.
    std::printf("wmv9 stream hash %016llx\n", static_cast<unsigned long long>(ours.streamHash));
    if (!oursOnly)
        Print("wmv2", Wmv2(frames, kbps), kbps);
    return 0;
}
