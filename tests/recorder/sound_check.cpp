// checkSound: beep-to-flash offsets and tone continuity measured in a recording's decoded sound.
#include "tests/recorder/sound_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "capture/testsignal/testsignal.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {

namespace {

double nearest(double t, const std::vector<double>& among) {
    double best = 1e9;
    for (double x : among)
        best = std::min(best, std::fabs(t - x));
    return best;
}

// The tone between the beeps: its upward zero crossings, stretch by stretch.
void checkTone(const std::vector<float>& x, int rate, SoundCheck* out) {
    const double toneLevel = kToneAmplitude / 32768.0;
    const float loud = float(toneLevel * 1.5);  // only a beep goes above
    const int64_t n = int64_t(x.size());
    const int64_t from = int64_t(0.15 * rate), to = n - int64_t(0.15 * rate);
    if (to - from < rate)
        return;
    // Beep regions: runs of loud samples, widened by two codec blocks (2 x 2048 samples, they
    // overlap) on each side, where the codec smears the beep over the tone.
    std::vector<bool> beep(size_t(n), false);
    const int64_t widen = rate / 500, before = 2 * 2048 + widen;
    for (int64_t i = 0; i < n; ++i) {
        if (std::fabs(x[size_t(i)]) > loud) {
            for (int64_t k = std::max<int64_t>(0, i - before); k < std::min(n, i + before); ++k)
                beep[size_t(k)] = true;
        }
    }
    // Quiet: 5 ms windows whose peak is under half the tone's level. Their crossings are
    // noise and are left out too, so the tone's phase is checked across a silent gap.
    const int64_t window = rate / 200;
    int64_t quietRun = 0;
    for (int64_t w = from; w + window <= to; w += window) {
        float peak = 0;
        for (int64_t i = w; i < w + window; ++i)
            peak = std::max(peak, std::fabs(x[size_t(i)]));
        quietRun = peak < toneLevel / 2 ? quietRun + window : 0;
        out->longestQuietMs = std::max(out->longestQuietMs, quietRun * 1000.0 / rate);
        if (peak < toneLevel / 2) {
            // The codec smears the edges of a gap over two blocks either side.
            for (int64_t k = std::max<int64_t>(0, w - before); k < std::min(n, w + window + before);
                 ++k)
                beep[size_t(k)] = true;
        }
    }
    // Crossings, grouped into stretches of tone.
    std::vector<std::vector<double>> stretches(1);
    // A crossing of the tone rises steeply (a tenth of full scale at 440 Hz); the codec's
    // noise near a falling crossing can add a flat rising one, which is not the tone's.
    const float rise = float(0.5 * 2 * M_PI * kToneHz * toneLevel / rate);
    for (int64_t i = from + 3; i + 4 < to; ++i) {
        if (beep[size_t(i)] || beep[size_t(i + 1)]) {
            if (!stretches.back().empty())
                stretches.emplace_back();
            continue;
        }
        const float a = x[size_t(i)], b = x[size_t(i + 1)];
        if (a < 0 && b >= 0 && b - a >= rise && x[size_t(i - 3)] < a && x[size_t(i + 4)] > b)
            stretches.back().push_back((double(i) + a / (a - b)) / rate);
    }
    // Each run of crossings is fitted with a straight line (a steady period); a break in the
    // tone shows as one fit that does not continue the one before: across a beep or a gap,
    // and between the two halves of a stretch. Fits average the codec's noise on single
    // crossings, which is largest next to a beep or a gap.
    struct Fit {
        double period = 0, start = 0, end = 0;  // the line at its first and last crossing
        size_t count = 0;
    };
    auto fit = [](const std::vector<double>& t, size_t from, size_t to) {
        Fit f;
        const double m = double(to - from);
        double si = 0, st = 0, sii = 0, sit = 0;
        for (size_t k = from; k < to; ++k) {
            const double i = double(k - from);
            si += i;
            st += t[k];
            sii += i * i;
            sit += i * t[k];
        }
        f.period = (m * sit - si * st) / (m * sii - si * si);
        f.start = (st - f.period * si) / m;
        f.end = f.start + f.period * (m - 1);
        f.count = to - from;
        return f;
    };
    // How far b's line is off the continuation of a's, in ms of the tone.
    auto join = [](const Fit& a, const Fit& b) {
        const double dt = b.start - a.end;
        const double period = (a.period + b.period) / 2;
        return std::fabs(dt - std::round(dt / period) * period) * 1000.0;
    };
    auto note = [&](double ms, double at) {
        if (ms > out->worstPhaseStepMs) {
            out->worstPhaseStepMs = ms;
            out->worstPhaseStepAtSec = at;
        }
    };
    bool first = true, havePrevious = false;
    Fit previous;
    for (const auto& s : stretches) {
        if (s.size() < 40)
            continue;
        const Fit whole = fit(s, 0, s.size());
        if (whole.count > 200) {  // about half a second or more: a pitch worth reporting
            const double hz = 1.0 / whole.period;
            out->toneMinHz = first ? hz : std::min(out->toneMinHz, hz);
            out->toneMaxHz = first ? hz : std::max(out->toneMaxHz, hz);
            first = false;
        }
        const size_t half = s.size() / 2;
        note(join(fit(s, 0, half), fit(s, half, s.size())), s[half]);
        if (havePrevious)
            note(join(previous, whole), s[0]);
        previous = whole;
        havePrevious = true;
    }
}

}  // namespace

SoundCheck checkSound(const std::string& path, bool beepsNeedFlashes, double edgeSec) {
    SoundCheck out;
    std::vector<float> sound;
    ReadBackOptions o;
    o.beepFrequencyHz = kBeepHz;
    o.beepLevel = 0.2;
    o.onAudio = [&](int64_t firstSample, const float* samples, int count) {
        if (firstSample < 0)
            return;
        if (sound.size() < size_t(firstSample) + size_t(count))
            sound.resize(size_t(firstSample) + size_t(count), 0.0f);
        std::copy(samples, samples + count, sound.begin() + firstSample);
    };
    FileReport r = readBack(path, o);
    out.opened = r.opened;
    out.videoFrames = r.videoFrames;
    out.flashTimesSec = r.flashTimesSec;
    out.beepTimesSec = r.beepTimesSec;
    const double end = r.videoSpanSec;
    auto inside = [&](double t) { return t >= edgeSec && t <= end - edgeSec; };
    for (double f : r.flashTimesSec) {
        if (!inside(f))
            continue;
        out.flashes++;
        double d = nearest(f, r.beepTimesSec);
        if (d > out.worstFlashToBeepSec) {
            out.worstFlashToBeepSec = d;
            out.worstWhere = "flash at " + std::to_string(f) + " s";
        }
    }
    for (double b : r.beepTimesSec) {
        if (!inside(b))
            continue;
        out.beeps++;
        if (beepsNeedFlashes) {
            double d = nearest(b, r.flashTimesSec);
            if (d > out.worstBeepToFlashSec) {
                out.worstBeepToFlashSec = d;
                if (d > out.worstFlashToBeepSec)
                    out.worstWhere = "beep at " + std::to_string(b) + " s";
            }
        }
    }
    if (r.audioRate > 0)
        checkTone(sound, r.audioRate, &out);
    return out;
}

// Where the steady tone's upward zero crossings fall in a file's first 0.6 s of sound, modulo
// its period (in samples from the file's first sample, a circular mean over the crossings
// away from the beeps).
double tonePhase(const std::string& path, double* period) {
    std::vector<float> sound;
    int rate = 0;
    ReadBackOptions o;
    o.onAudio = [&](int64_t first, const float* x, int n) {
        if (first < 0)
            return;
        if (sound.size() < size_t(first + n))
            sound.resize(size_t(first + n), 0.0f);
        std::copy(x, x + n, sound.begin() + first);
    };
    rate = readBack(path, o).audioRate;
    const double p = double(rate) / kToneHz;
    *period = p;
    const float loud = float(kToneAmplitude / 32768.0 * 1.5);
    const size_t end = std::min(sound.size(), size_t(rate * 6 / 10));
    std::vector<bool> beep(end, false);
    for (size_t i = 0; i < end; ++i)
        if (std::fabs(sound[i]) > loud)
            for (size_t k = i > 4200 ? i - 4200 : 0; k < std::min(end, i + 4200); ++k)
                beep[k] = true;
    double c = 0, s = 0;
    for (size_t i = 64; i + 1 < end; ++i) {
        if (beep[i] || beep[i + 1] || !(sound[i] < 0 && sound[i + 1] >= 0))
            continue;
        const double at = double(i) + sound[i] / (sound[i] - sound[i + 1]);
        c += std::cos(2 * M_PI * at / p);
        s += std::sin(2 * M_PI * at / p);
    }
    return std::atan2(s, c) / (2 * M_PI) * p;
}

std::vector<double> chainStartOffsets(const std::vector<std::string>& paths,
                                      const std::vector<int64_t>& samples) {
    std::vector<double> out;
    double period = 0;
    const double first = paths.empty() ? 0 : tonePhase(paths[0], &period);
    int64_t before = 0;  // samples of the files before
    for (size_t i = 0; i < paths.size() && i < samples.size(); ++i) {
        double off = std::fmod(tonePhase(paths[i], &period) + double(before) - first, period);
        if (off > period / 2)
            off -= period;
        if (off < -period / 2)
            off += period;
        out.push_back(off);
        before += samples[i];
    }
    return out;
}

}  // namespace lx::test
