#include "diagnostics/reports/ArraySumDiag.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "render/SignalLevel.hpp"

using HarnessSelfTest::sumLanes;

// The array sum: no lanes give nothing; lanes of different lengths sum to the shortest, sample
// by sample in lane order.
TEST(ArraySumDiag, SumLanes) {
  EXPECT_TRUE(sumLanes({}).empty());
  EXPECT_TRUE(sumLanes({{1.0f, 2.0f}, {}}).empty());
  EXPECT_EQ(sumLanes({{1.0f, 2.0f, 3.0f}, {0.5f, -2.0f}, {0.25f, 4.0f, 9.0f}}),
            (std::vector<float>{1.75f, 4.0f}));
  // Single precision from 0 in lane order: 1e8 + 1 - 1e8 rounds the 1 away.
  EXPECT_EQ(sumLanes({{1e8f}, {1.0f}, {-1e8f}}), (std::vector<float>{0.0f}));
}

// The level every row and lane line prints: silence and an empty signal read -160 dB.
TEST(ArraySumDiag, LevelOfSilenceAndSignals) {
  struct Case {
    std::vector<float> x;
    double dB;
  };
  const Case cases[] = {
      {{}, -160.0},
      {std::vector<float>(1000, 0.0f), -160.0},
      {std::vector<float>(48, 1.0f), 0.0},
      {{0.5f, -0.5f, 0.5f, -0.5f}, -6.020599913279624},
      {{1e-9f, -1e-9f}, -160.0},  // below the 1e-16 floor
  };
  for (const Case& c : cases) EXPECT_NEAR(SignalLevel::levelDB(c.x), c.dB, 1e-9) << c.x.size();
}
