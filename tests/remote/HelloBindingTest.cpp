// A keyed node's hello between the real node program and the real host on loopback: a fresh
// hello relayed by another device (edited or not) moves nothing and changes no field; the
// host's record of the node's last hello fails closed (deleted, cut, an hour ahead: no replay is
// taken, the node's next start pairs while the replay goes on, and the start after needs no
// challenge); a stand-in at the host's saved address that answers 401 or 403 does not end the
// node, which pairs once the host is back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "nodes/hello/HelloCheck.hpp"
#include "nodes/hello/HelloClaim.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/UnixTime.hpp"
#include "remote/NodeAndHost.hpp"
#include "remote/SourceAddressSockets.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace {

// The whole answer of one POST sent from source to the host's port.
std::string postFrom(const std::string& source, uint16_t port, const std::string& target, const std::string& body) {
  const int fd = connectFrom(source, port);
  if (fd < 0) return {};
  const std::string request = "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Type: application/json\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return {};
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
  ::close(fd);
  return reply;
}

class HelloBinding : public NodeAndHost {
 protected:
  // Pairs Den with the host (its link kept beside its key) and leaves it stopped.
  void pairDen() {
    NodeProcess first(pairing(), errFile.string());
    ASSERT_TRUE(first.started()) << wholeFile(errFile);
    ASSERT_TRUE(waitForKeyed(*first.audioAddress())) << wholeFile(errFile);
    ASSERT_EQ(first.stop(), 0);
    ASSERT_TRUE(NetNode::entry("net:den"));
  }
  // Points the link Den keeps at url (the host's saved address, now held by someone else).
  void linkTo(const std::string& url) {
    writeOwnerOnly(keyFile.string() + ".host",
                   nlohmann::json{{"url", url}, {"token", h.token()}, {"uid", "net:den"}, {"name", "Den"}}.dump() + "\n");
  }
  std::filesystem::path recordFile() const {
    return std::filesystem::path(*NetNode::keyFilePath("net:den")).replace_extension(".hello");
  }
};

}  // namespace

// Another device holds the host's saved address: it takes Den's fresh keyed hello and posts it
// to the real host from its own address, as it came and with the fields the host applies edited
// (name, zone, margin), and hands the host's answer back. Nothing moves, no field changes, the
// host counts no hello, and the node, told nothing it can prove, keeps running.
TEST_F(HelloBinding, ARelayedFreshHelloMovesNothing) {
  pairDen();
  const auto listed = NetNode::entry("net:den");
  struct Case {
    const char* what;
    nlohmann::json edits;
  };
  const Case cases[] = {
      {"as it came", nlohmann::json::object()},
      {"edited", {{"name", "Evil"}, {"zone", true}, {"jitter_ms", 400}}},
  };
  for (const auto& c : cases) {
    std::mutex m;
    std::vector<int> answered;
    LoopbackHttpServer relay([&](const LoopbackHttpServer::Request& r) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object()) body.update(c.edits);
      const std::string reply = postFrom("127.0.0.9", h.server->port(), r.target, body.dump());
      std::lock_guard<std::mutex> lock(m);
      answered.push_back(statusOf(reply));
      return LoopbackHttpServer::Reply{statusOf(reply) ? statusOf(reply) : 502,
                                       {{"Content-Type", "application/json"}}, bodyOf(reply)};
    });
    linkTo(relay.url(""));
    const std::size_t hellosBefore = h.store->hellos().size();
    NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
    ASSERT_TRUE(node.started()) << wholeFile(errFile);
    ASSERT_TRUE(within(10, [&] {
      std::lock_guard<std::mutex> lock(m);
      return !answered.empty();
    })) << c.what;
    {
      std::lock_guard<std::mutex> lock(m);
      for (int status : answered) EXPECT_NE(status, 200) << c.what;
    }
    EXPECT_EQ(NetNode::entry("net:den"), listed) << c.what;
    EXPECT_EQ(h.store->hellos().size(), hellosBefore) << c.what;
    EXPECT_FALSE(node.waitExit(0).has_value()) << c.what << ": the relayed answer ended the node";
  }
}

// The host's record of Den's last hello is deleted, cut to digits that read as a time, or made an
// hour ahead of the host's clock. A hello Den sent a moment ago (from an earlier port) replayed
// to the host is not taken; Den's next start, with that replay sent over and over meanwhile,
// pairs on its new port; and the replay is not taken after it either.
TEST_F(HelloBinding, TheHostsRecordFailsClosed) {
  pairDen();
  linkTo("http://127.0.0.1:" + std::to_string(h.server->port()));
  const auto startOn = [&](uint16_t port) {
    auto args = nodeArgs({"--key", keyFile.string()});
    args[1] = std::to_string(port);
    return args;
  };
  // Two starts on two ports: the first one's hello is what the replay sends.
  uint16_t port = 0;
  {
    NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
    ASSERT_TRUE(node.started()) << wholeFile(errFile);
    port = node.audioAddress()->port;
    ASSERT_TRUE(within(10, [&] { return NetNode::entry("net:den")->port == port; })) << wholeFile(errFile);
  }
  ASSERT_FALSE(h.server->keyedHellos().empty());
  const std::string captured = h.server->keyedHellos().back();
  const uint16_t capturedPort = port;

  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"deleted", [&] { std::filesystem::remove(recordFile()); }},
      {"cut to digits", [&] { writeOwnerOnly(recordFile(), "18\n"); }},
      {"an hour ahead",
       [&] {
         writeOwnerOnly(recordFile(), NetNode::helloRecordText("net:den", NetNode::key("net:den").key,
                                                               UnixTime::seconds() + 3600));
       }},
  };
  for (const auto& c : cases) {
    // Den moves on (a later start on another port), and then its record is damaged.
    {
      NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
      ASSERT_TRUE(node.started()) << wholeFile(errFile);
      port = node.audioAddress()->port;
      ASSERT_TRUE(within(10, [&] { return NetNode::entry("net:den")->port == port; })) << c.what;
    }
    c.damage();
    const std::string replayed = h.post("/hello/keyed", captured);
    EXPECT_NE(statusOf(replayed), 200) << c.what << ": " << bodyOf(replayed);
    EXPECT_EQ(NetNode::entry("net:den")->port, port) << c.what;

    // The next start, with the replay sent over and over all along.
    std::atomic<bool> replaying{true};
    std::atomic<int> taken{0};
    std::thread replayer([&] {
      while (replaying) {
        if (statusOf(h.post("/hello/keyed", captured)) == 200) ++taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const std::size_t said = wholeFile(errFile).size();
    NodeProcess next(startOn(0), errFile.string());
    const bool started = next.started();
    const uint16_t nextPort = started ? next.audioAddress()->port : 0;
    const bool moved = started && within(15, [&] { return NetNode::entry("net:den")->port == nextPort; });
    replaying = false;
    replayer.join();
    ASSERT_TRUE(started) << c.what << ": " << wholeFile(errFile).substr(said);
    EXPECT_TRUE(moved) << c.what << ": " << wholeFile(errFile).substr(said);
    EXPECT_FALSE(next.waitExit(0).has_value()) << c.what;
    EXPECT_EQ(taken.load(), 0) << c.what;
    EXPECT_NE(NetNode::entry("net:den")->port, capturedPort) << c.what;

    // The record it keeps now is sound again: the start after is taken at its first hello, with
    // no challenge (a record left an hour ahead would ask for one at every start for that hour).
    // It starts in a later second than the hello taken last: a hello stamped in the same second
    // is not newer, and is asked for a challenge by design.
    EXPECT_EQ(next.stop(), 0);
    const int64_t pairedBy = UnixTime::seconds();
    ASSERT_TRUE(within(3, [&] { return UnixTime::seconds() > pairedBy; }));
    const std::size_t heard = h.server->keyedHellos().size();
    NodeProcess after(startOn(0), errFile.string());
    ASSERT_TRUE(after.started()) << c.what << ": " << wholeFile(errFile);
    const uint16_t afterPort = after.audioAddress()->port;
    EXPECT_TRUE(within(15, [&] { return NetNode::entry("net:den")->port == afterPort; })) << c.what;
    const auto hellos = h.server->keyedHellos();
    ASSERT_GT(hellos.size(), heard) << c.what;
    for (std::size_t i = heard; i < hellos.size(); ++i)
      EXPECT_EQ(hellos[i].find("hello_challenge"), std::string::npos) << c.what << ": " << hellos[i];
  }
}

// Den's host is away and a stand-in holds its address and port: it answers Den's start with a
// 401 and the next hello with a 403 ("another key"). Den keeps running with its key, is not
// told to check a token it never sent, says hello again, and pairs once the host is back.
TEST_F(HelloBinding, A401And403FromAStandInDoNotEndTheNode) {
  pairDen();
  const uint16_t hostPort = h.server->port();
  const std::size_t hellosBefore = h.store->hellos().size();
  h.main.sync([&] { h.server->stop(); });
  std::atomic<int> asked{0};
  auto standIn = std::make_unique<LoopbackHttpServer>(hostPort, [&](const LoopbackHttpServer::Request&) {
    const bool first = asked++ == 0;
    const nlohmann::json answer = first ? nlohmann::json{{"ok", false}, {"message", "unauthorized"}}
                                        : nlohmann::json{{"ok", false},
                                                         {"refusal", "key"},
                                                         {"message", "net:den is already paired"}};
    return LoopbackHttpServer::Reply{first ? 401 : 403, {{"Content-Type", "application/json"}}, answer.dump()};
  });
  NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
  ASSERT_TRUE(node.started()) << wholeFile(errFile);
  EXPECT_NE(node.startLine().find("keyed=1"), std::string::npos);
  ASSERT_TRUE(within(20, [&] { return asked.load() >= 2; })) << wholeFile(errFile);
  EXPECT_FALSE(node.waitExit(0).has_value()) << wholeFile(errFile);
  standIn.reset();
  h.main.sync([&] { h.server->start(); });
  ASSERT_EQ(h.server->port(), hostPort);
  EXPECT_TRUE(within(45, [&] { return h.store->hellos().size() > hellosBefore; })) << wholeFile(errFile);
  EXPECT_FALSE(node.waitExit(0).has_value()) << wholeFile(errFile);
  const std::string said = wholeFile(errFile);
  EXPECT_EQ(said.find("check the token"), std::string::npos) << said;
  EXPECT_NE(said.find("(HTTP 401)"), std::string::npos) << said;
  EXPECT_NE(said.find("not proven by this node's key"), std::string::npos) << said;
}

// A move is taken only once the node answers the host's check at the new place. A hello the
// node's key made that names another port of the host's loopback, where a relay passes every
// datagram on to the real node and its answers back: the host asks there, the node (asked at a
// place that is not its own) never answers, and after the wait the entry stays where the node is.
TEST_F(HelloBinding, AMoveIsTakenOnlyOnceTheNodeAnswersThere) {
  pairDen();
  linkTo("http://127.0.0.1:" + std::to_string(h.server->port()));
  NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
  ASSERT_TRUE(node.started()) << wholeFile(errFile);
  const UdpAddress nodeAt = *node.audioAddress();
  ASSERT_TRUE(within(10, [&] { return NetNode::entry("net:den")->port == nodeAt.port; })) << wholeFile(errFile);

  auto relay = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(relay && relay->setReceiveTimeout(50'000));
  const uint16_t relayPort = relay->localAddress()->port;
  std::atomic<bool> relaying{true};
  std::atomic<int> toNode{0}, fromNode{0};
  std::thread passer([&] {
    std::optional<UdpAddress> asker;
    std::array<uint8_t, 2048> buf;
    while (relaying) {
      UdpAddress from;
      const auto n = relay->receive(buf, &from);
      if (!n) continue;
      if (from == nodeAt) {
        ++fromNode;
        if (asker) relay->sendTo(*asker, std::span<const uint8_t>(buf.data(), *n));
      } else {
        asker = from;
        ++toNode;
        relay->sendTo(nodeAt, std::span<const uint8_t>(buf.data(), *n));
      }
    }
  });

  const auto key = NetNode::key("net:den").key;
  NetNode::HelloFields f{"net:den", "Den", relayPort, 0, "", std::nullopt, std::nullopt, std::nullopt};
  NetNode::HelloProof p{NetNode::kHelloVersion, "", UnixTime::seconds() + 2, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                        "", "127.0.0.1:" + std::to_string(h.server->port()), "127.0.0.1"};
  const nlohmann::json body{{"uid", f.uid},         {"name", f.name},      {"port", f.port},
                            {"lanes", 0},           {"hello_v", 2},        {"hello_time", p.time},
                            {"hello_nonce", p.nonce}, {"hello_to", p.to},  {"hello_from", p.from},
                            {"key_tag", NetNode::helloKeyTag(key, f, p)}};
  const std::size_t logBefore = lifecycleLog().size();
  const std::string reply = h.post("/hello/keyed", body.dump());
  EXPECT_EQ(statusOf(reply), 200) << reply;
  EXPECT_EQ(nlohmann::json::parse(bodyOf(reply), nullptr, false).value("check_at", ""),
            "127.0.0.1:" + std::to_string(relayPort));
  const std::string gaveUp = "no answer with its key at 127.0.0.1:" + std::to_string(relayPort);
  const bool said = within(NetNode::HelloCheck::kConfirmSeconds + 10,
                           [&] { return lifecycleLog().substr(logBefore).find(gaveUp) != std::string::npos; }, 100);
  relaying = false;
  passer.join();
  EXPECT_TRUE(said) << lifecycleLog().substr(logBefore);
  EXPECT_GT(toNode.load(), 0) << "the host's check never reached the relay";
  EXPECT_EQ(fromNode.load(), 0) << "the node answered a check meant for another place";
  EXPECT_EQ(NetNode::entry("net:den")->port, nodeAt.port);
}
