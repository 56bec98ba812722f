// The masking model: how much quantisation noise each band of a block's spectrum may carry
// before it is heard.
//
// The classic two-step model of perceptual coders: the energy of each band (the format's
// exponent bands, which follow the ear's critical bands) is spread over the neighbouring bands
// with a Schroeder spreading function on the Bark scale; the spread energy less an offset
// that runs from 5.5 dB for noise-like bands to 14.5 + z dB (z in Bark) for tonal ones (the
// tonality from the band's spectral flatness) is the band's masking threshold; the threshold
// of hearing in quiet (Terhardt's formula, full scale taken as 96 dB SPL) is its floor.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace lx::wma {

// The bands of a block of n coefficients: band b is [start[b], start[b + 1]); start.back() == n.
struct BandLayout {
    int coefficients = 0;
    std::vector<int> start;
    std::vector<double> bark;    // each band's centre on the Bark scale
    std::vector<double> quiet;   // the threshold in quiet, per coefficient, transform units
    std::vector<double> spread;  // [maskee * bands + masker]: the spreading function's factor
};

BandLayout MakeBandLayout(const std::vector<int>& widths, int sampleRate);

// The masking threshold per coefficient of each band (the noise energy a coefficient of the
// band may carry, in the transform's units: 16-bit sample scale, X as the Mdct gives it), for
// one channel's spectrum X of layout.coefficients values.
std::vector<double> MaskingThreshold(const BandLayout& layout, const double* X);

// Pre-echo: the quantisation noise of a block spreads over its whole window, so a sound that
// starts within the window would be heard (and seen, on a beep's onset) before it starts.
// Where a band's energy rises (or falls) by 20 dB from one eighth of the window to the next
// (measured with short transforms of an eighth each), its allowance is held at or below its
// energy in the quietest eighth, times `tolerance`: noise then stays under what that quiet
// part already holds. Bands that change more slowly keep their allowance. `samples` are the block's
// 2N samples, unwindowed; the limit is per coefficient of the long block, as MaskingThreshold gives
// it. `parts`, when given, keeps the band energies of the block's second half for the next
// block, whose first half they are (blocks one after another, of one channel).
struct PreEchoParts {
    bool valid = false;
    std::vector<double> energy;  // [part * bands + band], the parts that start in the second half
};
std::vector<double> PreEchoLimit(const BandLayout& layout, const double* samples, double tolerance,
                                 PreEchoParts* parts = nullptr);

// log2(x) for x > 0 to within 0.01: the exponent's bits and a cubic through the mantissa.
inline double FastLog2(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const double e = double(int((bits >> 52) & 0x7FF) - 1023);
    return e + (m - 1.0) * (1.4425449 + (m - 1.0) * (-0.7181452 + (m - 1.0) * 0.2755781));
}

// The sum of log2(value(i)) over i < n, for values between 1e-19 and 1e19: products of 16
// at a time (which the compiler can vectorise) and one FastLog2 each.
template <typename Value>
double Log2Sum(int n, Value value) {
    double sum = 0;
    for (int k = 0; k < n; k += 16) {
        double product = 1;
        const int end = k + 16 < n ? k + 16 : n;
        for (int i = k; i < end; ++i)
            product *= value(i);
        sum += FastLog2(product);
    }
    return sum;
}

// Bark of a frequency in Hz (Zwicker and Terhardt).
double Bark(double hz);

}  // namespace lx::wma
