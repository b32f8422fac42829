// Node addressing and path upkeep on loopback: the resolver with its cache and epoch, the
// interface-map query and its key file, the move back to the wired address and the failover.
// The node's "wired" address is 127.0.0.1 and its "wireless" one 127.0.0.2.
#include <gtest/gtest.h>

#include <fstream>

#include "nodes/NodeProbeFixture.hpp"
#include "support/nodes/NodeStatusResponder.hpp"
#include "support/nodes/QuietPort.hpp"
#include "support/TempDir.hpp"

namespace {
const std::string kEth = "127.0.0.1";
const std::string kWlan = "127.0.0.2";
const std::string kHost = "duo.local";
const std::string kWireNote = "node path: wire answers \u2014 re-anchoring on ethernet \u2192 127.0.0.1";
const std::string kFailoverNote = "node path: active path dead \u2014 failover \u2192 127.0.0.2";
}  // namespace

class node_path_addressing : public NodeProbeFixture {};

TEST_F(node_path_addressing, LiteralHostsNeverTouchTheCache) {
  answerName("10.1.2.3", "10.9.9.9");
  auto a = NetNodeProbe::resolve("10.1.2.3", 41100);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dotted(), "10.1.2.3");
  EXPECT_EQ(a->port, 41100);
  EXPECT_FALSE(settings->contains("node.ip.10.1.2.3"));
}

TEST_F(node_path_addressing, ConfirmedHostsResolveFromTheCacheFor60Seconds) {
  NodeStatusResponder node;
  answerName("kitchen.local", kEth);
  // A reply confirms the host and the address it answered on.
  ASSERT_TRUE(NetNodeProbe::stat("kitchen.local", node.statPort(), 800));
  EXPECT_EQ(settings->stringValue("node.ip.kitchen.local"), kEth);
  EXPECT_TRUE(NetNodeProbe::recentlyConfirmed("kitchen.local"));
  const uint64_t epoch = NetNodeProbe::addrEpoch();
  EXPECT_EQ(epoch, 1u);

  answerName("kitchen.local", "127.0.0.9");
  advance(59);
  EXPECT_EQ(NetNodeProbe::resolve("kitchen.local", 7)->dotted(), kEth);
  advance(1);
  EXPECT_FALSE(NetNodeProbe::recentlyConfirmed("kitchen.local"));
  EXPECT_EQ(NetNodeProbe::resolve("kitchen.local", 7)->dotted(), "127.0.0.9");
  EXPECT_EQ(settings->stringValue("node.ip.kitchen.local"), "127.0.0.9");

  // A failing look-up falls back to the cached address, however old.
  forgetName("kitchen.local");
  advance(3600);
  EXPECT_EQ(NetNodeProbe::resolve("kitchen.local", 7)->dotted(), "127.0.0.9");
  // Nothing cached and nothing found: none. A cached value that is not a literal is not taken.
  EXPECT_EQ(NetNodeProbe::resolve("nowhere.local", 7), std::nullopt);
  settings->setString("node.ip.odd.local", "not-an-address");
  EXPECT_EQ(NetNodeProbe::cachedAddr("odd.local", 7), std::nullopt);
}

TEST_F(node_path_addressing, EpochMovesOnlyForNewOrDifferentAddresses) {
  NetNodeProbe::confirmAddrAndBump("a.local", "10.0.0.1");
  NetNodeProbe::confirmAddrAndBump("a.local", "10.0.0.1");
  EXPECT_EQ(NetNodeProbe::addrEpoch(), 1u);
  NetNodeProbe::confirmAddrAndBump("a.local", "10.0.0.2");
  NetNodeProbe::confirmAddrAndBump("b.local", "10.0.0.2");
  EXPECT_EQ(NetNodeProbe::addrEpoch(), 3u);
}

TEST_F(node_path_addressing, ThirdMissDropsTheConfirmation) {
  NodeStatusResponder node;
  NetNodeProbe::setNetinfoPortForTesting(quietNodePort());  // the node's map never answers
  answerName(kHost, kEth);
  listNode("net:duo", "duo", node.statPort());
  auto p = NetNodeProbe::forNode("net:duo");
  poll(*p);
  ASSERT_TRUE(NetNodeProbe::recentlyConfirmed(kHost));
  node.setAnswering(kEth, false);
  poll(*p);
  poll(*p);
  EXPECT_TRUE(NetNodeProbe::recentlyConfirmed(kHost));
  poll(*p);
  EXPECT_FALSE(NetNodeProbe::recentlyConfirmed(kHost));
}

class node_path_netinfo : public NodeProbeFixture {};

TEST_F(node_path_netinfo, KeyFileStates) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  using K = NetNodeProbe::NetinfoKeyState::Kind;
  EXPECT_EQ(NetNodeProbe::readNetinfoKeyState(dir / "missing").kind, K::absent);

  const std::string digits32 = "00112233445566778899aabbccddeeff";
  auto loaded = NetNodeProbe::readNetinfoKeyState(
      write("ok", "0x0011223344556677\n8899AABB CCDD\teeff\n"));
  ASSERT_EQ(loaded.kind, K::loaded);
  EXPECT_EQ(loaded.key.size(), 16u);
  EXPECT_EQ(loaded.key[15], 0xff);
  EXPECT_EQ(NetNodeProbe::readNetinfoKeyState(write("long", digits32 + digits32 + "aa")).kind, K::loaded);

  for (const std::string& bad : {digits32.substr(0, 31), digits32 + "a", std::string(), "0x" + digits32.substr(0, 30),
                                digits32.substr(0, 30) + "zz"}) {
    EXPECT_EQ(NetNodeProbe::readNetinfoKeyState(write("bad", bad)).kind, K::disabled) << bad;
  }
  EXPECT_EQ(NetNodeProbe::readNetinfoKeyState(write("bin", "\xFF\xFE" + digits32)).kind, K::disabled);
  std::filesystem::create_directories(dir / "folder");
  EXPECT_EQ(NetNodeProbe::readNetinfoKeyState(dir / "folder").kind, K::disabled);

  auto n = notes();
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n.front(), "netinfo: key file malformed \u2014 interface-map queries DISABLED (fail closed)");
  EXPECT_EQ(n.back(), "netinfo: key file unreadable \u2014 interface-map queries DISABLED (fail closed)");
}

TEST_F(node_path_netinfo, QueryChecksChallengeAndMac) {
  NodeStatusResponder node;
  NetNodeProbe::setNetinfoPortForTesting(node.netinfoPort());
  NodeStatusResponder::MapReply map;
  map.eth = "10.0.0.5";
  map.wlan = "10.0.1.5";
  node.setMap(map);

  // No key file: taken unchecked.
  auto got = NetNodeProbe::netinfo(kEth);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (NetNodeProbe::InterfaceMap{"10.0.0.5", "10.0.1.5"}));

  // The right answer from another port is not the node's.
  node.setAnswerFromElsewhere(true);
  EXPECT_EQ(NetNodeProbe::netinfo(kEth), std::nullopt);
  node.setAnswerFromElsewhere(false);

  NodeStatusResponder::MapReply wrong = map;
  wrong.wrongChallenge = true;
  node.setMap(wrong);
  EXPECT_EQ(NetNodeProbe::netinfo(kEth), std::nullopt);
  EXPECT_EQ(NetNodeProbe::netinfo("duo.local"), std::nullopt);  // only literals are queried

  // A key loaded: the mac is mandatory, in either letter case, and must match.
  const std::vector<uint8_t> key(16, 0x42);
  NetNodeProbe::setNetinfoKeyStateForTesting(NetNodeProbe::NetinfoKeyState::loaded(key));
  node.setMap(map);
  EXPECT_EQ(NetNodeProbe::netinfo(kEth), std::nullopt);
  auto keyed = map;
  keyed.key = key;
  keyed.upperCaseMac = true;
  node.setMap(keyed);
  EXPECT_EQ(NetNodeProbe::netinfo(kEth), (NetNodeProbe::InterfaceMap{"10.0.0.5", "10.0.1.5"}));
  keyed.wrongMac = true;
  node.setMap(keyed);
  EXPECT_EQ(NetNodeProbe::netinfo(kEth), std::nullopt);
  auto otherKey = map;
  otherKey.key = std::vector<uint8_t>(16, 0x43);
  node.setMap(otherKey);
  EXPECT_EQ(NetNodeProbe::netinfo(kEth), std::nullopt);
  // Only the wired address known: the mac covers "eth|".
  NodeStatusResponder::MapReply ethOnly;
  ethOnly.eth = "10.0.0.5";
  ethOnly.key = key;
  node.setMap(ethOnly);
  EXPECT_EQ(NetNodeProbe::netinfo(kEth), (NetNodeProbe::InterfaceMap{"10.0.0.5", std::nullopt}));

  // Disabled (fail closed): nothing is sent.
  NetNodeProbe::setNetinfoKeyStateForTesting(NetNodeProbe::NetinfoKeyState::disabled());
  const int before = node.netinfoRequests();
  EXPECT_EQ(NetNodeProbe::netinfo(kEth), std::nullopt);
  EXPECT_EQ(node.netinfoRequests(), before);
}

TEST_F(node_path_netinfo, UnansweredMapIsNotedOncePerProbe) {
  NodeStatusResponder node;
  NetNodeProbe::setNetinfoPortForTesting(node.netinfoPort());
  NodeStatusResponder::MapReply silent;
  silent.answer = false;
  node.setMap(silent);
  answerName(kHost, kEth);
  listNode("net:duo", "duo", node.statPort());
  auto p = NetNodeProbe::forNode("net:duo");
  // Only a poll the node answered asks for the map. The stand-in's answer may miss the status
  // time-out on a loaded machine, so the test polls until five maps were asked for.
  for (int polls = 0; node.netinfoRequests() < 5 && polls < 50; ++polls) poll(*p);
  EXPECT_EQ(node.netinfoRequests(), 5);
  const std::string note =
      "node netinfo (IFS2) unanswered while STAT is alive \u2014 dual-path failover map unavailable; "
      "this node\u2019s software is out of date or the shared key differs";
  EXPECT_EQ(notes(), std::vector<std::string>{note});
}

TEST_F(node_path_netinfo, LiteralHostNeverQueriesTheMap) {
  NodeStatusResponder node;
  NetNodeProbe::setNetinfoPortForTesting(node.netinfoPort());
  listNode("net:lit", kEth, node.statPort());
  auto p = NetNodeProbe::forNode("net:lit");
  poll(*p);
  poll(*p);
  EXPECT_TRUE(p->seen());
  EXPECT_EQ(node.netinfoRequests(), 0);
  EXPECT_FALSE(settings->contains("node.ip." + kEth));
  EXPECT_EQ(p->transport(), std::nullopt);
}

class node_path_failover : public NodeProbeFixture {};

TEST_F(node_path_failover, WiredPreferenceThenFailoverThenBackToTheWire) {
  NodeStatusResponder node({kEth, kWlan});
  NetNodeProbe::setNetinfoPortForTesting(node.netinfoPort());
  NodeStatusResponder::MapReply map;
  map.eth = kEth;
  map.wlan = kWlan;
  node.setMap(map);
  answerName(kHost, kWlan);  // the name points at the wireless address
  listNode("net:duo", "duo", node.statPort());
  auto p = NetNodeProbe::forNode("net:duo");

  // First poll: answered on Wi-Fi, the map is learnt, the wire answers and is adopted.
  poll(*p);
  EXPECT_EQ(p->interfaceMap(), (NetNodeProbe::InterfaceMap{kEth, kWlan}));
  EXPECT_EQ(settings->stringValue("node.ip.duo.local"), kEth);
  auto adoption = p->lastAdoption();
  ASSERT_TRUE(adoption);
  EXPECT_EQ(adoption->ip, kEth);
  EXPECT_EQ(adoption->transport, "Ethernet");
  EXPECT_EQ(adoption->why, "wire answers \u2014 re-anchoring on ethernet");
  EXPECT_EQ(adoption->epoch, NetNodeProbe::addrEpoch());
  EXPECT_EQ(adoption->at, clockNow());
  EXPECT_EQ(p->transport(), "Wi-Fi");  // the next reply sets it
  EXPECT_EQ(p->presence(), Lifecycle::Presence::rehoming());
  EXPECT_EQ(changes, 2);  // seen, then the adoption
  EXPECT_EQ(notes(), std::vector<std::string>{kWireNote});

  // Next poll goes to the wired address from the cache.
  advance(8);
  poll(*p);
  EXPECT_TRUE(p->seen());
  EXPECT_EQ(p->transport(), "Ethernet");
  EXPECT_EQ(p->facts(), (NetNode::ProbeFacts{"Ethernet", std::nullopt}));

  // The wire dies: two misses change nothing, the third fails over to Wi-Fi.
  node.setAnswering(kEth, false);
  const uint64_t epochBefore = NetNodeProbe::addrEpoch();
  poll(*p);
  poll(*p);
  EXPECT_EQ(settings->stringValue("node.ip.duo.local"), kEth);
  poll(*p);
  EXPECT_EQ(settings->stringValue("node.ip.duo.local"), kWlan);
  EXPECT_EQ(NetNodeProbe::addrEpoch(), epochBefore + 1);
  adoption = p->lastAdoption();
  ASSERT_TRUE(adoption);
  EXPECT_EQ(adoption->ip, kWlan);
  EXPECT_EQ(adoption->transport, "Wi-Fi");
  EXPECT_EQ(adoption->why, "active path dead \u2014 failover");
  EXPECT_EQ(p->transport(), "Wi-Fi");
  EXPECT_TRUE(NetNodeProbe::recentlyConfirmed(kHost));
  EXPECT_EQ(notes(), (std::vector<std::string>{kWireNote, kFailoverNote}));

  // Answered on Wi-Fi; the wire is back, but it is not tried again within 30 s of the last try.
  node.setAnswering(kEth, true);
  poll(*p);
  EXPECT_TRUE(p->seen());
  EXPECT_EQ(settings->stringValue("node.ip.duo.local"), kWlan);
  // Past 30 s: the map is asked again and the wire taken back.
  advance(31);
  const int queries = node.netinfoRequests();
  poll(*p);
  EXPECT_EQ(node.netinfoRequests(), queries + 1);
  EXPECT_EQ(settings->stringValue("node.ip.duo.local"), kEth);
  EXPECT_EQ(notes().back(), kWireNote);
}

TEST_F(node_path_failover, BothPathsDeadIsTriedEveryPollWithoutAMove) {
  NodeStatusResponder node({kEth, kWlan});
  NetNodeProbe::setNetinfoPortForTesting(node.netinfoPort());
  NodeStatusResponder::MapReply map;
  map.eth = kEth;
  map.wlan = kWlan;
  node.setMap(map);
  answerName(kHost, kEth);
  listNode("net:duo", "duo", node.statPort());
  auto p = NetNodeProbe::forNode("net:duo");
  poll(*p);
  ASSERT_EQ(p->transport(), "Ethernet");
  node.setAnswering(kEth, false);
  node.setAnswering(kWlan, false);
  for (int i = 0; i < 4; ++i) poll(*p);
  // Misses 3 and 4 each tried the wireless address once (besides their own polls).
  EXPECT_EQ(node.statRequests(), 1 + 4 + 2);
  EXPECT_EQ(settings->stringValue("node.ip.duo.local"), kEth);
  EXPECT_EQ(p->lastAdoption(), std::nullopt);
  EXPECT_TRUE(notes().empty());
}
