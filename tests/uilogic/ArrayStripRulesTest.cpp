/*
 * Checks which words and colours the array strip shows for a given engine state. One table sends
 * device lists and flags through arrayHealth and compares the whole Health that comes back,
 * wording and colour pointer together. The second test calls the short text helpers directly, so a
 * changed wording fails there by itself.
 */
#include <gtest/gtest.h>

#include "uilogic/ArrayStripRules.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace ArrayStripRulesTestCases {

using namespace ArrayStripRules;

namespace {
// The device has one channel, carrying Role::L or no role at all, so a row can vary routing and
// connection status separately.
SpeakerDevice stripDevice(bool routed, DeviceStatus status) {
  SpeakerDevice d;
  d.id = "d";
  d.status = status;
  d.chans = {ChannelState{1, routed ? RoleSet{Role::L} : RoleSet{}}};
  return d;
}
}  // namespace

TEST(ArrayStripLogic, HealthTable) {
  const auto fine = stripDevice(true, DeviceStatus::connected);
  const auto lostRouted = stripDevice(true, DeviceStatus::lost);
  const auto lostIdle = stripDevice(false, DeviceStatus::lost);
  struct Case {
    const char* name;
    bool live;
    std::vector<SpeakerDevice> speakers;
    // A true coverage flag is the bad case: it gives "check routing" once no routed speaker is
    // lost. With sync false, an empty status no longer counts as acquiring.
    bool coverage, sync;
    std::string status;
    Health health;
  } cases[] = {
      {"stopped", false, {lostRouted}, true, true, "", {"standing by", nullptr}},
      {"lost without a routed channel", true, {fine, lostIdle}, false, true, "locked 2 µs", {"healthy", &D::locked}},
      {"lost and routed beats coverage", true, {fine, lostRouted}, true, true, "locked", {"speaker lost", &D::alert}},
      {"coverage warning", true, {fine}, true, true, "locked", {"check routing", &D::ink}},
      {"acquiring", true, {fine}, false, true, "acquiring", {"acquiring sync", &D::ink}},
      {"empty status acquires", true, {fine}, false, true, "", {"acquiring sync", &D::ink}},
      {"locked", true, {fine}, false, true, "locked \u00b1 3 µs", {"healthy", &D::locked}},
      {"sync off never acquires", true, {fine}, false, false, "", {"healthy", &D::ink2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(arrayHealth(c.live, c.speakers, c.coverage, c.sync, c.status), c.health) << c.name;
}

TEST(ArrayStripLogic, Texts) {
  EXPECT_EQ(engineValue(true, false, "1.9 ms"), "starting");
  EXPECT_EQ(engineValue(false, false, "1.9 ms"), "stopped");
  // The time is appended only in the running state; the two calls above pass the same text and it
  // is dropped.
  EXPECT_EQ(engineValue(false, true, "1.9 ms"), "running \u00b7 1.9 ms");
  EXPECT_EQ(outputValue(4), "Output \u00b7 4 ch");
  EXPECT_EQ(outputValue(0), "Output \u00b7 0 ch");
  EXPECT_EQ(roomEQValue(true).value, "tone shaping on");
  EXPECT_TRUE(roomEQValue(true).bright());
  EXPECT_EQ(roomEQValue(false).value, "bypassed");
  EXPECT_FALSE(roomEQValue(false).bright());
  EXPECT_EQ(note(false, true).text, "Stop the array to run setup tasks.");
  EXPECT_TRUE(note(true, false).emphasised);
  EXPECT_EQ(note(false, false).text, "Tasks briefly pause playback.");
  EXPECT_FALSE(note(false, false).emphasised);
}

}  // namespace ArrayStripRulesTestCases
