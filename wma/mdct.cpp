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
        for (int k = 0; k < len / 2; ++k) {
            twiddleRe_.push_back(std::cos(-2.0 * pi * k / len));
            twiddleIm_.push_back(std::sin(-2.0 * pi * k / len));
        }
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
    re_.resize(size_t(m));
    im_.resize(size_t(m));
    fold_.resize(size_t(n_));
}

void Mdct::Fft(double* re, double* im) const {
    const int m = n_ / 2;
    // The input is in bit-reversed order already. The first two passes need no
    // multiplications: their twiddles are 1 and -i.
    if (m >= 4) {
        for (int s = 0; s < m; s += 4) {
            const double ar = re[s] + re[s + 1], ai = im[s] + im[s + 1];
            const double br = re[s] - re[s + 1], bi = im[s] - im[s + 1];
            const double cr = re[s + 2] + re[s + 3], ci = im[s + 2] + im[s + 3];
            const double dr = re[s + 2] - re[s + 3], di = im[s + 2] - im[s + 3];
            re[s] = ar + cr, im[s] = ai + ci;
            re[s + 2] = ar - cr, im[s + 2] = ai - ci;
            re[s + 1] = br + di, im[s + 1] = bi - dr;  // d times -i is (di, -dr)
            re[s + 3] = br - di, im[s + 3] = bi + dr;
        }
    } else if (m == 2) {
        const double tr = re[1], ti = im[1];
        re[1] = re[0] - tr, im[1] = im[0] - ti;
        re[0] += tr, im[0] += ti;
    }
    // The other passes, each with its twiddles in a row (twiddleRe_/Im_ hold them for len = 8,
    // 16, ... one after another, len / 2 for each); real and imaginary parts apart, so that the
    // compiler can vectorise the butterflies.
    const double* wr = twiddleRe_.data();
    const double* wi = twiddleIm_.data();
    for (int len = 8; len <= m; len *= 2) {
        const int half = len / 2;
        for (int s = 0; s < m; s += len) {
            double* lr = re + s;
            double* li = im + s;
            double* hr = lr + half;
            double* hi = li + half;
            for (int k = 0; k < half; ++k) {
                const double tr = wr[k] * hr[k] - wi[k] * hi[k];
                const double ti = wr[k] * hi[k] + wi[k] * hr[k];
                hr[k] = lr[k] - tr;
                hi[k] = li[k] - ti;
                lr[k] += tr;
                li[k] += ti;
            }
        }
        wr += half;
        wi += half;
    }
}

void Mdct::DctIv(double* u) const {
    const int m = n_ / 2;
    double* re = re_.data();
    double* im = im_.data();
    for (int i = 0; i < m; ++i) {
        const double a = u[2 * i], b = u[n_ - 1 - 2 * i];
        const double pr = preTwiddle_[size_t(i)].real(), pi = preTwiddle_[size_t(i)].imag();
        const size_t j = size_t(bitReverse_[size_t(i)]);
        re[j] = a * pr - b * pi;
        im[j] = a * pi + b * pr;
    }
    Fft(re, im);
    for (int k = 0; k < m; ++k) {
        const double qr = postTwiddle_[size_t(k)].real(), qi = postTwiddle_[size_t(k)].imag();
        u[2 * k] = re[k] * qr - im[k] * qi;
        u[n_ - 1 - 2 * k] = -(re[k] * qi + im[k] * qr);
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
