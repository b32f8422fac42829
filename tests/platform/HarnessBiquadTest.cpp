#include "platform/dsp/HarnessBiquad.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/dsp/XorShift.hpp"

namespace {

TEST(HarnessBiquad, DirectFormOneKeepsTheUnroundedFeedback) {
  EXPECT_TRUE(Harness::Biquad{}.run({}).empty());
  // y = x + 0.5 y1: an impulse gives 1, 0.5, 0.25, ... exactly.
  const Harness::Biquad echo{1, 0, 0, -0.5, 0};
  const std::vector<float> y = echo.run({1, 0, 0, 0});
  EXPECT_EQ(y, (std::vector<float>{1, 0.5f, 0.25f, 0.125f}));
  // 1/3 is not a float: the fed-back value stays double, so y[1] is float(1/3 + 1/9), not
  // float(float(1/3) / 3 + 1/3).
  const Harness::Biquad third{1.0 / 3, 0, 0, -1.0 / 3, 0};
  const std::vector<float> z = third.run({1, 1});
  EXPECT_EQ(z[1], static_cast<float>(1.0 / 3 + (1.0 / 3) * (1.0 / 3)));
}

TEST(HarnessBiquad, KWeightingIsTheTwoSectionsInOrder) {
  XorShift g(99);
  std::vector<float> x(4096);
  for (auto& v : x) v = g.bipolar();
  const std::vector<float> twoRuns =
      Harness::kWeightingHighPass48k().run(Harness::kWeightingShelf48k().run(x));
  EXPECT_EQ(Harness::kWeighted48k(x.data(), x.size()), twoRuns);
  // About +4 dB at high frequencies, nothing at DC.
  std::vector<float> nyquist(4096), dc(4096, 0.5f);
  for (size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = i % 2 ? -0.5f : 0.5f;
  EXPECT_NEAR(20 * std::log10(std::fabs(Harness::kWeighted48k(nyquist.data(), 4096).back()) / 0.5), 4.0, 0.3);
  EXPECT_NEAR(Harness::kWeighted48k(dc.data(), 4096).back(), 0.0f, 1e-3f);
}

}  // namespace
