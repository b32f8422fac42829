#include "render/LoudnessLeveler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Runs blocks of a 500 Hz tone through the leveler and returns the last block's output peak.
float runBlocks(LoudnessLeveler& lev, int blocks, float amp, bool enabled, double& phi) {
  std::vector<float> l(512), r(512);
  float peak = 0;
  for (int b = 0; b < blocks; ++b) {
    for (int f = 0; f < 512; ++f) {
      l[size_t(f)] = r[size_t(f)] = amp * float(std::sin(phi));
      phi += 2 * M_PI * 500 / 48000;
    }
    LoudnessLeveler::Block blk{l.data(), r.data(), {}, 0, 0.f, 512};
    lev.process(blk, enabled, 0.f, false, false);
    peak = 0;
    for (float v : l) peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

}  // namespace

// Switching the leveler off glides its lift back to 0 dB without a step, after which the
// programme passes bit for bit.
TEST(LoudnessLeveler, SwitchingOffGlidesHomeThenPassesUntouched) {
  LoudnessLeveler lev(48000);
  double phi = 0;
  runBlocks(lev, 600, 0.02f, true, phi);
  EXPECT_NEAR(lev.gainDB(), LoudnessLeveler::kMaxLiftDB, 0.01);
  float last = lev.gainDB();
  const float maxStep = float(LoudnessLeveler::kReleaseDBPerSec * 512 / 48000) + 1e-4f;
  for (int b = 0; b < 200; ++b) {
    runBlocks(lev, 1, 0.02f, false, phi);
    EXPECT_LE(std::fabs(lev.gainDB() - last), maxStep);
    last = lev.gainDB();
  }
  EXPECT_EQ(lev.gainDB(), 0.f);
  std::vector<float> l(512, 0.0123f), r(512, -0.0456f);
  LoudnessLeveler::Block blk{l.data(), r.data(), {}, 0, 0.f, 512};
  lev.process(blk, false, 0.f, false, false);
  EXPECT_EQ(l[511], 0.0123f);
  EXPECT_EQ(r[0], -0.0456f);
}
