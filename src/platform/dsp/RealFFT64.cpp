#include "platform/dsp/RealFFT64.hpp"

#include <cmath>

namespace {

constexpr long double kTwoPiL = 6.283185307179586476925286766559L;

}  // namespace

bool RealFFT64::supports(int n) { return n >= 4 && (n & (n - 1)) == 0; }

RealFFT64::RealFFT64(int n) {
  if (!supports(n)) return;
  n_ = n;
  const int m = n / 2;
  int bits = 0;
  while ((1 << bits) < m) ++bits;
  bitReverse_.resize(size_t(m));
  for (int i = 0; i < m; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) r |= 1 << (bits - 1 - b);
    bitReverse_[size_t(i)] = r;
  }
  // Twiddles from long double angles, each rounded once to double.
  twiddle_.resize(size_t(m / 2));
  for (int k = 0; k < m / 2; ++k) {
    const long double a = -kTwoPiL * k / m;
    twiddle_[size_t(k)] = {double(std::cos(a)), double(std::sin(a))};
  }
  split_.resize(size_t(m));
  for (int k = 0; k < m; ++k) {
    const long double a = -kTwoPiL * k / n;
    split_[size_t(k)] = {double(std::cos(a)), double(std::sin(a))};
  }
  z_.resize(size_t(m));
}

void RealFFT64::forward(double* re, double* im) {
  if (n_ == 0) return;
  const int m = n_ / 2;
  // The n real samples as n/2 complex values, in bit-reversed order.
  for (int i = 0; i < m; ++i) z_[size_t(bitReverse_[size_t(i)])] = {re[i], im[i]};
  // Iterative radix-2 complex FFT of length m.
  for (int len = 2; len <= m; len *= 2) {
    const int half = len / 2, stride = m / len;
    for (int start = 0; start < m; start += len)
      for (int j = 0; j < half; ++j) {
        const std::complex<double> w = twiddle_[size_t(j * stride)];
        const std::complex<double> a = z_[size_t(start + j)];
        const std::complex<double> b = z_[size_t(start + j + half)] * w;
        z_[size_t(start + j)] = a + b;
        z_[size_t(start + j + half)] = a - b;
      }
  }
  // Split into the real transform: 2 X[k] = (Z[k] + conj Z[m-k]) - j W^k (Z[k] - conj Z[m-k]).
  const std::complex<double> z0 = z_[0];
  re[0] = 2 * (z0.real() + z0.imag());
  im[0] = 2 * (z0.real() - z0.imag());
  for (int k = 1; k < m; ++k) {
    const std::complex<double> a = z_[size_t(k)];
    const std::complex<double> b = std::conj(z_[size_t(m - k)]);
    const std::complex<double> odd = (a - b) * split_[size_t(k)];
    const std::complex<double> x = (a + b) - std::complex<double>(0, 1) * odd;
    re[k] = x.real();
    im[k] = x.imag();
  }
}
