/*
 * Checks a double-precision real FFT that works in place on even and odd samples and returns twice
 * the plain DFT. Bin 0 holds DC in its real slot and Nyquist in its imaginary one. The reference
 * is a direct sum in long double.
 */
#include "platform/dsp/RealFFT64.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "platform/dsp/XorShift.hpp"

namespace {

TEST(RealFFT64, SupportedSizes) {
  for (int n : {4, 8, 1024, 2048}) EXPECT_TRUE(RealFFT64::supports(n)) << n;
  // Being a power of two is not sufficient: 1 and 2 are refused, while 4 is accepted.
  for (int n : {-8, 0, 1, 2, 3, 6, 12, 1000}) EXPECT_FALSE(RealFFT64::supports(n)) << n;
  // An unsupported size still constructs, and the caller can recognise it by a size of 0.
  RealFFT64 none(6);
  EXPECT_EQ(none.size(), 0);
}

TEST(RealFFT64, MatchesADirectDftTwiceOver) {
  for (int n : {4, 8, 64, 2048}) {
    XorShift g(static_cast<uint64_t>(n));
    std::vector<double> x(static_cast<size_t>(n));
    for (auto& v : x) v = g.bipolarDouble();
    std::vector<double> re(static_cast<size_t>(n / 2)), im(static_cast<size_t>(n / 2));
    // The transform overwrites re and im, so x stays untouched for the reference sum.
    for (int k = 0; k < n / 2; ++k) {
      re[size_t(k)] = x[size_t(2 * k)];
      im[size_t(k)] = x[size_t(2 * k + 1)];
    }
    RealFFT64 fft(n);
    fft.forward(re.data(), im.data());
    auto dft = [&](int k) {
      std::complex<long double> sum = 0;
      for (int i = 0; i < n; ++i) {
        const long double a = -2 * 3.141592653589793238462643383279L * (long double)(k) * i / n;
        sum += (long double)x[size_t(i)] * std::complex<long double>(std::cos(a), std::sin(a));
      }
      return 2.0L * sum;
    };
    // Scales with the size: about 2e-9 for n = 2048.
    const double tol = 1e-12 * n;
    EXPECT_NEAR(re[0], double(dft(0).real()), tol) << n;
    EXPECT_NEAR(im[0], double(dft(n / 2).real()), tol) << n;
    for (int k = 1; k < n / 2; ++k) {
      const auto expected = dft(k);
      ASSERT_NEAR(re[size_t(k)], double(expected.real()), tol) << n << " bin " << k;
      ASSERT_NEAR(im[size_t(k)], double(expected.imag()), tol) << n << " bin " << k;
    }
  }
}

}  // namespace
