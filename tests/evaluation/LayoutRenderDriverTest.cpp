/*
 * Renders seeded noise through layoutRenderEx for a left and right pair and holds each lane to its
 * input channel, sample by sample. The helpers build the input and the devices, and render() fills
 * in the remaining arguments. The expected samples are computed from the input and skip, so no
 * recorded figures are needed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "evaluation/LayoutRenderDriver.hpp"
#include "render/LayoutDecision.hpp"

using namespace HarnessSelfTest;

namespace {

// The fixed seed repeats the same noise on every run. Channels draw in turn from one generator, so
// they differ and swapped lanes would show.
LayoutInput noise(int frames, int channels = 2, uint32_t seed = 5, float rms = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.f, rms);
  LayoutInput in;
  in.chans.assign(size_t(channels), std::vector<float>(size_t(frames)));
  for (auto& c : in.chans) {
    for (float& x : c) x = g(rng);
  }
  return in;
}

LayoutDev dev(const std::string& uid, std::vector<std::vector<Role>> chans,
              std::optional<double> az = std::nullopt) {
  return LayoutDev{uid, std::move(chans), 30, false, az};
}

std::vector<LayoutDev> stereoPair() { return {dev("L", {{Role::L}}), dev("R", {{Role::R}})}; }

std::vector<LayoutDev> r5() {
  const double a = LayoutLaw::a16();
  return {dev("L", {{Role::L}}, -30), dev("L2", {{Role::L}}, -a), dev("C", {{Role::C}}, 0),
          dev("R2", {{Role::R}}, a), dev("R", {{Role::R}}, 30)};
}

LayoutRenderResult render(const std::vector<LayoutDev>& devs, const LayoutInput& in, int skip = 0,
                          const LayoutRenderOpts& o = {}, double separation = 0,
                          LayoutLeg leg = LayoutLeg::all, double ambience = 0) {
  return layoutRenderEx(devs, in, separation, {}, ambience, leg, {}, skip, true, false, o);
}

}  // namespace

// At neutral settings a lane is its input channel delayed by exactly 1,536 samples, which the
// trim of skip + 768 turns into delivered d = input skip - 768 + d.
TEST(LayoutRenderDriver, NeutralLanesAreTheInputBitForBit) {
  const LayoutInput in = noise(120000);
  for (int skip : {24000, 0, 96000}) {
    const LayoutRenderResult r = render(stereoPair(), in, skip);
    ASSERT_EQ(r.lanes.size(), 2u);
    for (int lane = 0; lane < 2; ++lane) {
      const auto& got = r.lanes[size_t(lane)];
      // With skip 24000 this leaves 120000 - 24000 - 768 = 95232 samples.
      ASSERT_EQ(got.size(), size_t(120000 - skip - 768)) << skip;
      for (size_t d = 0; d < got.size(); ++d) {
        // Signed, because skip 0 starts at -768: the first 768 delivered samples precede the input
        // and must be zero.
        const long i = long(skip) - 768 + long(d);
        const float want = i < 0 ? 0.f : in.chans[size_t(lane)][size_t(i)];
        // Comparing bit patterns also tells -0 from +0, which a float comparison would treat as
        // equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(got[d]), std::bit_cast<uint32_t>(want))
            << "skip " << skip << " lane " << lane << " d " << d << " got " << got[d] << " want " << want;
      }
    }
  }
}
