#include <gtest/gtest.h>

#include "uilogic/ListenPanelLogic.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace ListenPanelLogicTestCases {

using namespace ListenPanelLogic;

namespace {

SpeakerDevice listenSpeaker(const std::string& id, bool routed, int lat = 0) {
  SpeakerDevice d;
  d.id = id;
  d.name = id;
  d.lat = lat;
  d.chans.push_back(ChannelState{1, routed ? RoleSet{Role::L} : RoleSet{}, 0});
  return d;
}

}  // namespace

TEST(ListenPanelLogic, ViewFollowsTheSelectionSize) {
  EXPECT_EQ(viewFor({}), View::empty);
  EXPECT_EQ(viewFor({listenSpeaker("a", true)}), View::one);
  EXPECT_EQ(viewFor({listenSpeaker("a", true), listenSpeaker("b", false)}), View::multi);
}

TEST(ListenPanelLogic, StateLine) {
  struct Case {
    bool routed;
    DeviceMeasurement m;
    std::string line;
  };
  DeviceMeasurement trimSmall, trimBig, measured;
  trimSmall.levelTrimDB = 0.04;
  trimBig.levelTrimDB = -2.26;
  measured.measuredArrivalMs = 31.6;
  measured.levelTrimDB = 1.5;
  const Case cases[] = {
      {true, {}, "Routed \u00b7 24 ms reported"},
      {true, trimSmall, "Routed \u00b7 24 ms reported"},
      {false, {}, "Not routed \u00b7 24 ms reported"},
      {true, trimBig, "Routed \u00b7 24 ms reported \u00b7 -2.3 dB"},
      {false, measured, "Not routed \u00b7 +32 ms measured \u00b7 +1.5 dB"},
  };
  for (const auto& c : cases) EXPECT_EQ(stateLine(listenSpeaker("a", c.routed, 24), c.m), c.line);
}

// A routed speaker that is gone (lost, keeping its place) reads "Away", not "Routed", and its
// empty lane list says that it is away, not that nothing is routed to it; a present routed
// speaker with no lane keeps the routing text.
TEST(ListenPanelLogic, AnAwaySpeakerSaysItIsAway) {
  SpeakerDevice away = listenSpeaker("a", true, 24);
  away.status = DeviceStatus::lost;
  EXPECT_EQ(stateLine(away, {}), "Away \u00b7 24 ms reported");
  EXPECT_EQ(noLanesText(away), kAwayLanes);
  SpeakerDevice here = listenSpeaker("a", true, 24);
  here.status = DeviceStatus::connected;
  EXPECT_EQ(stateLine(here, {}), "Routed \u00b7 24 ms reported");
  EXPECT_EQ(noLanesText(here), kNothingRouted);
}

TEST(ListenPanelLogic, LaneTooltips) {
  EXPECT_EQ(laneTooltip("Den", {"L", "music", "50%"}),
            "Den carries 50% of the front left (L) lane \u2014 the rest comes from other speakers");
  EXPECT_EQ(laneTooltip("Den", {"SUB", "music", ""}), "Den carries the bass (SUB) lane");
}

TEST(ListenPanelLogic, GroupChipsTargetOnlyThoseThatFollowTheGroup) {
  SpeakerDevice a = listenSpeaker("a", true), b = listenSpeaker("b", true);
  b.muted = true;
  GroupChip mute = groupMute({a, b});
  EXPECT_EQ(mute.title, "Mute all");
  EXPECT_EQ(mute.targets, std::vector<std::string>{"a"});
  a.muted = true;
  mute = groupMute({a, b});
  EXPECT_EQ(mute.title, "Unmute all");
  EXPECT_EQ(mute.targets, (std::vector<std::string>{"a", "b"}));

  a.solo = true;
  GroupChip solo = groupSolo({a, b});
  EXPECT_EQ(solo.title, "Solo group");
  EXPECT_EQ(solo.targets, std::vector<std::string>{"b"});
  b.solo = true;
  EXPECT_EQ(groupSolo({a, b}).title, "Unsolo group");
}

}  // namespace ListenPanelLogicTestCases
