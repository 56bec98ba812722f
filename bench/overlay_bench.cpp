// The date/time stamp's cost per frame on the capture thread, against the frame copy that the
// video callback makes anyway.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "stamp/overlay.h"

using namespace lx;

namespace {

constexpr int kWidth = 720, kHeight = 576;
constexpr uint32_t kTextColor = 0xC2C2C2, kBackColor = 0x111111;
const LocalTime kNow{2007, 3, 5, 14, 7, 9, 0};

std::vector<uint8_t> blackFrame() {
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 2);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = i % 2 == 0 ? 16 : 128;
    return frame;
}

// Stamps PAL frames whose text changes every framesPerText frames.
void stampPalFrames(benchmark::State& state, int framesPerText) {
    OverlayState s;
    if (!PrepareOverlayState(s, "Tahoma", 15, kNow)) {
        state.SkipWithError("no font");
        return;
    }
    std::vector<uint8_t> frame = blackFrame();
    LocalTime t = kNow;
    int n = 0;
    for (auto _ : state) {
        t.second = n++ / framesPerText % 60;
        DrawDateTimeInto(s, frame.data(), uint32_t(frame.size()), kWidth, kHeight, 3, 128,
                         kTextColor, kBackColor, t);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["boxW"] = s.width;
    state.counters["boxH"] = s.height;
}

// Every frame a new text: the stamp's worst case.
void BM_DrawDateTimePal(benchmark::State& state) {
    stampPalFrames(state, 1);
}
BENCHMARK(BM_DrawDateTimePal);

// As when recording: the text changes once a second, every 25th frame at PAL.
void BM_DrawDateTimePalAt25fps(benchmark::State& state) {
    stampPalFrames(state, 25);
}
BENCHMARK(BM_DrawDateTimePalAt25fps);

void BM_RenderBox(benchmark::State& state) {
    OverlayState s;
    if (!PrepareOverlayState(s, "Tahoma", 15, kNow)) {
        state.SkipWithError("no font");
        return;
    }
    char text[kStampTextCapacity];
    const size_t length = FormatStampTextInto(kNow, text);
    for (auto _ : state) {
        s.renderer.render(std::string_view(text, length), s.width, s.height, kTextColor, kBackColor,
                          s.rgb.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RenderBox);

void BM_RgbToYuy2Box(benchmark::State& state) {
    // A real stamp raster: runs of box colour broken by anti-aliased text.
    OverlayState s;
    if (!PrepareOverlayState(s, "Tahoma", 15, kNow)) {
        state.SkipWithError("no font");
        return;
    }
    s.renderer.render(FormatStampText(kNow), s.width, s.height, kTextColor, kBackColor,
                      s.rgb.data());
    for (auto _ : state) {
        RgbToYuy2(s.height, s.yuv.data(), s.rgb.data(), s.width);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RgbToYuy2Box);

void BM_BlendYuy2Box(benchmark::State& state) {
    const int w = 186, h = 15;
    std::vector<uint8_t> yuv(size_t(w) * h * 2, 30);
    std::vector<uint8_t> frame = blackFrame();
    for (auto _ : state) {
        for (int i = 0; i < h; ++i)
            BlendYuy2Row(w, 128, yuv.data() + size_t(i) * w * 2,
                         frame.data() + size_t(555 + i) * kWidth * 2 + 518 * 2);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BlendYuy2Box);

void BM_FrameCopyPal(benchmark::State& state) {
    std::vector<uint8_t> src = blackFrame(), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_FrameCopyPal);

}  // namespace

BENCHMARK_MAIN();
