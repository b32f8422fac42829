#pragma once
// Set-up shared by the media-link tests: a fresh in-memory settings domain, an empty probe
// registry and a node list override (by default the primary node "net:twk-node" at 127.0.0.1,
// so the window stream resolves it and the return-audio source check accepts 127.0.0.1).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/Settings.hpp"

class ListedNodesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = Settings::inMemory();
    previousStandard = Settings::setStandard(settings);
    NetNodeProbe::resetForTesting();
    listNodes({{NetNode::kPiUID, "127.0.0.1", "Pi node"}});
  }
  void TearDown() override {
    NetNode::setHostsOverride(std::nullopt);
    NetNodeProbe::resetForTesting();
    Settings::setStandard(previousStandard);
  }
  void listNodes(std::vector<NetNode::Entry> entries) { NetNode::setHostsOverride(std::move(entries)); }

  std::shared_ptr<Settings> settings;
  std::shared_ptr<Settings> previousStandard;  // put back after the test
};
