#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/dsp/Goertzel.hpp"

TEST(dspkitGoertzel, AmplitudeOfASineAtItsFrequency) {
  std::vector<float> x(4800);
  for (int n = 0; n < 4800; ++n) x[size_t(n)] = float(0.25 * std::sin(2 * M_PI * 140 * n / 48000));
  EXPECT_NEAR(Goertzel::amplitude(x.data(), 4800, 140), 0.25, 1e-6);
  // 4800 samples hold whole periods of 140 Hz and of 150 Hz: the other bin reads nothing.
  EXPECT_NEAR(Goertzel::amplitude(x.data(), 4800, 150), 0.0, 1e-6);
  // Another sample rate: 0.5 at 1 kHz sampled at 44.1 kHz over 441 samples (10 periods).
  std::vector<float> y(441);
  for (int n = 0; n < 441; ++n) y[size_t(n)] = float(0.5 * std::cos(2 * M_PI * 1000 * n / 44100.0));
  EXPECT_NEAR(Goertzel::amplitude(y.data(), 441, 1000, 44100), 0.5, 1e-6);
  EXPECT_EQ(Goertzel::amplitude(x.data(), 0, 140), 0.0);
}
