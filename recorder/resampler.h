// The sound's resampler: 16-bit interleaved PCM in, the same format out, at a ratio that the
// sound lock changes a little at a time (libswresample's compensation: a polyphase filter whose
// step changes smoothly, so the sound never jumps). Used by the capture thread only.
#pragma once

#include <cstdint>
#include <vector>

struct SwrContext;

namespace lx {

class SoundResampler {
public:
    SoundResampler() = default;
    ~SoundResampler();
    SoundResampler(const SoundResampler&) = delete;
    SoundResampler& operator=(const SoundResampler&) = delete;

    // false when libswresample refuses the format; the resampler then passes sound unchanged.
    bool open(uint32_t samplesPerSec, uint32_t channels);
    void close();
    // Converts `frames` sample frames from `in` and appends what comes out to *out (interleaved).
    // Returns the sample frames appended.
    uint32_t convert(const int16_t* in, uint32_t frames, std::vector<int16_t>* out);
    // From the next sample on, gives (1 + ppm / 10^6) output samples per input sample.
    void setCorrectionPpm(double ppm);
    // Input held inside the filter, in output samples: where the newest input sample lands is
    // this far past the last sample given out.
    double delaySamples() const;

private:
    SwrContext* swr_ = nullptr;
    uint32_t rate_ = 0;
    uint32_t channels_ = 0;
    int lastDelta_ = 0;
};

}  // namespace lx
