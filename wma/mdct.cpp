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
    for (int len = 8; len <= m; len *= 2)
        for (int k = 0; k < len / 2; ++k)
            stageTwiddle_.push_back(std::polar(1.0, -2.0 * pi * k / len));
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
    // The first two passes need no multiplications: their twiddles are 1 and -i.
    if (m >= 4) {
        for (int start = 0; start < m; start += 4) {
            const std::complex<double> a = z[start] + z[start + 1], b = z[start] - z[start + 1];
            const std::complex<double> c = z[start + 2] + z[start + 3],
                                       d = z[start + 2] - z[start + 3];
            const std::complex<double> dj(d.imag(), -d.real());  // d times -i
            z[start] = a + c;
            z[start + 2] = a - c;
            z[start + 1] = b + dj;
            z[start + 3] = b - dj;
        }
    } else if (m == 2) {
        const std::complex<double> t = z[1];
        z[1] = z[0] - t;
        z[0] += t;
    }
    // The others with each pass's twiddles in a row (stageTwiddle_ holds them for len = 8, 16,
    // ... one after another: len / 2 for each).
    const std::complex<double>* w = stageTwiddle_.data();
    for (int len = 8; len <= m; len *= 2) {
        const int half = len / 2;
        for (int start = 0; start < m; start += len) {
            std::complex<double>* lo = z + start;
            std::complex<double>* hi = lo + half;
            for (int k = 0; k < half; ++k) {
                const double tr = w[k].real() * hi[k].real() - w[k].imag() * hi[k].imag();
                const double ti = w[k].real() * hi[k].imag() + w[k].imag() * hi[k].real();
                const double lr = lo[k].real(), li = lo[k].imag();
                hi[k] = {lr - tr, li - ti};
                lo[k] = {lr + tr, li + ti};
            }
        }
        w += half;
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
