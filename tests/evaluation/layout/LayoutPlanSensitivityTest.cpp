/*
 * Checks that small edits to a render plan show up in its fingerprint. The functions under test
 * count the edits they try and the edits that changed the fingerprint, separately for channels,
 * indexes, devices and the plan, and the tests compare the two counts. Golden rooms must reach
 * full counts; hand-made plans cover empty devices, repeated uids and values that cannot be
 * raised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation/LayoutGoldenRooms.hpp"
#include "evaluation/layout/LayoutPlanSensitivity.hpp"

using namespace HarnessSelfTest;

// Both zeros step to the smallest denormal and negative infinity to the lowest finite value.
// Positive infinity and NaN stay put, so an edit built on such a step changes nothing there.
TEST(LayoutPlanSensitivity, UlpUp) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ulpUp(0.0f), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(ulpUp(-0.0f), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(ulpUp(-inf), -std::numeric_limits<float>::max());
  EXPECT_EQ(ulpUp(inf), inf);
  EXPECT_TRUE(std::isnan(ulpUp(NAN)));
  EXPECT_GT(ulpUp(1.0f), 1.0f);
  EXPECT_GT(ulpUp(-1.0f), -1.0f);
}

TEST(LayoutPlanSensitivity, EveryEditOfTheGoldenRoomsChangesTheFingerprint) {
  for (const auto& [id, devs] : layout_rooms::golden()) {
    const LayoutSensitivity s = layoutPlanSensitivity(devs, 1.0);
    int channels = 0;
    for (const LayoutDev& d : devs) channels += int(d.chans.size());
    // A room of five one-channel devices gives 135 channel edits, 5 index edits, 10 device edits
    // and 1 plan edit.
    EXPECT_EQ(s.total, 27 * channels) << id;
    EXPECT_EQ(s.changed, s.total) << id;
    EXPECT_TRUE(s.identity) << id;
    EXPECT_EQ(s.indexTotal, channels) << id;
    EXPECT_EQ(s.indexChanged, s.indexTotal) << id;
    EXPECT_EQ(s.deviceTotal, 2 * int(devs.size())) << id;
    EXPECT_EQ(s.deviceChanged, s.deviceTotal) << id;
    EXPECT_EQ(s.planChanged, 1) << id;
    EXPECT_EQ(s.planTotal, 1) << id;
    EXPECT_TRUE(s.audit.ok) << id << ": " << s.audit.detail;
    // The audit counts declared fields, so the number is the same whatever the size of the room.
    EXPECT_EQ(s.audit.fields, 140) << id;
  }
}

TEST(LayoutPlanSensitivity, Edges) {
  const LayoutSensitivity none = layoutPlanSensitivity({}, 1.0);
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.indexTotal, 0);
  EXPECT_EQ(none.deviceTotal, 0);
  EXPECT_TRUE(none.identity);
  // The edit of the separation needs no device, so one plan edit remains even in an empty room.
  EXPECT_EQ(none.planTotal, 1);
  EXPECT_EQ(none.audit, (LayoutFieldAudit{false, 0, "no device"}));

  // The builder leaves a device without channels out; a plan that holds one still gives it
  // its two gain edits. Two devices with one uid: each gain edit raises both, and both edits
  // change the fingerprint.
  RenderPlan p = RenderPlan::make(48000, TapMap::legacy714);
  DevicePlan silent;
  silent.uid = "x";
  p.devices = {silent};
  const LayoutSensitivity s = layoutPlanSensitivity(p);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.deviceTotal, 2);
  EXPECT_EQ(s.deviceChanged, 2);
  EXPECT_EQ(s.audit.detail, "no device");

  DevicePlan a;
  a.uid = "a";
  a.ambGain = 0.5f;
  a.channels = {ChannelPlan{}};
  p.devices = {a, a};
  const LayoutSensitivity twins = layoutPlanSensitivity(p);
  EXPECT_EQ(twins.deviceTotal, 4);
  EXPECT_EQ(twins.deviceChanged, 4);
  EXPECT_EQ(twins.changed, twins.total);
}

TEST(LayoutPlanSensitivity, NonFiniteValuesDoNotMove) {
  RenderPlan p = RenderPlan::make(48000, TapMap::legacy714);
  DevicePlan d;
  d.uid = "d";
  ChannelPlan c;
  c.gainTarget = 1;
  c.cfGain = std::numeric_limits<float>::infinity();
  c.pureCtrW = NAN;
  d.channels = {c};
  p.devices = {d};
  p.separation = NAN;
  const LayoutSensitivity s = layoutPlanSensitivity(p);
  EXPECT_EQ(s.total, 27);
  // The infinite cfGain and the NaN pureCtrW are still tried but cannot move, so 2 of the 27 edits
  // leave the fingerprint alone. The NaN separation does the same to the plan edit.
  EXPECT_EQ(s.changed, 25);
  EXPECT_EQ(s.planChanged, 0);
  EXPECT_EQ(s.planTotal, 1);
}

TEST(LayoutPlanSensitivity, LayoutRows) {
  const LayoutLfSensitivity r5 = layoutLfSensitivity(layout_rooms::r5(), false);
  EXPECT_TRUE(r5.engaged);
  EXPECT_GT(r5.total, 1);
  EXPECT_EQ(r5.changed, r5.total);
  // One edit flips the engaged flag and each row adds 13, so five rows would give 1 + 65 = 66.
  EXPECT_EQ((r5.total - 1) % 13, 0);

  // No layout rows: only the engaged flip, which adds or removes the engaged byte.
  const LayoutLfSensitivity plain = layoutLfSensitivity(layout_rooms::golden()[0].second, false);
  EXPECT_FALSE(plain.engaged);
  EXPECT_EQ(plain.total, 1);
  EXPECT_EQ(plain.changed, 1);
}
