// Jitter margins: the resolver, the margin in force, the reason words, the Wi-Fi default and the
// per-node forms over the node list.
#include <gtest/gtest.h>

#include "nodes/LinkRulesFixture.hpp"
#include "nodes/link/JitterMargin.hpp"

using NetNode::Entry;
using jitter_Rules = LinkRulesFixture;

// Each row runs the resolver alone, with host link and load passed in as arguments. An explicit
// margin is only clamped to 0..400. Otherwise loopback gives 0, and a wired node gives 0 while the
// host is wired and quiet. The remaining cases start from the Wi-Fi default and add 25 when the
// host is busy, so 75 becomes 100 and 390 + 25 = 415 is cut to 400.
TEST(jitter_Resolve, TableOfTransportsHostLinkAndLoad) {
  struct Case {
    // Empty selects the automatic rule; a value, even one out of range, bypasses transport, host
    // link and load.
    std::optional<int> explicitMs;
    std::optional<std::string> transport;
    // Also the base for a wired node once the host is on Wi-Fi or busy. At 0 it turns the
    // automatic margin off, and the busy addition is then not applied.
    int wifiDefault;
    bool hostOnWifi, hostBusy;
    int expected;
    const char* what;
  };
  const Case cases[] = {
      {999, "Wi-Fi", 75, false, false, 400, "explicit clamped up"},
      {-9, "Wi-Fi", 75, false, true, 0, "explicit clamped down, busy ignored"},
      {30, "loopback", 75, false, false, 30, "explicit wins over transport"},
      {std::nullopt, "Ethernet", 75, false, false, 0, "wired node, wired quiet host"},
      {std::nullopt, "loopback", 75, true, true, 0, "loopback even while busy"},
      {std::nullopt, "Wi-Fi", 75, false, false, 75, "Wi-Fi node"},
      {std::nullopt, std::nullopt, 75, false, false, 75, "unknown transport"},
      {std::nullopt, "Token Ring", 75, false, false, 75, "another word"},
      {std::nullopt, "Ethernet", 75, true, false, 75, "wired node, host on Wi-Fi"},
      {std::nullopt, "Wi-Fi", 75, false, true, 100, "Wi-Fi node, busy host"},
      {std::nullopt, "Ethernet", 75, false, true, 100, "wired node, busy wired host"},
      {std::nullopt, "Ethernet", 75, true, true, 100, "wired node, busy host on Wi-Fi"},
      {std::nullopt, "Wi-Fi", 0, false, true, 0, "Wi-Fi default 0, busy"},
      {std::nullopt, "Ethernet", 0, true, true, 0, "Wi-Fi default 0, wired node busy"},
      {std::nullopt, std::nullopt, 0, false, false, 0, "Wi-Fi default 0"},
      {std::nullopt, "Wi-Fi", 390, false, true, 400, "busy addition clamped"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetNode::resolveJitterMs(c.explicitMs, c.transport, c.wifiDefault, c.hostOnWifi, c.hostBusy),
              c.expected)
        << c.what;
}

// Lag and pipeline time share a budget of 650 ms with the margin, which gets at most what they
// leave, within 0..400.
TEST(jitter_InForce, CutToThePlayoutBudget) {
  EXPECT_EQ(NetNode::effectiveJitterMs(75, 0, 120), 75);
  // 650 - 400 - 210 leaves 40, less than the 75 asked for.
  EXPECT_EQ(NetNode::effectiveJitterMs(75, 400, 210), 40);
  // 440 + 210 uses up the budget exactly, so nothing is left for the margin.
  EXPECT_EQ(NetNode::effectiveJitterMs(75, 440, 210), 0);
  EXPECT_EQ(NetNode::effectiveJitterMs(75, 0, 700), 0);
  EXPECT_EQ(NetNode::effectiveJitterMs(100, 400, 210), 40);  // a busy margin is bounded the same way
  EXPECT_EQ(NetNode::effectiveJitterMs(-20, 0, 120), 0);
  // The room exceeds 400 here, so the upper clamp decides and not the budget.
  EXPECT_EQ(NetNode::effectiveJitterMs(500, 0, -30), 400);
  EXPECT_EQ(NetNode::effectiveJitterMs(75, 500, 210), 0);  // room below 0
}

// The arguments are the node's transport, the host's uplink and whether the host is busy. Loopback
// drops both host parts.
TEST(jitter_Reason, WordsForTransportHostLinkAndLoad) {
  EXPECT_EQ(NetNode::jitterReasonFor("Ethernet", "Wi-Fi", true),
            "Ethernet node · this computer on Wi-Fi · this computer busy");
  EXPECT_EQ(NetNode::jitterReasonFor("Ethernet", "Ethernet", false), "Ethernet");
  EXPECT_EQ(NetNode::jitterReasonFor("loopback", "Wi-Fi", true), "loopback");
  // A missing transport is worded as Wi-Fi, matching the resolver, which gives it the Wi-Fi
  // default.
  EXPECT_EQ(NetNode::jitterReasonFor(std::nullopt, std::nullopt, false), "Wi-Fi");
  // The host's own Wi-Fi is named only beside a wired node; here it would add nothing to the
  // margin.
  EXPECT_EQ(NetNode::jitterReasonFor(std::nullopt, "Wi-Fi", true), "Wi-Fi · this computer busy");
}

// The steps build on each other: each write replaces the value stored under the same key, and the
// override set last outranks it.
TEST_F(jitter_Rules, WifiDefaultFromDefaultsAndOverride) {
  EXPECT_EQ(NetNode::wifiJitterDefaultMs(), 75);
  settings->setString(NetNode::kWifiJitterKey, "50");  // not a number: absent
  EXPECT_EQ(NetNode::wifiJitterDefaultMs(), 75);
  settings->setInteger(NetNode::kWifiJitterKey, 40);
  EXPECT_EQ(NetNode::wifiJitterDefaultMs(), 40);
  // The fraction is dropped, not rounded: 55.9 reads as 55.
  settings->setDouble(NetNode::kWifiJitterKey, 55.9);
  EXPECT_EQ(NetNode::wifiJitterDefaultMs(), 55);
  settings->setInteger(NetNode::kWifiJitterKey, 9000);
  EXPECT_EQ(NetNode::wifiJitterDefaultMs(), 400);
  settings->setInteger(NetNode::kWifiJitterKey, -3);
  EXPECT_EQ(NetNode::wifiJitterDefaultMs(), 0);
  // The stored -3 would still give 0, so 400 shows that the override wins and is clamped too.
  NetNode::setWifiJitterOverride(450);
  EXPECT_EQ(NetNode::wifiJitterDefaultMs(), 400);
  NetNode::setWifiJitterOverride(20);
  EXPECT_EQ(NetNode::wifiJitterDefaultMs(), 20);
}

// A string that spells a number and a boolean both read as absent, so neither "40" nor true turns
// into a figure.
TEST_F(jitter_Rules, DefaultsMsTakesNumbersOnly) {
  settings->setDouble("netnode.base.ms.net:a", 12.5);
  settings->setInteger("netnode.base.ms", 30);
  settings->setString("netnode.tail.ms", "40");
  settings->setBool("netnode.tail.ms.net:a", true);
  EXPECT_EQ(NetNode::defaultsMs("netnode.base.ms.net:a"), 12.5);
  EXPECT_EQ(NetNode::defaultsMs("netnode.base.ms"), 30.0);
  EXPECT_EQ(NetNode::defaultsMs("netnode.tail.ms"), std::nullopt);
  EXPECT_EQ(NetNode::defaultsMs("netnode.tail.ms.net:a"), std::nullopt);
  EXPECT_EQ(NetNode::defaultsMs("netnode.absent"), std::nullopt);
}

TEST_F(jitter_Rules, PerNodeMarginsOverTheList) {
  useNodes({Entry("net:set", "10.0.0.1", "Set", 41100, false, 400, false, 120),
            Entry("net:zone", "10.0.0.2", "Zone", 41100, true, 400),
            Entry("net:local", "127.0.0.1", "Local")});
  // Pins the host's link and load so that the expected margins don't depend on the machine running
  // the test.
  NetNode::setHostUplinkOverride("Ethernet");
  NetNode::setHostBusyOverride(false);
  const NetNode::ProbeFacts wifi{"Wi-Fi", 210.0}, wired{"Ethernet", 120.0}, unknown{};

  EXPECT_EQ(NetNode::jitterSettingMs("net:set", wifi), 120);        // explicit
  EXPECT_EQ(NetNode::jitterSettingMs("net:unlisted", wired), 0);    // wired node, wired host
  EXPECT_EQ(NetNode::jitterSettingMs("net:unlisted", unknown), 75);
  EXPECT_EQ(NetNode::jitterSettingMs("net:local", unknown), 0);     // loopback host
  // The setting of 75 is cut to 650 - 400 - 210 = 40.
  EXPECT_EQ(NetNode::jitterMarginMs("net:zone", wifi), 40);         // beside its lag of 400 at 210
  // A 700 ms pipeline alone exceeds the 650 budget, so the margin in force is 0 although the
  // setting is 75.
  EXPECT_EQ(NetNode::jitterMarginMs("net:unlisted", NetNode::ProbeFacts{"Wi-Fi", 700.0}), 0);
  EXPECT_EQ(NetNode::jitterMarginMs("net:unlisted", unknown), 75);  // pipeline taken as 210

  // From here on the automatic margins include the host's Wi-Fi and load: the wired node that got
  // 0 above now gets 75 + 25 = 100.
  NetNode::setHostUplinkOverride("Wi-Fi");
  NetNode::setHostBusyOverride(true);
  EXPECT_EQ(NetNode::jitterSettingMs("net:unlisted", wired), 100);
  EXPECT_EQ(NetNode::automaticJitterMs("Ethernet"), 100);
  EXPECT_EQ(NetNode::jitterReason("net:unlisted", wired),
            "Ethernet node · this computer on Wi-Fi · this computer busy");
  EXPECT_EQ(NetNode::jitterReason("net:local", unknown), "loopback");
  // The reason describes the automatic rule even for an explicit margin.
  EXPECT_EQ(NetNode::jitterReason("net:set", unknown), "Wi-Fi · this computer busy");
}
