/*
 * Checks that EngineState can be built by position, copies and compares by value, and that
 * trimmingNetLanes returns a new state in which a network device keeps only the channels whose
 * index is below its lane count. Other devices and the remaining fields come through unchanged.
 */
#include <gtest/gtest.h>

#include "model/EngineState.hpp"

namespace {
// The trim follows from the index (index 1 gives 0.5), so a channel can be recognised after the
// trimming.
DeviceRenderState device(std::string uid, std::vector<int> indices) {
  DeviceRenderState d;
  d.uid = std::move(uid);
  for (int i : indices) d.channels.push_back(ChannelRender{i, {Role::L}, 0.5 * i});
  return d;
}
}  // namespace

TEST(EngineState, BuildsFieldByFieldInDeclarationOrder) {
  // These lists are filled by position, so a field added or moved in the middle of either struct
  // shifts the values behind it and must be carried over here.
  DeviceRenderState d{"ac",  {{0, {Role::L}, 0.0}, {1, {Role::R}, -1.5}},
                      DSPParams{1.0, 0.7, 0.5, 0.0, 120.0, 8.0, 1.0},
                      true,  false, 30.0, false, true, -30.0, AzimuthSource::drawn, false};
  EngineState s{1.0,   {d},   0.5,   false, true, true, true, false,
                0.0,   false, false, false, "ac", Role::C};
  EXPECT_EQ(s.devices[0].channels[1].trimDB, -1.5);
  EXPECT_EQ(s.devices[0].azimuthDeg, -30.0);
  EXPECT_EQ(s.auditionRole, Role::C);
  EXPECT_EQ(s.separation, 0.5);
  EngineState copy = s;
  EXPECT_EQ(copy, s);
  // A change deep inside the copy must make the two states unequal, so the comparison has to reach
  // the roles of each channel.
  copy.devices[0].channels[0].roles.insert(Role::SUB);
  EXPECT_NE(copy, s);
}

TEST(EngineState, TrimmingNetLanesKeepsLanesBelowTheCount) {
  EngineState s;
  s.master = 0.8;
  s.separation = 0.3;
  // The indices of "net:pi" are out of order on purpose: with 2 lanes, keeping the first two
  // entries would leave 0 and 3, while keeping indices below 2 leaves 0 and 1.
  s.devices = {device("net:pi", {0, 3, 1, 2}), device("usb", {0, 1, 2, 3}),
               device("net:phone", {2, 3}), device("net:other", {0, 5}),
               device("notnet:x", {0, 5})};
  // "usb" and "notnet:x" have entries to show that a count alone does not trim them, and
  // "net:absent" matches no device and adds none.
  const std::map<std::string, int> lanes = {
      {"net:pi", 2}, {"net:phone", 1}, {"usb", 1}, {"notnet:x", 1}, {"net:absent", 4}};
  EngineState t = s.trimmingNetLanes(lanes);

  ASSERT_EQ(t.devices.size(), s.devices.size());
  auto indices = [](const DeviceRenderState& d) {
    std::vector<int> v;
    for (const auto& c : d.channels) v.push_back(c.index);
    return v;
  };
  EXPECT_EQ(indices(t.devices[0]), (std::vector<int>{0, 1}));  // order kept
  EXPECT_EQ(t.devices[0].channels[1].trimDB, 0.5);              // channels copied whole
  EXPECT_EQ(t.devices[1], s.devices[1]);                        // not a node: unchanged
  EXPECT_EQ(t.devices[2].uid, "net:phone");                     // emptied, still present
  EXPECT_TRUE(t.devices[2].channels.empty());
  EXPECT_EQ(t.devices[3], s.devices[3]);                        // no entry: unchanged
  EXPECT_EQ(t.devices[4], s.devices[4]);                        // "net:" must be a prefix
  EXPECT_EQ(t.master, 0.8);
  EXPECT_EQ(t.separation, 0.3);
  EXPECT_EQ(s.devices[0].channels.size(), 4u);                  // the original is untouched

  EXPECT_EQ(s.trimmingNetLanes({}), s);
  // No index is below zero or a negative count, so both devices lose all their channels but stay
  // in the list.
  EngineState zero = s.trimmingNetLanes({{"net:pi", 0}, {"net:other", -3}});
  EXPECT_TRUE(zero.devices[0].channels.empty());
  EXPECT_TRUE(zero.devices[3].channels.empty());
}
