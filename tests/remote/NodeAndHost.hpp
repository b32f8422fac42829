#pragma once
// A real node program beside a real host (the web remote over a fixture store) on loopback: the
// fixtures and small helpers of the tests of what a node and its host trust of each other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/NodeListFixture.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "platform/UdpSocket.hpp"
#include "remote/RemoteServerHarness.hpp"

inline void writeOwnerOnly(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), 0600);
}

// Waits up to seconds for done(), asking every stepMs.
template <typename F>
bool within(double seconds, F done, int stepMs = 20) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return true;
}

// Whether the node takes a time request under a session made with key (the handshake proves the
// key both ways): a reply signed under the session comes back.
inline bool takesSignedTime(const UdpAddress& node, const std::vector<uint8_t>& key) {
  // A node paired by the pairing handshake knows the host's static key (kept for Den); one that
  // only holds a key file uses the statics the key derives.
  auto session = NetNodeProbe::handshake(node, key, 800);
  if (!session) session = NetNodeProbe::handshake(node, key, 800, NetNodeProbe::pairedStatics("net:den"));
  if (!session) return false;
  auto socket = UdpSocket::bound(UdpAddress::loopback(0));
  if (!socket || !socket->setReceiveTimeout(800'000)) return false;
  const uint64_t t0 = HostClock::now() / 1000;
  const uint64_t count = NodeSession::nextCount();
  socket->sendTo(node, NodeSession::tims(t0, count, *session));
  std::array<uint8_t, 64> buf;
  const auto n = socket->receive(buf);
  NodeWire::TimeReply reply;
  return n && NodeSession::acceptTimeReply({buf.data(), *n}, t0, count, *session, &reply) ==
                  NodeWire::ReplyVerdict::accepted;
}

// The arguments of a sim node on a free port.
inline std::vector<std::string> nodeArgs(std::vector<std::string> extra) {
  std::vector<std::string> a = {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--output", "sim", "--playout-ms",
                                "100", "--no-mirror"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The session the host's poller holds with Den's current run; none without one.
inline std::optional<NodeSession::Id> hostSessionWithDen() {
  const auto keys = NetNodeProbe::forNode("net:den")->sessionKeys();
  return keys ? std::optional<NodeSession::Id>(keys->id) : std::nullopt;
}

class NodeTrust : public NodeListFixture {
 protected:
  std::filesystem::path keyFile = dir / "keys" / "den.key";
  std::filesystem::path errFile = dir / "node.err";
};

class NodeAndHost : public NodeTrust {
 protected:
  void SetUp() override {
    NodeTrust::SetUp();
    writeOwnerOnly(tokenFile, h.token() + "\n");
  }
  std::vector<std::string> pairing(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--hello",      "http://127.0.0.1:" + std::to_string(h.server->port()),
                                  "--uid",        "net:den",
                                  "--name",       "Den",
                                  "--token-file", tokenFile.string(),
                                  "--key",        keyFile.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return nodeArgs(a);
  }
  // Den started with its pairing arguments on port (0: any free one), saying what it says into
  // errFile.
  std::unique_ptr<NodeProcess> startDen(uint16_t port = 0) {
    auto a = pairing();
    a[1] = std::to_string(port);
    return std::make_unique<NodeProcess>(a, errFile.string());
  }
  std::string hostKeyHex() {
    const auto k = NetNode::key("net:den");
    return k.kind == NetNode::KeyState::Kind::present ? NetNode::hexLower(k.key) + "\n" : "";
  }
  RemoteHarness h{testOptions()};
  std::filesystem::path tokenFile = dir / "token";
};
