// The capture callbacks' work per sample on the capture thread, end to end: for a PAL frame the
// local time, the date/time stamp, a new sample buffer with its block, the frame copy and the
// release that the writer would do later; for one frame time of sound the buffer and the copy.
// The parts alone are in bench_overlay (stamp) and bench_writer (writer).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "stamp/overlay.h"
#include "wmoutput/sample_buffer.h"

using namespace lx;

namespace {

constexpr int kWidth = 720, kHeight = 576;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;
constexpr uint32_t kAudioBytes = 7056;  // 40 ms of 44.1 kHz 16-bit stereo
constexpr uint32_t kTextColor = 0xC2C2C2, kBackColor = 0x111111;
constexpr uint8_t kWeight = 128;  // 50 % transparency
constexpr int kCornerLowerRight = 3;

std::vector<uint8_t> greyFrame() {
    std::vector<uint8_t> frame(kFrameBytes);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = i % 2 == 0 ? uint8_t(16 + i / 1440 % 200) : 128;
    return frame;
}

// One queued copy: buffer, block, copy, length; then the last reference goes, as the writer
// drops it after writing.
bool queueCopy(const uint8_t* data, uint32_t bytes) {
    COAINSSBuffer* buffer = nullptr;
    if (failed(CreateSampleBuffer(&buffer)))
        return false;
    buffer->AddRef();
    AllocateBlock(buffer, bytes);
    uint8_t* block = nullptr;
    buffer->GetBuffer(&block);
    if (block) {
        std::memcpy(block, data, bytes);
        buffer->SetLength(bytes);
    }
    benchmark::DoNotOptimize(block);
    buffer->Release();
    return block != nullptr;
}

void BM_VideoCallbackPal(benchmark::State& state) {
    Clock clock;
    OverlayState overlay;
    if (!PrepareOverlayState(overlay, "Tahoma", 15, clock.localTime())) {
        state.SkipWithError("no font");
        return;
    }
    std::vector<uint8_t> frame = greyFrame();
    for (auto _ : state) {
        DrawDateTimeInto(overlay, frame.data(), kFrameBytes, kWidth, kHeight, kCornerLowerRight,
                         kWeight, kTextColor, kBackColor, clock.localTime());
        if (!queueCopy(frame.data(), kFrameBytes)) {
            state.SkipWithError("no storage");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
    ReleaseOverlayState(overlay);
}
BENCHMARK(BM_VideoCallbackPal);

// The same frame path without the stamp: what the stamp adds is the difference.
void BM_VideoCallbackPalNoStamp(benchmark::State& state) {
    std::vector<uint8_t> frame = greyFrame();
    for (auto _ : state) {
        if (!queueCopy(frame.data(), kFrameBytes)) {
            state.SkipWithError("no storage");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_VideoCallbackPalNoStamp);

// The stamp with the local-time look-up it needs on every frame.
void BM_StampWithLocalTime(benchmark::State& state) {
    Clock clock;
    OverlayState overlay;
    if (!PrepareOverlayState(overlay, "Tahoma", 15, clock.localTime())) {
        state.SkipWithError("no font");
        return;
    }
    std::vector<uint8_t> frame = greyFrame();
    for (auto _ : state) {
        DrawDateTimeInto(overlay, frame.data(), kFrameBytes, kWidth, kHeight, kCornerLowerRight,
                         kWeight, kTextColor, kBackColor, clock.localTime());
        benchmark::ClobberMemory();
    }
    ReleaseOverlayState(overlay);
}
BENCHMARK(BM_StampWithLocalTime);

void BM_AudioCallbackFrameTime(benchmark::State& state) {
    std::vector<uint8_t> pcm(kAudioBytes);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = uint8_t(i * 37);
    for (auto _ : state) {
        if (!queueCopy(pcm.data(), kAudioBytes)) {
            state.SkipWithError("no storage");
            break;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AudioCallbackFrameTime);

}  // namespace

BENCHMARK_MAIN();
