// The discrete path's folds: the plan's fold lines for representative arrays, and taps whose
// extra channels are silent rendering exactly like a stereo tap.
#include <gtest/gtest.h>

#include <cmath>

#include "render/RenderKernel.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

// Builds a device with a single channel that carries just the given role, so the array's roles are
// exactly those a test lists.
DeviceRenderState oneRole(const std::string& uid, Role role) {
  DeviceRenderState d;
  d.uid = uid;
  d.channels = {ChannelRender{0, RoleSet{role}, 0.0}};
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  return d;
}

// Builds a plan with one device per role and returns its fold lines; nothing is rendered. Uids
// come from the position, so a role may appear twice.
std::vector<std::string> foldsFor(const std::vector<Role>& roles, const TapMap& map = TapMap::legacy714) {
  RenderPlanArgs a;
  int i = 0;
  for (Role r : roles) {
    const std::string uid = "d" + std::to_string(i);
    a.state.devices.push_back(oneRole(uid, r));
    // The increment comes last, so the uid and its channel offset share one number: d0 at 0, d1 at
    // 1.
    a.channelOffset[uid] = i++;
  }
  a.tapMap = map;
  // Carried state is new for each call, so one array cannot affect the next.
  CarriedStates carried;
  return buildRenderPlan(a, carried)->activeFolds;
}

}  // namespace

TEST(DiscreteFolds, foldsForEveryHeightCarrierCase) {
  using V = std::vector<std::string>;
  const std::vector<Role> bed = {Role::L, Role::R, Role::C, Role::SUB, Role::RL, Role::RR};
  auto with = [&](std::initializer_list<Role> extra) {
    // Works on a copy, so the bed stays unchanged between cases.
    auto r = bed;
    r.insert(r.end(), extra);
    return r;
  };
  // Text is compared exactly, including the arrow and the Unicode minus sign; an ASCII hyphen
  // would fail.
  EXPECT_EQ(foldsFor(with({Role::TL, Role::TR})), V{"tops \u2192 height pair \u22123 dB"});
  EXPECT_EQ(foldsFor(with({Role::TL})), V{"left tops \u2192 height, right \u2192 surrounds"});
  EXPECT_EQ(foldsFor(with({Role::TR})), V{"right tops \u2192 height, left \u2192 surrounds"});
  EXPECT_EQ(foldsFor(bed), V{"heights \u2192 surrounds \u22123 dB"});
}

TEST(DiscreteFolds, foldsOfASparseArrayInTheirOrder) {
  TapMap wide = TapMap::legacy714;
  // Gives the map a pair of wide channels, so that the wides' fold line is expected too.
  wide.wideLeft = 12;
  wide.wideRight = 13;
  const std::vector<std::string> want = {
      "heights \u2192 surrounds \u22123 dB", "surrounds \u2192 fronts \u22123 dB",
      "wides \u2192 front + surround \u22123 dB", "LFE \u2192 fronts, split",
      "centre \u2192 front pair, phantom"};
  // Vector equality also checks the order of the lines.
  EXPECT_EQ(foldsFor({Role::L, Role::R}, wide), want);
}

// A tap of 6 or 16 channels whose extra channels are silent renders exactly like a stereo tap.
TEST(DiscreteFolds, foldsNothingInFromSilentExtraChannels) {
  auto render = [](int n) {
    RenderPlanArgs a;
    DeviceRenderState d = oneRole("m", Role::L);
    d.channels.push_back(ChannelRender{1, RoleSet{Role::R}, 0.0});
    a.state.devices = {d};
    a.state.separation = 1.0;
    a.channelOffset = {{"m", 0}};
    a.tapOutputChannels = n;
    // Two output channels are added behind the tap's n for the device's left and right.
    a.totalOutputChannels = n + 2;
    CarriedStates carried;
    auto plan = buildRenderPlan(a, carried);
    RenderFrontEnd front(48000);
    TestABL in({{uint32_t(n), 512}}), out({{uint32_t(n + 2), 512}});
    std::vector<float> lane;
    // The phase lives outside the block loop, so the sine runs on unbroken over all 6144 frames.
    double phi = 0;
    for (int b = 0; b < 12; ++b) {
      for (int f = 0; f < 512; ++f) {
        const float v = float(0.2 * std::sin(phi));
        phi += 2 * M_PI * 440 / 48000;
        in.buffer(0).data[f * n] = v;
        // Half level on the right makes the two sides differ. Channels from 2 up are never
        // written.
        in.buffer(0).data[f * n + 1] = 0.5f * v;
      }
      renderPlanBuffers(*plan, in.view(), out.view(), front, 0, true, false);
      // Having more than two channels must not by itself switch the front end to discrete.
      EXPECT_FALSE(front.discreteActive);
      // Collects output channel n, the device's first. For the 6-channel tap that is index f * 8 +
      // 6.
      for (int f = 0; f < 512; ++f) lane.push_back(out.buffer(0).data[f * (n + 2) + n]);
    }
    return lane;
  };
  const auto stereo = render(2);
  for (int n : {6, 16}) {
    const auto wide = render(n);
    ASSERT_EQ(wide.size(), stereo.size());
    float worst = 0;
    // Compares by largest difference with a small tolerance, so rounding may differ between the
    // taps.
    for (size_t i = 0; i < wide.size(); ++i) worst = std::max(worst, std::fabs(wide[i] - stereo[i]));
    EXPECT_LT(worst, 1e-5f) << n << " channels";
  }
}
