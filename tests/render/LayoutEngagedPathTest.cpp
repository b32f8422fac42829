// The engaged layout path through the kernel: physical outcomes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "LayoutFixtures.hpp"
#include "render/EngineCore.hpp"
#include "render/RenderPlanBuilder.hpp"

using namespace layout_fixtures;

namespace {

struct Rendered {
  std::vector<std::vector<float>> out;  // per device channel
  std::vector<float> inL, inR;
};

// Renders `seconds` of a stereo scene (a centre voice, a source panned left, independent side
// noise) through the devices; layout on, forced as asked. direct scales the voice and the
// panned source (0: the independent side noise alone).
Rendered render(const std::vector<Dev>& devs, bool layoutOn, bool force, double seconds, uint8_t step5 = 0,
                double separation = 1.0, bool additive = true, float ceiling = 1.f, float direct = 1.f) {
  RenderPlanArgs a;
  a.state = stateOf(devs, separation);
  int off = 0;
  for (const Dev& d : devs) {
    a.channelOffset[d.uid] = off;
    off += int(d.chans.size());
  }
  a.totalOutputChannels = 2 + off;
  a.layoutRender = layoutOn;
  a.layoutForce = force;
  a.additive = additive;
  CarriedStates carried;
  EngineCore core;
  auto front = std::make_shared<RenderFrontEnd>(48000);
  front->layoutStep5 = step5;
  front->bus.setSectorCeiling(ceiling);
  core.installFront(front);
  core.publish(buildRenderPlan(a, carried));
  const int calls = int(seconds * 48000 / 512);
  TestABL in({{2, 512}}), out({{uint32_t(a.totalOutputChannels), 512}});
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0, 0.05f);
  Rendered r;
  r.out.resize(size_t(off));
  for (int c = 0; c < calls; ++c) {
    float* d = in.buffer(0).data;
    for (int f = 0; f < 512; ++f) {
      const float voice = direct * g(rng), left = direct * g(rng), sideL = 0.5f * g(rng), sideR = 0.5f * g(rng);
      d[2 * f] = voice + 0.9f * left + sideL;
      d[2 * f + 1] = voice + 0.3f * left + sideR;
      r.inL.push_back(d[2 * f]);
      r.inR.push_back(d[2 * f + 1]);
    }
    core.render(in.view(), out.view(), 0, false);
    const float* o = out.buffer(0).data;
    for (int f = 0; f < 512; ++f) {
      for (int ch = 0; ch < off; ++ch) r.out[size_t(ch)].push_back(o[f * (2 + off) + 2 + ch]);
    }
  }
  return r;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(to - from));
}

}  // namespace

double maxAbsDiff(const Rendered& a, const Rendered& b, size_t from) {
  double m = 0;
  for (size_t ch = 0; ch < a.out.size(); ++ch) {
    for (size_t i = from; i < a.out[ch].size(); ++i) {
      m = std::max(m, double(std::fabs(a.out[ch][i] - b.out[ch][i])));
    }
  }
  return m;
}

// Where the role map must agree with the engaged path: with the sector ceiling at 0 on rooms
// whose centre share sits on a centre device at 0°, and at separation 0 on any room. With the
// ceiling free the engaged path steers, and two engaged renders are bit-identical.
TEST(layout_engaged, AgreesWithTheRoleMapWhereNothingIsSteered) {
  const size_t from = size_t(2.0 * 48000);
  struct Case {
    const char* id;
    std::vector<Dev> devs;
    bool force;
    double separation;
    float ceiling;
  };
  for (const Case& c : {Case{"T3", t3(), true, 1.0, 0.f}, Case{"R5", r5(), false, 1.0, 0.f},
                        Case{"T3", t3(), true, 0.5, 0.f}, Case{"R5", r5(), false, 0.5, 0.f},
                        Case{"R5", r5(), false, 0.0, 1.f}, Case{"R4", r4(), false, 0.0, 1.f},
                        Case{"T3", t3(), true, 0.0, 1.f}}) {
    const Rendered engaged = render(c.devs, true, c.force, 2.5, 0, c.separation, true, c.ceiling);
    const Rendered shipped = render(c.devs, false, false, 2.5, 0, c.separation, true, c.ceiling);
    EXPECT_LE(maxAbsDiff(engaged, shipped, from), 1e-6) << c.id << " sep " << c.separation;
  }
  const Rendered a = render(r5(), true, false, 2.5);
  const Rendered b = render(r5(), true, false, 2.5);
  EXPECT_GT(maxAbsDiff(a, render(r5(), false, false, 2.5), from), 1e-3);
  EXPECT_EQ(maxAbsDiff(a, b, 0), 0.0);
}

// R5 engaged: every lane sounds, output stays finite and bounded, and the layout changes the
// output against the switch off; with every step-5 bit the same holds.
TEST(layout_engaged, R5EngagedDiffersFromTheRoleMapAndStaysBounded) {
  for (uint8_t bits : {uint8_t(0), uint8_t(7)}) {
    const Rendered on = render(r5(), true, false, 2.5, bits);
    const Rendered off = render(r5(), false, false, 2.5, bits);
    const size_t from = size_t(2.0 * 48000), to = on.out[0].size();
    double diff = 0;
    for (size_t ch = 0; ch < on.out.size(); ++ch) {
      for (size_t i = 0; i < to; ++i) ASSERT_TRUE(std::isfinite(on.out[ch][i]));
      const double level = rms(on.out[ch], from, to);
      EXPECT_GT(level, 0.005) << ch;
      EXPECT_LT(level, 0.5) << ch;
      for (size_t i = from; i < to; ++i) diff = std::max(diff, double(std::fabs(on.out[ch][i] - off.out[ch][i])));
    }
    EXPECT_GT(diff, 1e-3) << int(bits);
  }
}

// The rear-to-front floor (step-5 bit 2) feeds the rears the decorrelated residual only where
// their own diffuse weight is under the floor: never under the additive law.
TEST(layout_engaged, DiffuseFloorReachesRearsOnlyOffTheAdditiveLaw) {
  std::vector<Dev> devs = r5();
  devs.push_back({"RL", {{Role::RL}}, std::nullopt});
  devs.push_back({"RR", {{Role::RR}}, std::nullopt});
  const size_t rl = 5;
  auto maxDiff = [&](const Rendered& x, const Rendered& y) {
    double d = 0;
    for (size_t i = size_t(2.0 * 48000); i < x.out[rl].size(); ++i) {
      d = std::max(d, double(std::fabs(x.out[rl][i] - y.out[rl][i])));
    }
    return d;
  };
  const Rendered addFloor = render(devs, true, false, 2.5, 2, 1.0, true);
  const Rendered addNone = render(devs, true, false, 2.5, 0, 1.0, true);
  EXPECT_EQ(maxDiff(addFloor, addNone), 0.0);
  // Under the shared law the room engages only when forced.
  const Rendered floor = render(devs, true, true, 2.5, 2, 1.0, false);
  const Rendered none = render(devs, true, true, 2.5, 0, 1.0, false);
  EXPECT_GT(maxDiff(floor, none), 1e-3);
}

// The decorrelated residual replaces the D the role map plays at the weight gD(s), not s: on
// diffuse input the engaged lanes keep their level at every separation with the decorrelator
// on (a linear weight loses about 3 dB of D at separation 0.5).
TEST(layout_engaged, DecorrelatedResidualKeepsTheDiffuseLevel) {
  const size_t from = size_t(2.0 * 48000);
  for (double sep : {0.25, 0.5, 0.75, 1.0}) {
    const Rendered with = render(r5(), true, false, 2.5, 1, sep, true, 1.f, 0.f);
    const Rendered without = render(r5(), true, false, 2.5, 0, sep, true, 1.f, 0.f);
    for (size_t ch : {size_t(0), size_t(1), size_t(3), size_t(4)}) {  // every lane but C plays D
      const size_t to = with.out[ch].size();
      const double db = 20 * std::log10(rms(with.out[ch], from, to) / rms(without.out[ch], from, to));
      EXPECT_NEAR(db, 0.0, 1.0) << "sep " << sep << " lane " << ch;
    }
  }
}
