#include "platform/dsp/FullyConnectedLayer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"

namespace {

using Activation = FullyConnectedLayer::Activation;

// The (8, 4) test matrix: w[k] = (k mod 5) * 0.1 - 0.2, so input i feeds output j through
// w[4 i + j].
std::vector<float> testWeights() {
  std::vector<float> w(32);
  for (int k = 0; k < 32; ++k) w[size_t(k)] = float(k % 5) * 0.1f - 0.2f;
  return w;
}

std::unique_ptr<FullyConnectedLayer> testLayer(Activation act) {
  return FullyConnectedLayer::make(8, 4, testWeights(), std::vector<float>(4, 0.05f), act);
}

}  // namespace

// Input 0.3 everywhere: before the rectifier output j is 0.05 + 0.3 * sum_i w[4 i + j]. By hand
// the column sums are 0.1, -0.1, -0.3 and 0.0, so the outputs are 0.08, 0.02, -0.04 and 0.05;
// the rectifier turns the negative one into 0 and keeps the others.
TEST(FullyConnectedLayer, HandComputedOutputs) {
  const std::vector<float> w = testWeights();
  const std::array<float, 8> in = {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f};
  struct Case {
    Activation act;
    std::array<double, 4> want;
  };
  for (const Case& c : {Case{Activation::identity, {0.08, 0.02, -0.04, 0.05}},
                        Case{Activation::relu, {0.08, 0.02, 0.0, 0.05}}}) {
    auto layer = testLayer(c.act);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->inputs(), 8);
    EXPECT_EQ(layer->outputs(), 4);
    std::array<float, 4> out = {9, 9, 9, 9};
    ASSERT_TRUE(layer->apply(in, out));
    for (int j = 0; j < 4; ++j) {
      double column = 0;
      for (int i = 0; i < 8; ++i) column += w[size_t(4 * i + j)];
      double formula = 0.05 + 0.3 * column;
      if (c.act == Activation::relu) formula = std::max(formula, 0.0);
      EXPECT_NEAR(out[size_t(j)], c.want[size_t(j)], 1e-6) << "output " << j;
      EXPECT_NEAR(out[size_t(j)], formula, 1e-6) << "output " << j;
    }
  }
}

// Each input reaches the outputs through its own row: a one-hot input reads out that row plus
// the bias, so a transposed matrix would show.
TEST(FullyConnectedLayer, OneHotInputReadsItsRow) {
  auto layer = testLayer(Activation::identity);
  ASSERT_NE(layer, nullptr);
  const std::vector<float> w = testWeights();
  for (int i = 0; i < 8; ++i) {
    std::array<float, 8> in{};
    in[size_t(i)] = 1.0f;
    std::array<float, 4> out{};
    ASSERT_TRUE(layer->apply(in, out));
    for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(out[size_t(j)], 0.05f + w[size_t(4 * i + j)]) << i << "," << j;
  }
}

// A NaN input gives NaN outputs through the rectifier: a broken layer never reads as 0.
TEST(FullyConnectedLayer, NaNPassesTheRectifier) {
  auto layer = testLayer(Activation::relu);
  ASSERT_NE(layer, nullptr);
  std::array<float, 8> in{};
  in[0] = std::numeric_limits<float>::quiet_NaN();
  std::array<float, 4> out{};
  ASSERT_TRUE(layer->apply(in, out));
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

// Shapes that are not one give no layer; vectors of the wrong length are refused untouched.
TEST(FullyConnectedLayer, RefusesBadShapes) {
  struct Case {
    int inputs, outputs;
    size_t weights, bias;
  };
  for (const Case& c : {Case{0, 4, 0, 4}, Case{8, 0, 0, 0}, Case{-1, 4, 4, 4}, Case{8, 4, 31, 4},
                        Case{8, 4, 33, 4}, Case{8, 4, 32, 3}, Case{8, 4, 32, 0}}) {
    EXPECT_EQ(FullyConnectedLayer::make(c.inputs, c.outputs, std::vector<float>(c.weights, 0.1f),
                                        std::vector<float>(c.bias, 0.0f), Activation::relu),
              nullptr)
        << c.inputs << "x" << c.outputs << " w" << c.weights << " b" << c.bias;
  }
  auto layer = testLayer(Activation::relu);
  ASSERT_NE(layer, nullptr);
  std::array<float, 8> in{};
  std::array<float, 7> shortIn{};
  std::array<float, 4> out = {7, 7, 7, 7};
  std::array<float, 5> longOut = {7, 7, 7, 7, 7};
  EXPECT_FALSE(layer->apply(shortIn, out));
  EXPECT_FALSE(layer->apply(in, longOut));
  for (float v : out) EXPECT_EQ(v, 7.0f);
  for (float v : longOut) EXPECT_EQ(v, 7.0f);
}

// Applying allocates nothing (the layer is made before the window).
TEST(FullyConnectedLayer, ApplyAllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  auto layer = testLayer(Activation::relu);
  ASSERT_NE(layer, nullptr);
  std::array<float, 8> in = {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f};
  std::array<float, 4> out{};
  const uint64_t before = AllocationProbe::threadCount();
  for (int i = 0; i < 1000; ++i) {
    in[0] = float(i % 7) * 0.1f;
    layer->apply(in, out);
  }
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_TRUE(std::isfinite(out[0]));
}
