// The tests' noise-to-mask measure.
#include "tests/wma/quality_measure.h"

#include <algorithm>
#include <cmath>

#include "wma/mdct.h"
#include "wma/psychoacoustic.h"

namespace lx::wma::test {

namespace {

// Scores a decoded channel against its source: SNR straight from the samples, then noise-to-mask
// ratio and bandwidth from a run of MDCT frames. MeasureQuality first maps coefficients to Bark
// bands and finds each band's threshold in quiet, both fixed for the whole signal, then sets every
// frame's error energy by band against what the source masks. It compares equal indexes, so the
// two signals must be aligned beforehand; BestLag finds the shift by correlation for a caller that
// has to align them.
constexpr int kN = 2048;
constexpr double kRate = 44100;

double QuietDb(double hz) {
    const double f = std::max(hz, 20.0) / 1000.0;
    return 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
           1e-3 * std::pow(f, 4);
}

}  // namespace

QualityScore MeasureQuality(const std::vector<float>& source, const std::vector<float>& decoded) {
    QualityScore score;
    const size_t n = std::min(source.size(), decoded.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += double(source[i]) * source[i];
        const double d = double(decoded[i]) - source[i];
        noise += d * d;
    }
    // The tiny terms keep the logarithm finite: an exact copy scores very high, and silence
    // against silence gives 0 dB.
    score.snrDb = 10 * std::log10((signal + 1e-30) / (noise + 1e-30));
    // Bands one Bark wide over the frame's coefficients.
    std::vector<int> bandOf(kN);
    int bands = 0;
    for (int k = 0; k < kN; ++k) {
        bandOf[size_t(k)] = int(Bark((k + 0.5) * kRate / 2 / kN));
        bands = std::max(bands, bandOf[size_t(k)] + 1);
    }
    std::vector<double> quiet(size_t(bands), 1e300);
    for (int k = 0; k < kN; ++k) {
        // A coefficient's energy for a sine of the threshold's level, in 16-bit scale: the
        // sine's power times N / 2 (a sine of power P puts about P N / 2 in its coefficient).
        const double db = QuietDb((k + 0.5) * kRate / 2 / kN) - 96.0;
        const double e = 32768.0 * 32768.0 / 2 * std::pow(10.0, db / 10) * kN / 2;
        // The lowest threshold inside a band stands for the whole band, the strictest choice.
        quiet[size_t(bandOf[size_t(k)])] = std::min(quiet[size_t(bandOf[size_t(k)])], e);
    }
    Mdct mdct(kN);
    std::vector<double> a(2 * kN), b(2 * kN), A(kN), B(kN);
    std::vector<double> decodedPower(kN, 0.0);
    double ratioSum = 0;
    int frames = 0;
    // Each frame takes 4096 samples and starts 2048 after the last, so 6144 samples give two
    // frames; a shorter tail is left out.
    for (size_t at = 0; at + 2 * kN <= n; at += kN) {
        for (int i = 0; i < 2 * kN; ++i) {
            const double w = mdct.Window()[size_t(i)] * 32768.0;
            a[size_t(i)] = source[at + size_t(i)] * w;
            b[size_t(i)] = decoded[at + size_t(i)] * w;
        }
        mdct.Forward(a.data(), A.data());
        mdct.Forward(b.data(), B.data());
        std::vector<double> energy(size_t(bands), 0.0), error(size_t(bands), 0.0);
        for (int k = 0; k < kN; ++k) {
            energy[size_t(bandOf[size_t(k)])] += A[size_t(k)] * A[size_t(k)];
            const double d = B[size_t(k)] - A[size_t(k)];
            error[size_t(bandOf[size_t(k)])] += d * d;
            decodedPower[size_t(k)] += B[size_t(k)] * B[size_t(k)];
        }
        double total = 0;
        for (double e : energy)
            total += e;
        // decodedPower has already been added to, so a silent source frame still counts towards
        // the bandwidth, though not towards the ratio.
        if (total < 1e3)  // digital silence: nothing to mask or hear
            continue;
        double ratio = 0;
        for (int j = 0; j < bands; ++j) {
            double spread = 0;
            for (int i = 0; i < bands; ++i) {
                const double dz = j - i;
                // Band i masks band j: one band above the masker gets a tenth of its energy (-10
                // dB), one below about 0.002 (-27 dB).
                const double db = dz >= 0 ? -10.0 * dz : 27.0 * dz;
                spread += energy[size_t(i)] * std::pow(10.0, db / 10);
            }
            // The two rules meet at band 12, where 0.25 * 12 is 3 dB; band 20 gets 5 dB.
            const double offsetDb = j < 12 ? 3.0 : 0.25 * j;
            const double mask = std::max(spread * std::pow(10.0, -offsetDb / 10), quiet[size_t(j)]);
            ratio += error[size_t(j)] / mask;
        }
        ratioSum += ratio / bands;
        ++frames;
    }
    score.noiseToMaskDb = frames ? 10 * std::log10(ratioSum / frames + 1e-30) : -100.0;
    const double peak = *std::max_element(decodedPower.begin(), decodedPower.end());
    // Searches down from 22050 Hz; an all-zero decoded signal passes no test and leaves the
    // bandwidth at 0.
    for (int k = kN - 1; k >= 0; --k)
        if (decodedPower[size_t(k)] > peak * 1e-6) {
            score.bandwidthHz = (k + 1) * kRate / 2 / kN;
            break;
        }
    return score;
}

int BestLag(const std::vector<float>& source, const std::vector<float>& decoded, int maxLag) {
    int best = 0;
    double bestScore = -1e300;
    // Leaving maxLag samples off both ends keeps i + lag inside decoded and gives every lag the
    // same number of products. Both signals must be longer than twice maxLag.
    const size_t from = size_t(maxLag),
                 to = std::min(source.size(), decoded.size()) - size_t(maxLag);
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double c = 0;
        for (size_t i = from; i < to; i += 3)
            c += double(source[i]) * decoded[size_t(int64_t(i) + lag)];
        if (c > bestScore) {
            bestScore = c;
            best = lag;
        }
    }
    return best;
}

}  // namespace lx::wma::test
