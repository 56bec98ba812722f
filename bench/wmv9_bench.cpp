// Our Windows Media Video 9 encoder on the test signal.
//
//   bench_wmv9                       encode time per PAL picture (Google Benchmark)
//   bench_wmv9 --psnr [KBPS] [FRAMES] a recording's worth of test-signal frames at KBPS (1024)
//                                    coded at that rate, decoded by libavcodec's wmv3, and the
//                                    PSNR of every decoded frame against its source
//   bench_wmv9 --psnr-file FILE      the same for a recording of the test signal made with
//                                    --transparency 100 (no visible stamp): frame i of the file
//                                    against test-signal frame i
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/wmv9/test_pictures.h"
#include "tests/wmv9/wmv3_decoder.h"
#include "wmv9/encoder.h"
#include "wmv9/intra_picture.h"
#include "wmv9/predicted_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using namespace lx::wmv9;
using namespace lx::wmv9::test;

// Both sides are multiples of 16, so a PAL picture is exactly 45 x 36 = 1620 macroblocks.
constexpr int kWidth = 720;
constexpr int kHeight = 576;

// The argument is the fixed quantiser. One encoder and one picture are set up before the timed
// loop, so neither opening the encoder nor drawing the picture counts; every iteration feeds the
// same picture to the same encoder.
void BM_Wmv9IntraPal(benchmark::State& state) {
    EncoderSettings s;
    s.width = kWidth;
    s.height = kHeight;
    s.fixedQuantiser = int(state.range(0));
    Encoder encoder;
    encoder.Open(s);
    const OwnedPicture picture = TestSignalPicture(kWidth, kHeight, 7);
    int64_t bytes = 0;
    for (auto _ : state) {
        CodedFrame f = encoder.Encode(picture.View());
        bytes += int64_t(f.data.size());
        benchmark::DoNotOptimize(f.data.data());
    }
    // An average over all iterations, so the size can be read beside the time for each quantiser.
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_Wmv9IntraPal)->Arg(4)->Arg(12)->Arg(31)->Unit(benchmark::kMillisecond);

// One P picture of PAL at a fixed quantiser: a noisy pan (every macroblock moves and carries
// noise) or the test signal (mostly still). Per macroblock: time, positions searched, and the
// share settled by a candidate alone (still areas skipped without a search among them).
void BM_Wmv9PredictedPal(benchmark::State& state) {
    // The second argument picks the material and the first is the quantiser, used for the
    // reference picture and the predicted one alike.
    const bool pan = state.range(1) != 0;
    const int mbw = kWidth / 16, mbh = kHeight / 16;
    MacroblockPicture reference, source, reconstruction;
    reference.Allocate(mbw, mbh);
    source.Allocate(mbw, mbh);
    const OwnedPicture a =
        pan ? PanPicture(kWidth, kHeight, 10, 6) : TestSignalPicture(kWidth, kHeight, 21);
    const OwnedPicture b =
        pan ? PanPicture(kWidth, kHeight, 11, 6) : TestSignalPicture(kWidth, kHeight, 22);
    // source is used twice, so the order matters: picture a is padded into it and intra coded into
    // reference, and only then does picture b overwrite it. Prediction therefore works from a
    // coded picture, as in a real stream, and not from a clean one.
    PadToMacroblocks(a.View(), kWidth, kHeight, source);
    IntraPictureParams intra;
    intra.quantiser = int(state.range(0));
    EncodeIntraPicture(source, intra, reference);
    PadToMacroblocks(b.View(), kWidth, kHeight, source);
    PredictedPictureParams params;
    params.quantiser = int(state.range(0));
    // Kept outside the loop with info and reconstruction, so each iteration reuses the same
    // objects.
    PredictedPictureWork work;
    PredictedPictureInfo info;
    int64_t points = 0, early = 0, searched = 0, bytes = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> coded =
            EncodePredictedPicture(source, reference, params, reconstruction, &info, work);
        // The sums take info.search as the counts of the picture just coded; the averages below
        // divide them by the number of iterations.
        points += info.search.points;
        early += info.search.stoppedEarly;
        searched += info.search.macroblocks;
        bytes += int64_t(coded.size());
    }
    const double pictures = double(state.iterations());
    // The rate is macroblocks per second of processor time, and inverting it gives the time per
    // macroblock. A picture that takes 16.2 ms comes to 16.2 ms / 1620 = 10 us.
    state.counters["us/macroblock"] = benchmark::Counter(
        pictures * mbw * mbh, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    state.counters["searched/mb"] = double(searched) / (pictures * mbw * mbh);
    // When no macroblock was searched there is nothing to divide by, and both shares are reported
    // as 0.
    state.counters["points/searched"] = searched ? double(points) / double(searched) : 0;
    state.counters["early/searched"] = searched ? double(early) / double(searched) : 0;
    state.counters["bytes"] = double(bytes) / pictures;
}
// The pan runs at quantisers 8 and 16, the test signal at 8 only.
BENCHMARK(BM_Wmv9PredictedPal)
    ->Args({8, 1})
    ->Args({16, 1})
    ->Args({8, 0})
    ->ArgNames({"q", "pan"})
    ->Unit(benchmark::kMillisecond);

// Both planes are read as tightly packed rows of the source's width, so the decoded plane must
// have the same size and no padding. Identical planes would divide by zero and get 99 dB instead.
// If every sample is off by 1, the mean squared error is 1 and the result 10 * log10(65025) =
// 48.13 dB.
double PlanePsnr(const OwnedPicture& src, const DecodedPicture& dec, int p) {
    const int w = src.PlaneWidth(p), h = src.PlaneHeight(p);
    double sum = 0;
    for (int i = 0; i < w * h; ++i) {
        const double d = double(src.plane[p][size_t(i)]) - dec.plane[p][size_t(i)];
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * w * h / sum);
}

// Prints one CSV row per frame on stdout, then a summary line starting with #. A single encoder
// and decoder run through the whole sequence, and the first frame that does not decode ends the
// report with 1.
int PsnrReport(int kbps, int frames) {
    EncoderSettings s;
    s.width = kWidth;
    s.height = kHeight;
    // A kilobit is 1024 bits here and in the summary, so the asked and the coded rate compare
    // directly.
    s.bitsPerSecond = int64_t(kbps) * 1024;
    Encoder encoder;
    std::string error;
    if (!encoder.Open(s, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The decoder's header is built from the encoder's own settings, so s must be complete by now.
    Wmv3Decoder decoder(kWidth, kHeight, SequenceHeader(s));
    std::vector<double> psnrY, psnrAll;
    int64_t bytes = 0;
    double encodeSec = 0;
    std::printf("frame,quantiser,bytes,psnr_y,psnr_u,psnr_v\n");
    for (int i = 0; i < frames; ++i) {
        const OwnedPicture source = TestSignalPicture(kWidth, kHeight, uint64_t(i));
        // The clock covers Encode alone; drawing the source, decoding and scoring stay outside.
        const auto t0 = std::chrono::steady_clock::now();
        const CodedFrame f = encoder.Encode(source.View());
        encodeSec += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        DecodedPicture d;
        if (!decoder.Decode(f.data, &d)) {
            std::fprintf(stderr, "frame %d does not decode\n", i);
            return 1;
        }
        const double y = PlanePsnr(source, d, 0), u = PlanePsnr(source, d, 1),
                     v = PlanePsnr(source, d, 2);
        std::printf("%d,%d,%zu,%.2f,%.2f,%.2f\n", i, f.quantiser, f.data.size(), y, u, v);
        psnrY.push_back(y);
        bytes += int64_t(f.data.size());
    }
    // Sorting a copy gives minimum, median and maximum. With an even count the median is the upper
    // of the middle two: index 375 of 750.
    std::vector<double> sorted = psnrY;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    for (double x : psnrY)
        mean += x;
    mean /= double(psnrY.size());
    // The coded rate assumes 25 frames a second: 750 frames last 30 s, so 3,932,160 bytes are 1024
    // kbps.
    std::printf(
        "# %d frames at %d kbps: %.0f kbps coded; luma PSNR min %.2f, median %.2f, mean %.2f, "
        "max %.2f dB; encode %.2f ms a frame on one core; decoder warnings %zu\n",
        frames, kbps, double(bytes) * 8 / 1024 / (frames / 25.0), sorted.front(),
        sorted[sorted.size() / 2], mean, sorted.back(), encodeSec * 1000 / frames,
        TakeDecoderWarnings().size());
    return 0;
}

// Luma PSNR of every frame of a recorded file against the test signal.
int FilePsnrReport(const char* path) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path, nullptr, nullptr) < 0 ||
        avformat_find_stream_info(fc, nullptr) < 0) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    const int vs = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0)
        return 1;
    const AVCodec* codec = avcodec_find_decoder(fc->streams[vs]->codecpar->codec_id);
    AVCodecContext* dc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dc, fc->streams[vs]->codecpar);
    dc->thread_count = 1;
    if (avcodec_open2(dc, codec, nullptr) < 0)
        return 1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<double> psnr;
    std::printf("frame,psnr_y,psnr_u,psnr_v\n");
    // Takes every picture the decoder has ready. The count of scores so far is the number of the
    // next test-signal picture, so the pairing holds only if the file has each picture once, in
    // order, from 0.
    auto take = [&]() {
        while (avcodec_receive_frame(dc, frame) == 0) {
            const int i = int(psnr.size());
            const OwnedPicture source = TestSignalPicture(frame->width, frame->height, uint64_t(i));
            DecodedPicture d;
            d.width = frame->width;
            d.height = frame->height;
            for (int p = 0; p < 3; ++p) {
                const int w = source.PlaneWidth(p), h = source.PlaneHeight(p);
                d.plane[p].resize(size_t(w) * h);
                // Decoder rows may be padded to linesize, while PlanePsnr wants packed ones, so
                // each row is copied by its visible width.
                for (int y = 0; y < h; ++y)
                    std::memcpy(&d.plane[p][size_t(y) * w], frame->data[p] + y * frame->linesize[p],
                                size_t(w));
            }
            const double y = PlanePsnr(source, d, 0);
            std::printf("%d,%.2f,%.2f,%.2f\n", i, y, PlanePsnr(source, d, 1),
                        PlanePsnr(source, d, 2));
            psnr.push_back(y);
        }
    };
    while (av_read_frame(fc, pkt) >= 0) {
        // Packets of other streams, and those the decoder refuses, are passed over; each one read
        // must still be unreferenced.
        if (pkt->stream_index == vs && avcodec_send_packet(dc, pkt) >= 0)
            take();
        av_packet_unref(pkt);
    }
    // A null packet tells the decoder that the input has ended, and the second take() collects the
    // pictures it was still holding.
    avcodec_send_packet(dc, nullptr);
    take();
    std::vector<double> sorted = psnr;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    for (double x : psnr)
        mean += x;
    if (!psnr.empty())
        std::printf(
            "# %zu frames of %s (%s): luma PSNR min %.2f, median %.2f, mean %.2f, max "
            "%.2f dB\n",
            psnr.size(), path, codec->name, sorted.front(), sorted[sorted.size() / 2],
            mean / double(psnr.size()), sorted.back());
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dc);
    avformat_close_input(&fc);
    // A file that gave no picture at all counts as a failure.
    return psnr.empty() ? 1 : 0;
}

}  // namespace

// The two report modes return before Google Benchmark sees the arguments. By default --psnr codes
// 750 frames at 1024 kbps, 30 s of PAL.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--psnr") == 0)
        return PsnrReport(argc >= 3 ? std::atoi(argv[2]) : 1024,
                          argc >= 4 ? std::atoi(argv[3]) : 750);
    if (argc >= 3 && std::strcmp(argv[1], "--psnr-file") == 0)
        return FilePsnrReport(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
