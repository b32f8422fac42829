#pragma once
// Listed nodes that answer status polls on loopback, each with its own reply, and a poll of
// their probes that returns once every probe has read its node's answer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodes/NetNodeList.hpp"
#include "nodes/NetNodeProbe.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

struct AnsweringNodes {
  std::vector<std::unique_ptr<NodeStatusResponder>> responders;
  // Adds a node answering reply; its entry (named after the uid without "net:") joins entries.
  void add(std::vector<NetNode::Entry>& entries, const std::string& uid, const std::string& reply) {
    responders.push_back(std::make_unique<NodeStatusResponder>());
    responders.back()->setReply(reply);
    entries.emplace_back(uid, "127.0.0.1", uid.substr(4), responders.back()->statPort());
  }
  // A loaded machine can let one answer miss the probe's deadline, which keeps the old
  // telemetry; such a probe is polled again, up to a few times.
  static void poll(const std::vector<NetNode::Entry>& entries) {
    for (const auto& e : entries) NetNodeProbe::forNode(e.uid)->waitForPolls();
    for (const auto& e : entries) {
      auto probe = NetNodeProbe::forNode(e.uid);
      const int64_t before = probe->replySeq();
      for (int attempt = 0; attempt < 5 && probe->replySeq() == before; ++attempt) {
        probe->kick();
        probe->waitForPolls();
      }
    }
  }
};
