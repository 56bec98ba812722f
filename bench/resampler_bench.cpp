// The sound lock's cost: resampling one frame time of CD sound (1764 stereo samples) with a
// correction that changes at every buffer, as the wave callback does, plus one step of the
// control law. A recorded minute is 1500 buffers: "cpu_s_per_minute" is that many times one
// buffer's cost, to set beside the 10.4 CPU s a recorded minute of docs/benchmarks.md.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "recorder/resampler.h"
#include "recorder/sound_lock.h"

namespace {

void BM_ResampleOneBuffer(benchmark::State& state) {
    lx::SoundResampler r;
    r.open(44100, 2);
    lx::SoundLock lock;
    lx::SoundLockLaw law;
    std::vector<int16_t> in(1764 * 2), out;
    for (int i = 0; i < 1764; ++i)
        in[size_t(i) * 2] = in[size_t(i) * 2 + 1] = int16_t(3277 * std::sin(i * 0.0627));
    double t = 0;
    for (auto _ : state) {
        out.clear();
        r.convert(in.data(), 1764, &out);
        t += 0.04;
        lx::SoundLockStep s = lx::StepSoundLock(&lock, law, 44.1 * std::sin(t), 0.04, t, 44100);
        r.setCorrectionPpm(s.correctionPpm);
        benchmark::DoNotOptimize(out.data());
    }
    // time x 1500 / iterations: (iterations / 1500) / time, inverted.
    state.counters["cpu_s_per_minute"] = benchmark::Counter(
        1.0 / 1500, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResampleOneBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
