/*
 * Compares the fast convolution with a plain double-precision sum over seeded noise, then checks
 * an impulse, empty inputs and the choice of transform length. The seeds derive from the input
 * lengths, so each run sees the same data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/dsp/FastConvolve.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

std::vector<float> noise(size_t n, uint64_t seed) {
  XorShift g(seed);
  std::vector<float> v(n);
  for (float& s : v) s = g.bipolar();
  return v;
}

std::vector<double> directConvolve(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<double> out(a.size() + b.size() - 1, 0.0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) out[i + j] += double(a[i]) * double(b[j]);
  return out;
}

}  // namespace

TEST(dspkitFastConvolve, MatchesDirectConvolution) {
  struct Case {
    size_t na, nb;
  };
  for (Case c : {Case{1, 1}, Case{5, 3}, Case{1000, 1}, Case{1, 777}, Case{4096, 2047}, Case{3001, 5000}}) {
    SCOPED_TRACE(testing::Message() << c.na << " x " << c.nb);
    const auto a = noise(c.na, 1 + c.na);
    const auto b = noise(c.nb, 2 + c.nb);
    const auto fast = fastConvolve(a, b);
    const auto ref = directConvolve(a, b);
    ASSERT_EQ(fast.size(), ref.size());
    // A sum of m random products grows like sqrt(m): for 4096 x 2047 the scale is about 45, which
    // allows an error near 4.5e-4.
    double worst = 0, scale = std::sqrt(double(std::min(c.na, c.nb)));  // typical output size
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(fast[i] - ref[i]));
    EXPECT_LT(worst / scale, 1e-5);
  }
}

TEST(dspkitFastConvolve, ImpulseAndEmptyInputs) {
  const auto x = noise(1000, 9);
  std::vector<float> delta(40, 0.0f);
  // The impulse shifts x by 17 places: of the 1000 + 40 - 1 = 1039 outputs, 17 to 1016 hold x and
  // the rest are zero.
  delta[17] = 1.0f;
  const auto y = fastConvolve(x, delta);
  ASSERT_EQ(y.size(), 1039u);
  for (size_t i = 0; i < y.size(); ++i) {
    const float want = (i >= 17 && i < 1017) ? x[i - 17] : 0.0f;
    ASSERT_NEAR(y[i], want, 1e-6) << i;
  }
  EXPECT_TRUE(fastConvolve(x, {}).empty());
  EXPECT_TRUE(fastConvolve({}, x).empty());
}

TEST(dspkitFastConvolve, LengthsAreSmoothAndEven) {
  struct Case {
    size_t n;
    int want;
  };
  // Expected lengths are even and have no prime factor above 5: 1025 goes up to 1080 = 8 * 27 * 5,
  // passing 1050, which contains a 7.
  for (Case c : {Case{1, 2}, Case{2, 2}, Case{7, 8}, Case{1023, 1024}, Case{1025, 1080}, Case{200000, 200000}})
    EXPECT_EQ(fastConvolveLength(c.n), c.want) << c.n;
}
