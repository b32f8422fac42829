/*
 * Checks a round pad whose points blend voicing presets, along with the rules that name, store and
 * draw such a point. Pad coordinates have their origin at the centre, y pointing up and a rim at
 * radius 1. The tests cover the path from pointer to pad point, from point to blended parameters
 * or nearest preset, and through settings and back. A separate test covers which speakers are
 * affected and whether their presets agree.
 */
#include <gtest/gtest.h>

#include "platform/Settings.hpp"
#include "uilogic/VoicingPadLogic.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace VoicingPadLogicTestCases {

using namespace VoicingPadLogic;

namespace {

// Compares field by field with a tiny tolerance, because blended values come from floating-point
// sums that need not match the literals bit for bit.
void expectParams(const DSPParams& got, const DSPParams& want, const std::string& what) {
  EXPECT_NEAR(got.loud, want.loud, 1e-12) << what;
  EXPECT_NEAR(got.bass, want.bass, 1e-12) << what;
  EXPECT_NEAR(got.exciter, want.exciter, 1e-12) << what;
  EXPECT_NEAR(got.bleed, want.bleed, 1e-12) << what;
  EXPECT_NEAR(got.xover, want.xover, 1e-12) << what;
  EXPECT_NEAR(got.delay, want.delay, 1e-12) << what;
  EXPECT_NEAR(got.center, want.center, 1e-12) << what;
}

// Builds a speaker with one channel, which carries L when routed and no role otherwise, so the
// flag alone decides whether it counts as routed.
SpeakerDevice padDevice(const std::string& id, Preset preset, bool custom, bool routed = true) {
  SpeakerDevice d;
  d.id = id;
  d.preset = preset;
  d.presetIsCustom = custom;
  d.chans.push_back(ChannelState{1, routed ? RoleSet{Role::L} : RoleSet{}, 0});
  return d;
}

}  // namespace

TEST(VoicingPadLogic, BlendAtPolesCentreAndBetween) {
  // On a pole the blend must equal that preset alone, with no share from the others.
  for (const Pole& p : poles) expectParams(blend(p.direction), poleValues(p.preset), std::string(p.label));
  expectParams(blend({0, 0}), DSPParams{1.05, 0.7, 0.5, 0.175, 120, 8, 0.8875}, "centre");
  // A point this close to the centre must give the centre's values, not a jump towards one pole.
  expectParams(blend({0.00005, 0}), DSPParams{1.05, 0.7, 0.5, 0.175, 120, 8, 0.8875}, "near centre");
  expectParams(blend({0.5, 0.5}), DSPParams{1.15, 0.85, 0.55, 0.35, 120, 8, 0.775}, "(0.5, 0.5)");
}

TEST(VoicingPadLogic, NearestPoleKeepsTheEarlierOnTies) {
  // The diagonal points tie between two poles. Their results fit the order music, party, movie,
  // night with the earlier one winning. Up to 0.15 from the centre there is no nearest pole, while
  // 0.16 already has one.
  const std::pair<PadPoint, std::optional<Preset>> cases[] = {
      {{0.5, 0.5}, Preset::music},   {{0.5, -0.5}, Preset::party}, {{-0.5, -0.5}, Preset::movie},
      {{-0.5, 0.5}, Preset::music},  {{-0.9, 0.1}, Preset::night}, {{0.15, 0}, std::nullopt},
      {{0, -0.1}, std::nullopt},     {{0, 0}, std::nullopt},       {{0, -0.16}, Preset::movie},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(nearestPole(p), want) << p.x << "," << p.y;
  EXPECT_EQ(captionFor(false, std::nullopt), kNeutralCaption);
  // Mixed wins over a preset that is passed along with it.
  EXPECT_EQ(captionFor(true, Preset::night), kMixedCaption);
  EXPECT_EQ(captionFor(false, Preset::party), "Everything to every driver \u2014 maximum output.");
}

TEST(VoicingPadLogic, LoadPointNeedsBothNumbers) {
  auto s = Settings::inMemory();
  EXPECT_EQ(loadPoint(*s), (PadPoint{0, 0}));
  s->setDouble("tune.pad.x", 0.4);
  EXPECT_EQ(loadPoint(*s), (PadPoint{0, 0}));
  // A number stored as text does not count, so the point stays at the centre until y is a real
  // double.
  s->setString("tune.pad.y", "0.3");
  EXPECT_EQ(loadPoint(*s), (PadPoint{0, 0}));
  s->setDouble("tune.pad.y", -0.3);
  EXPECT_EQ(loadPoint(*s), (PadPoint{0.4, -0.3}));
  storePoint(*s, {-1, 0});
  EXPECT_EQ(loadPoint(*s), (PadPoint{-1, 0}));
}

TEST(VoicingPadLogic, TargetsMixedAndCustom) {
  const std::vector<SpeakerDevice> speakers = {padDevice("a", Preset::movie, false), padDevice("b", Preset::night, false),
                                               padDevice("c", Preset::music, false, false)};
  // Nothing selected: every routed speaker.
  auto all = targets(speakers, {}, false);
  // The third speaker has no routed channel and drops out. The two left hold movie and night,
  // which makes them mixed.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(selectionIsMixed(all, std::nullopt));
  EXPECT_FALSE(selectionIsCustom(all));
  EXPECT_FALSE(selectionIsMixed(all, Preset::movie));  // a shared preset is not mixed
  // A selection is taken as it is, routed or not.
  EXPECT_EQ(targets(speakers, {speakers[2]}, true).size(), 1u);
  // One custom target: custom, never mixed.
  auto custom = std::vector<SpeakerDevice>{padDevice("a", Preset::movie, true), speakers[1]};
  EXPECT_TRUE(selectionIsCustom(custom));
  EXPECT_FALSE(selectionIsMixed(custom, std::nullopt));
  // Nothing selected and nothing routed: neither.
  auto none = targets({speakers[2]}, {}, false);
  EXPECT_FALSE(selectionIsMixed(none, std::nullopt));
  EXPECT_FALSE(selectionIsCustom(none));
}

TEST(VoicingPadLogic, PointerMapping) {
  // Screen y grows downwards, so a pointer 50 above the centre gives +0.5.
  EXPECT_EQ(pointFromPointer(150, 50, 100, 100, 100), (PadPoint{0.5, 0.5}));
  // The offset of 300 and 400 is 500 long, five times the radius, and is scaled back to the rim in
  // the same direction.
  const PadPoint rim = pointFromPointer(100 + 300, 100 + 400, 100, 100, 100);  // far outside
  EXPECT_NEAR(rim.x, 0.6, 1e-12);
  EXPECT_NEAR(rim.y, -0.8, 1e-12);
  // Drawing flips y back and may use another radius than the pointer did, here 86 instead of 100.
  const auto at = drawnAt(rim, 100, 100, 86);
  EXPECT_NEAR(at[0], 100 + 0.6 * 86, 1e-12);
  EXPECT_NEAR(at[1], 100 + 0.8 * 86, 1e-12);
}

}  // namespace VoicingPadLogicTestCases
