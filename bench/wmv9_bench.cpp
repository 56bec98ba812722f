// Our Windows Media Video 9 encoder on the test signal.
//
//   bench_wmv9                       encode time per PAL picture (Google Benchmark)
//   bench_wmv9 --psnr [KBPS] [FRAMES] a recording's worth of test-signal frames at KBPS (1024)
//                                    coded at that rate, decoded by libavcodec's wmv3, and the
//                                    PSNR of every decoded frame against its source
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

namespace {

using namespace lx::wmv9;
using namespace lx::wmv9::test;

constexpr int kWidth = 720;
constexpr int kHeight = 576;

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
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_Wmv9IntraPal)->Arg(4)->Arg(12)->Arg(31)->Unit(benchmark::kMillisecond);

double PlanePsnr(const OwnedPicture& src, const DecodedPicture& dec, int p) {
    const int w = src.PlaneWidth(p), h = src.PlaneHeight(p);
    double sum = 0;
    for (int i = 0; i < w * h; ++i) {
        const double d = double(src.plane[p][size_t(i)]) - dec.plane[p][size_t(i)];
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * w * h / sum);
}

int PsnrReport(int kbps, int frames) {
    EncoderSettings s;
    s.width = kWidth;
    s.height = kHeight;
    s.bitsPerSecond = int64_t(kbps) * 1024;
    Encoder encoder;
    std::string error;
    if (!encoder.Open(s, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Wmv3Decoder decoder(kWidth, kHeight, SequenceHeader(s));
    std::vector<double> psnrY, psnrAll;
    int64_t bytes = 0;
    double encodeSec = 0;
    std::printf("frame,quantiser,bytes,psnr_y,psnr_u,psnr_v\n");
    for (int i = 0; i < frames; ++i) {
        const OwnedPicture source = TestSignalPicture(kWidth, kHeight, uint64_t(i));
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
    std::vector<double> sorted = psnrY;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    for (double x : psnrY)
        mean += x;
    mean /= double(psnrY.size());
    std::printf(
        "# %d frames at %d kbps: %.0f kbps coded; luma PSNR min %.2f, median %.2f, mean %.2f, "
        "max %.2f dB; encode %.2f ms a frame on one core; decoder warnings %zu\n",
        frames, kbps, double(bytes) * 8 / 1024 / (frames / 25.0), sorted.front(),
        sorted[sorted.size() / 2], mean, sorted.back(), encodeSec * 1000 / frames,
        TakeDecoderWarnings().size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--psnr") == 0)
        return PsnrReport(argc >= 3 ? std::atoi(argv[2]) : 1024,
                          argc >= 4 ? std::atoi(argv[3]) : 750);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
