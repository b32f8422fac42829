#pragma once
// Store tests over network nodes that answer: each node is a loopback status responder whose
// status line sets the node's offer, listed in the node list through the hosts override. The
// sent-tier book and the budget override are cleared around every test.
#include <memory>
#include <string>
#include <vector>

#include "DeviceStoreFixture.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

class LinkStoreFixture : public DeviceStoreFixture {
 protected:
  struct NodeSpec {
    std::string uid;
    std::string name;
    std::string statusLine;  // e.g. "mode=2 ch=2 dup=0": 2 lanes, 16-bit, no duplicates
    bool zone = false;
  };

  void SetUp() override {
    DeviceStoreFixture::SetUp();
    NetNode::clearSentTiers();
    NetNode::setLinkBudgetOverride(std::nullopt);
  }
  void TearDown() override {
    NetNode::clearSentTiers();
    NetNode::setLinkBudgetOverride(std::nullopt);
    DeviceStoreFixture::TearDown();
    responders.clear();
  }

  // Lists the nodes and polls each once, so its probe holds its status line.
  void answerNodes(const std::vector<NodeSpec>& nodes) {
    std::vector<NetNode::Entry> entries;
    for (const auto& n : nodes) {
      responders.push_back(std::make_unique<NodeStatusResponder>());
      responders.back()->setReply(n.statusLine);
      entries.emplace_back(n.uid, "127.0.0.1", n.name, responders.back()->statPort(), n.zone);
    }
    NetNode::setHostsOverride(entries);
    for (const auto& e : entries) {
      auto probe = NetNodeProbe::forNode(e.uid);
      probe->kick();
      probe->waitForPolls();
    }
    loop.drain();
  }

  // The streams the running array sends, as the engine books them.
  static void sending(const std::vector<std::pair<std::string, NetNode::Tier>>& tiers) {
    std::vector<std::string> order;
    for (const auto& [uid, tier] : tiers) {
      NetNode::setSentTier(uid, tier);
      order.push_back(uid);
    }
    NetNode::setStreamOrder(order);
  }

  // A node speaker named `name` with one channel per role set.
  static SpeakerDevice nodeSpeaker(const std::string& uid, const std::string& name, std::vector<RoleSet> channels) {
    SpeakerDevice d = makeSpeaker(uid, std::move(channels));
    d.name = name;
    d.conn = "Wi-Fi node";
    d.status = d.isRouted() ? DeviceStatus::connected : DeviceStatus::ready;
    return d;
  }

  std::vector<std::unique_ptr<NodeStatusResponder>> responders;
};

// Others use 27.0336 Mbit/s (prints as 27.0): a 5-lane wide stream and a 6-lane wide one with
// duplicates.
inline const std::vector<std::pair<std::string, NetNode::Tier>> kOthers27{{"net:a", NetNode::Tier{5, true, false}},
                                                                         {"net:b", NetNode::Tier{6, true, true}}};
// Others use 29.0304 Mbit/s (prints as 29.0).
inline const std::vector<std::pair<std::string, NetNode::Tier>> kOthers29{{"net:a", NetNode::Tier{1, false, false}},
                                                                         {"net:b", NetNode::Tier{3, true, true}},
                                                                         {"net:c", NetNode::Tier{3, true, true}},
                                                                         {"net:d", NetNode::Tier{5, false, true}}};
