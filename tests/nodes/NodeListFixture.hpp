#pragma once
// Shared set-up of the node-list tests: a fresh in-memory settings domain as the standard one,
// the standard hosts store, no overrides, a private key folder, and no status pollers kept from
// earlier tests (a poller holds the address and session of the node it was made for).
#include <gtest/gtest.h>

#include "nodes/find/Probe.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"
#include "support/TempDir.hpp"

class NodeListFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = Settings::inMemory();
    previousStandard = Settings::setStandard(settings);
    NetNode::resetHostsStore();
    NetNode::setHostsOverride(std::nullopt);
    NetNode::setKeyOverride(std::nullopt);
    NetNode::setKeysDirOverride((dir.path() / "nodes").string());
    NetNodeProbe::resetForTesting();
  }
  void TearDown() override {
    NetNodeProbe::resetForTesting();
    NetNode::setHostsOverride(std::nullopt);
    NetNode::setKeyOverride(std::nullopt);
    NetNode::setKeysDirOverride(std::nullopt);
    NetNode::resetHostsStore();
    Settings::setStandard(previousStandard);
  }
  void store(const std::string& text) { settings->setString(NetNode::kHostsKey, text); }
  std::optional<std::string> stored() const { return settings->stringValue(NetNode::kHostsKey); }
  std::optional<std::string> damaged() const { return settings->stringValue(NetNode::kDamagedHostsKey); }
  std::string keyPath(const std::string& uid) const { return (dir.path() / "nodes" / (uid + ".key")).string(); }

  std::shared_ptr<Settings> settings;
  std::shared_ptr<Settings> previousStandard;  // put back after the test
  TempDir dir;
};
