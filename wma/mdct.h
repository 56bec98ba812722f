// The modified discrete cosine transform of the format's blocks: N coefficients from 2N
// samples, through a DCT-IV computed with an N/2-point complex FFT.
#pragma once

#include <complex>
#include <vector>

namespace lx::wma {

class Mdct {
public:
    explicit Mdct(int coefficients);  // a power of two, 16 or more
    int Size() const { return n_; }

    // X[k] = sum over n < 2N of x[n] cos(pi/N (n + 1/2 + N/2)(k + 1/2)).
    void Forward(const double* x, double* X) const;
    // y[n] = sum over k < N of X[k] cos(pi/N (n + 1/2 + N/2)(k + 1/2)), n < 2N. Forward then
    // Inverse, windowed both times with a window whose overlapping squares sum to one and
    // overlapped, gives N/2 times the input.
    void Inverse(const double* X, double* y) const;

    // The sine window of the 2N samples: sin(pi (n + 1/2) / 2N).
    const std::vector<double>& Window() const { return window_; }

private:
    // The DCT-IV of N values, in place in `u`, through an N/2-point FFT.
    void DctIv(double* u) const;
    void Fft(double* re, double* im) const;  // in place, the input in bit-reversed order

    int n_;
    std::vector<double> window_;
    std::vector<std::complex<double>> preTwiddle_, postTwiddle_;
    std::vector<double> twiddleRe_, twiddleIm_;  // the FFT's passes from the third on
    std::vector<int> bitReverse_;
    mutable std::vector<double> re_, im_;
    mutable std::vector<double> fold_;
};

}  // namespace lx::wma
