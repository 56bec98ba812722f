// The modified DCT: folding into a DCT-IV, which is a pre-twiddle, a complex FFT of half the
// length and a post-twiddle.
#include "wma/mdct.h"

#include <cmath>
#include <numbers>

namespace lx::wma {

Mdct::Mdct(int coefficients) : n_(coefficients) {
    const double pi = std::numbers::pi;
    const int m = n_ / 2;
    window_.resize(size_t(2 * n_));
    for (int i = 0; i < 2 * n_; ++i)
        window_[size_t(i)] = std::sin(pi * (i + 0.5) / (2.0 * n_));
    preTwiddle_.resize(size_t(m));
    postTwiddle_.resize(size_t(m));
    for (int i = 0; i < m; ++i) {
        preTwiddle_[size_t(i)] = std::polar(1.0, -pi * (i + 0.25) / n_);
        postTwiddle_[size_t(i)] = std::polar(1.0, -pi * i / n_);
    }
    fftTwiddle_.resize(size_t(m / 2 > 0 ? m / 2 : 1));
    for (int i = 0; i < m / 2; ++i)
        fftTwiddle_[size_t(i)] = std::polar(1.0, -2.0 * pi * i / m);
    int bits = 0;
    while ((1 << bits) < m)
        ++bits;
    bitReverse_.resize(size_t(m));
    for (int i = 0; i < m; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        bitReverse_[size_t(i)] = r;
    }
    scratch_.resize(size_t(m));
    fold_.resize(size_t(n_));
}

void Mdct::Fft(std::complex<double>* z) const {
    const int m = n_ / 2;
    for (int i = 0; i < m; ++i)
        if (bitReverse_[size_t(i)] > i)
            std::swap(z[i], z[bitReverse_[size_t(i)]]);
    for (int len = 2; len <= m; len *= 2) {
        const int step = m / len;
        for (int start = 0; start < m; start += len)
            for (int k = 0; k < len / 2; ++k) {
                const std::complex<double> t =
                    fftTwiddle_[size_t(k * step)] * z[start + k + len / 2];
                z[start + k + len / 2] = z[start + k] - t;
                z[start + k] += t;
            }
    }
}

void Mdct::DctIv(double* u) const {
    const int m = n_ / 2;
    std::complex<double>* z = scratch_.data();
    for (int i = 0; i < m; ++i)
        z[i] = std::complex<double>(u[2 * i], u[n_ - 1 - 2 * i]) * preTwiddle_[size_t(i)];
    Fft(z);
    for (int k = 0; k < m; ++k) {
        const std::complex<double> w = z[k] * postTwiddle_[size_t(k)];
        u[2 * k] = w.real();
        u[n_ - 1 - 2 * k] = -w.imag();
    }
}

void Mdct::Forward(const double* x, double* X) const {
    const int h = n_ / 2;
    for (int j = 0; j < h; ++j)
        X[j] = -x[j + 3 * h] - x[3 * h - 1 - j];
    for (int j = h; j < n_; ++j)
        X[j] = x[j - h] - x[3 * h - 1 - j];
    DctIv(X);
}

void Mdct::Inverse(const double* X, double* y) const {
    const int h = n_ / 2;
    double* v = fold_.data();
    for (int i = 0; i < n_; ++i)
        v[i] = X[i];
    DctIv(v);
    for (int i = 0; i < h; ++i)
        y[i] = v[i + h];
    for (int i = h; i < 3 * h; ++i)
        y[i] = -v[3 * h - 1 - i];
    for (int i = 3 * h; i < 2 * n_; ++i)
        y[i] = -v[i - 3 * h];
}

}  // namespace lx::wma
