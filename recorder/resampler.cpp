// SoundResampler: libswresample with compensation, 16-bit PCM in and out, for the sound lock.
#include "recorder/resampler.h"

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace lx {

namespace {

// The compensation is set over ten seconds of output, which gives the ratio a step of about
// 2 ppm at 44.1 kHz; it is set again at every buffer, long before it runs out.
constexpr uint32_t kCompensationSeconds = 10;

}  // namespace

SoundResampler::~SoundResampler() {
    close();
}

bool SoundResampler::open(uint32_t samplesPerSec, uint32_t channels) {
    close();
    rate_ = samplesPerSec;
    channels_ = channels;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, int(channels));
    if (swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_S16, int(samplesPerSec), &layout,
                            AV_SAMPLE_FMT_S16, int(samplesPerSec), 0, nullptr) < 0) {
        swr_ = nullptr;
        return false;
    }
    // Resample even at one rate, so that the compensation works from the first sample.
    av_opt_set_int(swr_, "flags", SWR_FLAG_RESAMPLE, 0);
    if (swr_init(swr_) < 0) {
        swr_free(&swr_);
        return false;
    }
    lastDelta_ = 0;
    return true;
}

void SoundResampler::close() {
    if (swr_)
        swr_free(&swr_);
}

uint32_t SoundResampler::convert(const int16_t* in, uint32_t frames, std::vector<int16_t>* out) {
    const size_t at = out->size();
    if (!swr_) {
        out->insert(out->end(), in, in + size_t(frames) * channels_);
        return frames;
    }
    int room = swr_get_out_samples(swr_, int(frames));
    if (room <= 0)
        return 0;
    out->resize(at + size_t(room) * channels_);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out->data() + at);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
    int made = swr_convert(swr_, &dst, room, &src, int(frames));
    if (made < 0)
        made = 0;
    out->resize(at + size_t(made) * channels_);
    return uint32_t(made);
}

void SoundResampler::setCorrectionPpm(double ppm) {
    if (!swr_)
        return;
    const int distance = int(rate_ * kCompensationSeconds);
    const int delta = int(std::lround(ppm * 1e-6 * distance));
    if (delta == lastDelta_ && delta == 0)
        return;
    swr_set_compensation(swr_, delta, distance);
    lastDelta_ = delta;
}

double SoundResampler::delaySamples() const {
    return swr_ ? double(swr_get_delay(swr_, rate_)) : 0.0;
}

}  // namespace lx
