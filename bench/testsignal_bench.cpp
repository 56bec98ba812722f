// The test signal's per-frame work: one PAL YUY2 picture (whole, and the part the idle window's
// live picture shows) and one frame time of CD sound. All must stay far below a frame time
// (40 ms) so the generator keeps pace at k times real time.
#include <benchmark/benchmark.h>

#include <vector>

#include "capture/testsignal/testsignal.h"
#include "capture/testsignal/testsignal_pattern.h"

namespace {

void BM_RenderPalYuy2Frame(benchmark::State& state) {
    lx::FormatBlock f = lx::testSignalFormat(lx::kFourccYUY2, 720, 576);
    lx::PicturePlan plan;
    lx::preparePicture(&plan, f, lx::kTestSignalInputPattern);
    std::vector<uint8_t> out(lx::testSignalFrameBytes(f));
    uint64_t frame = 1;
    for (auto _ : state) {
        lx::renderPicture(plan, frame++, 40000, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_RenderPalYuy2Frame)->Unit(benchmark::kMicrosecond);

// What the idle window's live picture asks for: the main window's view shows the top-left
// 312 x 237 of the PAL picture, and only that part is made.
void BM_RenderLivePicturePart(benchmark::State& state) {
    lx::FormatBlock f = lx::testSignalFormat(lx::kFourccYUY2, 720, 576);
    lx::PicturePlan plan;
    lx::preparePicture(&plan, f, lx::kTestSignalInputPattern);
    std::vector<uint8_t> out(size_t(312) * 2 * 237);
    uint64_t frame = 1;
    for (auto _ : state) {
        lx::renderPicture(plan, frame++, 40000, out.data(), 237, 312);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_RenderLivePicturePart)->Unit(benchmark::kMicrosecond);

void BM_RenderAudioBuffer(benchmark::State& state) {
    lx::SoundPlan plan;
    lx::prepareSound(&plan, 44100, 2, 40000);
    std::vector<int16_t> out(1764 * 2);
    uint64_t first = 0;
    for (auto _ : state) {
        lx::renderSound(plan, first, 1764, out.data());
        first += 1764;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RenderAudioBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
