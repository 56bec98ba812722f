// The masking model: band energies, tonality, Bark spreading, threshold in quiet.
#include "wma/psychoacoustic.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "wma/mdct.h"

namespace lx::wma {

double Bark(double hz) {
    return 13.0 * std::atan(0.00076 * hz) + 3.5 * std::atan((hz / 7500.0) * (hz / 7500.0));
}

namespace {

// Terhardt's threshold of hearing in dB SPL.
double QuietDb(double hz) {
    const double f = std::max(hz, 20.0) / 1000.0;
    return 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
           1e-3 * f * f * f * f;
}

// Schroeder's spreading function, as an energy factor, dz = maskee - masker in Bark.
double Spread(double dz) {
    const double x = dz + 0.474;
    const double db = 15.81 + 7.5 * x - 17.5 * std::sqrt(1.0 + x * x);
    return std::pow(10.0, db / 10.0);
}

}  // namespace

BandLayout MakeBandLayout(const std::vector<int>& widths, int sampleRate) {
    BandLayout l;
    int at = 0;
    for (int w : widths) {
        l.start.push_back(at);
        at += w;
    }
    l.start.push_back(at);
    l.coefficients = at;
    const double hzPerCoefficient = sampleRate / 2.0 / at;
    // A sine at full scale (amplitude 32768) is 96 dB SPL; noise of time-domain power P spread
    // evenly over W coefficients of an N-coefficient block gives each P N^2 / (2 W).
    const double fullScalePower = 32768.0 * 32768.0 / 2.0;
    for (size_t b = 0; b + 1 < l.start.size(); ++b) {
        const double lo = l.start[b] * hzPerCoefficient, hi = l.start[b + 1] * hzPerCoefficient;
        l.bark.push_back(Bark((lo + hi) / 2));
        double quietDb = 1e9;
        for (double f = lo; f <= hi; f += (hi - lo) / 4 + 1e-9)
            quietDb = std::min(quietDb, QuietDb(f));
        const double power = fullScalePower * std::pow(10.0, (quietDb - 96.0) / 10.0);
        const double width = l.start[b + 1] - l.start[b];
        l.quiet.push_back(power * double(at) * at / (2.0 * width));
    }
    const size_t bands = l.bark.size();
    l.spread.assign(bands * bands, 0.0);
    for (size_t b = 0; b < bands; ++b)
        for (size_t j = 0; j < bands; ++j) {
            const double dz = l.bark[b] - l.bark[j];
            if (dz > -3.0 && dz < 8.0)
                l.spread[b * bands + j] = Spread(dz);
        }
    return l;
}

std::vector<double> PreEchoLimit(const BandLayout& layout, const double* samples, double tolerance,
                                 PreEchoParts* parts) {
    constexpr int kParts = 8;
    const int n = layout.coefficients;
    const int shortN = n / kParts;  // coefficients of each part's transform (2 shortN samples)
    static thread_local std::unique_ptr<Mdct> transform;
    if (!transform || transform->Size() != shortN)
        transform = std::make_unique<Mdct>(shortN);
    const std::vector<double>& window = transform->Window();
    const size_t bands = layout.bark.size();
    std::vector<double> quietest(bands, 1e300), previous(bands, -1.0), steepest(bands, 0.0);
    std::vector<double> part(2 * size_t(shortN)), spectrum(static_cast<size_t>(shortN));
    // Parts of 2 shortN samples every shortN: the window's 2N samples hold 2 kParts - 1. Those
    // of the first half were the last block's second half.
    const bool carried = parts && parts->valid && parts->energy.size() == (kParts - 1) * bands;
    std::vector<double> kept(parts ? (kParts - 1) * bands : 0);
    for (int p = 0; p + 1 < 2 * kParts; ++p) {
        if (!carried || p >= kParts - 1) {
            for (int i = 0; i < 2 * shortN; ++i)
                part[size_t(i)] = samples[p * shortN + i] * window[size_t(i)];
            transform->Forward(part.data(), spectrum.data());
        }
        for (size_t b = 0; b < bands; ++b) {
            double e = 0;
            if (carried && p < kParts - 1) {
                e = parts->energy[size_t(p) * bands + b];
            } else {
                const int from = layout.start[b] / kParts,
                          to = std::max(from + 1, layout.start[b + 1] / kParts);
                for (int k = from; k < std::min(to, shortN); ++k)
                    e += spectrum[size_t(k)] * spectrum[size_t(k)];
                e /= to - from;
            }
            if (parts && p >= kParts)
                kept[size_t(p - kParts) * bands + b] = e;
            quietest[b] = std::min(quietest[b], e);
            if (previous[b] >= 0)
                steepest[b] = std::max(steepest[b], std::max(e + 1e-3, previous[b] + 1e-3) /
                                                        std::min(e + 1e-3, previous[b] + 1e-3));
            previous[b] = e;
        }
    }
    if (parts) {
        parts->energy = std::move(kept);
        parts->valid = true;
    }
    // A short transform's coefficient carries 1 / kParts of a long one's energy for the same
    // sound.
    std::vector<double> limit(bands);
    // Only where the band starts (or stops) suddenly: 20 dB from one part to the next.
    constexpr double kAttack = 100.0;
    for (size_t b = 0; b < bands; ++b)
        limit[b] = steepest[b] < kAttack
                       ? 1e300
                       : std::max(tolerance * quietest[b] * kParts, layout.quiet[b]);
    return limit;
}

std::vector<double> MaskingThreshold(const BandLayout& layout, const double* X) {
    const size_t bands = layout.bark.size();
    std::vector<double> energy(bands), offset(bands), threshold(bands);
    for (size_t b = 0; b < bands; ++b) {
        double sum = 0;
        const int from = layout.start[b], w = layout.start[b + 1] - from;
        for (int k = from; k < from + w; ++k)
            sum += X[k] * X[k] + 1e-3;
        const double logSum = Log2Sum(w, [&](int i) { return X[from + i] * X[from + i] + 1e-3; });
        energy[b] = sum;
        // Spectral flatness in dB: 0 for noise, very negative for a lone tone; -30 dB and
        // below counts as fully tonal.
        const double flatnessDb = 10.0 * 0.30103 * (logSum / w - FastLog2(sum / w));
        const double tonality = std::clamp(flatnessDb / -30.0, 0.0, 1.0);
        offset[b] = tonality * (14.5 + layout.bark[b]) + (1.0 - tonality) * 5.5;
    }
    for (size_t b = 0; b < bands; ++b) {
        double spread = 0;
        for (size_t j = 0; j < bands; ++j)
            spread += energy[j] * layout.spread[b * bands + j];
        const double w = layout.start[b + 1] - layout.start[b];
        const double masked = spread * std::pow(10.0, -offset[b] / 10.0) / w;
        threshold[b] = std::max(masked, layout.quiet[b]);
    }
    return threshold;
}

}  // namespace lx::wma
