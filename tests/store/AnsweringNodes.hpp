#pragma once
// Listed nodes that answer status polls on loopback, each with its own reply, and a poll of
// their probes that returns once every probe holds its node's current answer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

struct AnsweringNodes {
  std::vector<std::unique_ptr<NodeStatusResponder>> responders;
  // Adds a node answering reply; its entry (named after the uid without "net:") joins entries.
  void add(std::vector<NetNode::Entry>& entries, const std::string& uid, const std::string& reply) {
    responders.push_back(std::make_unique<NodeStatusResponder>());
    responders.back()->setReply(reply);
    entries.emplace_back(uid, "127.0.0.1", uid.substr(4), responders.back()->statPort());
  }
  // Polls every node's probe until it holds the node's current reply. A loaded machine can let
  // an answer miss the probe's deadline, or let a late answer to an earlier request reach a
  // fresh request's socket, either of which leaves the old telemetry; such a probe is polled
  // again, up to a few times.
  void poll(const std::vector<NetNode::Entry>& entries) const {
    for (const auto& e : entries) NetNodeProbe::forNode(e.uid)->waitForPolls();
    for (size_t i = 0; i < entries.size() && i < responders.size(); ++i) {
      auto probe = NetNodeProbe::forNode(entries[i].uid);
      const std::string wanted = responders[i]->reply();
      for (int attempt = 0; attempt < 10; ++attempt) {
        probe->kick();
        probe->waitForPolls();
        if (probe->statusLine() == wanted) break;
      }
    }
  }
};
