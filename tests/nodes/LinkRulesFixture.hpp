#pragma once
// Shared set-up of the link-tier, zone and jitter tests: a fresh in-memory settings domain, no
// node-list override, no self-test overrides, an empty sent-tier book with no seniority and a
// quiet busy detector; a helper to put a node list in force.
#include <gtest/gtest.h>

#include <vector>

#include "nodes/link/JitterMargin.hpp"
#include "nodes/link/JitterMarginLearn.hpp"
#include "nodes/host/LoadWatch.hpp"
#include "nodes/host/Uplink.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "platform/Settings.hpp"

class LinkRulesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = Settings::inMemory();
    previousStandard = Settings::setStandard(settings);
    reset();
  }
  void TearDown() override {
    reset();
    Settings::setStandard(previousStandard);
  }

  static void reset() {
    NetNode::resetHostsStore();
    NetNode::setHostsOverride(std::nullopt);
    NetNode::setLinkBudgetOverride(std::nullopt);
    NetNode::setHostUplinkOverride(std::nullopt);
    NetNode::setHostBusyOverride(std::nullopt);
    NetNode::setWifiJitterOverride(std::nullopt);
    NetNode::clearSentTiers();
    NetNode::snapshotSeniority();  // empty stream order: no seniority
    NetNode::resetLoadWatch();
    NetNode::resetStallBook();
    NetNode::setStallClockForTesting(std::nullopt);
  }
  static void useNodes(std::vector<NetNode::Entry> entries) {
    NetNode::setHostsOverride(std::move(entries));
  }

  std::shared_ptr<Settings> settings;
  std::shared_ptr<Settings> previousStandard;  // put back after the test
};
