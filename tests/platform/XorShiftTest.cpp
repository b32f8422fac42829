#include <gtest/gtest.h>

#include <cmath>

#include "platform/dsp/XorShift.hpp"

TEST(dspkitXorShift, FirstOutputsFromStateOne) {
  XorShift g;
  g.s = 1;
  EXPECT_EQ(g.bipolar(), -1.0f);
  EXPECT_EQ(g.s, 1082269761ull);
  // The same step continued: the values come from each new state.
  uint64_t s = 1082269761ull;
  for (int i = 0; i < 5; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    EXPECT_EQ(g.bipolar(), float(s >> 11) * 0x1.0p-52f - 1.0f) << i;
    EXPECT_EQ(g.s, s);
  }
}

TEST(dspkitXorShift, SeedsAndRange) {
  EXPECT_EQ(XorShift(0).s, 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(XorShift(53010).s, 53010ull);
  XorShift zero;
  zero.s = 0;  // a state of 0 set directly stays 0
  EXPECT_EQ(zero.bipolar(), -1.0f);
  EXPECT_EQ(zero.s, 0ull);

  XorShift a(12079), b(12079);
  double sum = 0;
  for (int i = 0; i < 100000; ++i) {
    const float v = a.bipolar();
    ASSERT_GE(v, -1.0f);
    ASSERT_LE(v, 1.0f);
    sum += v;
    const double d = b.bipolarDouble();
    ASSERT_GE(d, -1.0);
    ASSERT_LT(d, 1.0);
    ASSERT_NEAR(d, v, 1e-7);  // same step, only the rounding differs
  }
  EXPECT_NEAR(sum / 100000, 0.0, 0.01);
}
