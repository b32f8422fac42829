/*
 * Checks the values a speaker device derives from its channels: the routing badge, the routed
 * channels, the meta line and equality. Small devices are built by withRoles, then changed field
 * by field. The last test checks the built-in sample list, on whose ids and channel numbering
 * other sample data depends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "model/SpeakerDevice.hpp"

namespace {
// Channel ids count from 1 in list order, so the channel at index 3 has id 4; the routing test
// relies on that.
SpeakerDevice withRoles(std::vector<RoleSet> roles) {
  SpeakerDevice d;
  d.id = "dev";
  int id = 1;
  for (RoleSet r : roles) d.chans.push_back({id++, r, 0.0});
  return d;
}
}  // namespace

TEST(SpeakerDevice, RoutingBadge) {
  struct Row {
    std::vector<RoleSet> roles;
    std::optional<std::string> badge;
  };
  // A channel without roles is not routed. Up to two routed channels show the union of their
  // roles; above that only their number is shown, so five channels with one empty give "4 CH".
  const Row rows[] = {
      {{}, std::nullopt},
      {{{}, {}}, std::nullopt},
      {{{Role::L}}, "L"},
      {{{Role::SUB}, {Role::C}}, "C+SUB"},         // union in role order, not channel order
      {{{Role::C, Role::SUB}, {}, {}}, "C+SUB"},   // one routed channel of three
      {{{Role::R}, {Role::L}, {}}, "L+R"},
      {{{Role::L}, {Role::L}}, "L"},               // the union has no duplicates
      {{{Role::L}, {Role::R}, {Role::C}}, "3 CH"}, // more than two routed channels
      {{{Role::L}, {}, {Role::R}, {Role::SUB}, {Role::SUB}}, "4 CH"},
  };
  for (const auto& r : rows) EXPECT_EQ(withRoles(r.roles).routingBadge(), r.badge);
}

TEST(SpeakerDevice, RoutedChannelsKeepChannelOrder) {
  auto d = withRoles({{}, {Role::R}, {}, {Role::L, Role::C}});
  auto routed = d.routedChannels();
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].id, 2);
  EXPECT_EQ(routed[1].id, 4);
  EXPECT_TRUE(d.isRouted());
  EXPECT_FALSE(withRoles({{}, {}}).isRouted());
}

TEST(SpeakerDevice, MetaLine) {
  auto d = withRoles({{}, {}});
  d.conn = "Bluetooth";
  d.lat = 180;
  // The channel count takes in unrouted channels too: both channels here have no role and still
  // give "2 ch".
  EXPECT_EQ(d.metaLine(), "Bluetooth \u00B7 2 ch \u00B7 180 ms");
  d.conn = "Wi-Fi node";
  d.chans.clear();
  d.lat = 0;
  EXPECT_EQ(d.metaLine(), "Wi-Fi node \u00B7 0 ch \u00B7 0 ms");
}

TEST(SpeakerDevice, ComparesByValue) {
  auto a = withRoles({{Role::L}});
  auto b = a;
  EXPECT_EQ(a, b);
  b.chans[0].trim = 0.5;
  EXPECT_NE(a, b);
  // Starting again from a keeps one difference at a time, so each inequality proves that its own
  // field is compared.
  b = a;
  b.dsp.delay = 1.0;
  EXPECT_NE(a, b);
  b = a;
  b.extra = "";
  EXPECT_NE(a, b);  // an empty extra is not an absent one
}

TEST(SampleSpeakers, HoldTheIdsTheSampleStatesUse) {
  auto list = sampleSpeakers();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().id, "jbl");
  std::set<std::string> ids;
  for (const auto& d : list) {
    // insert reports false in second when the id is already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(ids.insert(d.id).second) << "duplicate id " << d.id;
    EXPECT_FALSE(d.isNetworkNode());
    EXPECT_GE(d.x, 0.0);
    EXPECT_LE(d.x, 1.0);
    EXPECT_GE(d.y, 0.0);
    EXPECT_LE(d.y, 1.0);
    for (std::size_t i = 0; i < d.chans.size(); ++i) EXPECT_EQ(d.chans[i].id, static_cast<int>(i) + 1);
  }
  for (const char* id : {"jbl", "mac", "hp1", "bar"}) EXPECT_TRUE(ids.count(id)) << id;
  auto bar = std::find_if(list.begin(), list.end(), [](const auto& d) { return d.id == "bar"; });
  EXPECT_GE(bar->chans.size(), 4u);
  // A second call must give equal values, so the list may not depend on chance or on earlier
  // calls.
  EXPECT_EQ(sampleSpeakers(), list);  // fixed
}
