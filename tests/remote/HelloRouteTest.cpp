// Node registration over loopback: the body's coercion, the peer address rules, the node list's
// answer, the store's notices and the lifecycle line (which never holds the key).
#include <gtest/gtest.h>

#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/NodeListFixture.hpp"
#include "remote/RemoteNodeBodies.hpp"
#include "platform/Hkdf.hpp"
#include "remote/NodePairingClient.hpp"
#include "remote/RemoteServerHarness.hpp"

namespace {

// A fresh node list and key folder for each test (the node-list tests' own set-up).
class HelloRoute : public NodeListFixture {
 protected:
  // The lifecycle lines written since the test began that start with prefix.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(lifecycleLog().substr(logStart));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" +0000 ");
      if (at != std::string::npos && line.compare(at + 7, prefix.size(), prefix) == 0) out.push_back(line.substr(at + 7));
    }
    return out;
  }
  std::size_t logStart = lifecycleLog().size();
};

nlohmann::json bodyJSON(const std::string& reply) { return nlohmann::json::parse(bodyOf(reply)); }

auto poster(RemoteHarness& h) {
  return [&h](const std::string& path, const std::string& body) { return h.post(path, body); };
}

}  // namespace

TEST(RemoteNodeBodies, HelloCoercion) {
  const auto parse = [](const std::string& body) {
    return RemoteNodeBodies::Hello::parse(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  };
  for (const char* bad : {"", "[]", R"({"uid":5})", R"({"name":"x"})", R"({"uid":"a"} x)"})
    EXPECT_FALSE(parse(bad)) << bad;
  auto plain = parse(R"({"uid":"net:a"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, 41100);
  EXPECT_EQ(plain->name, "");
  EXPECT_FALSE(plain->zone || plain->zoneLagMs || plain->jitterMs);
  EXPECT_EQ(plain->lanes, 0);

  struct PortCase {
    const char* value;
    uint16_t port;
  };
  for (const auto& c : std::vector<PortCase>{{"\"41101\"", 41101}, {"41102", 41102}, {"0", 41100}, {"70000", 41100},
                                             {"\"abc\"", 41100}, {"\" 41101\"", 41100}, {"41101.5", 41100}})
    EXPECT_EQ(parse(std::string(R"({"uid":"a","port":)") + c.value + "}")->port, c.port) << c.value;

  EXPECT_EQ(parse(R"({"uid":"a","zone":"yes"})")->zone, true);
  EXPECT_EQ(parse(R"({"uid":"a","zone":"maybe"})")->zone, std::nullopt);
  struct LagCase {
    const char* value;
    std::optional<int64_t> lag;
  };
  for (const auto& c : std::vector<LagCase>{{"120.9", 120},
                                            {"-120.9", -120},
                                            {"\"-5\"", -5},
                                            {"\"+7\"", 7},
                                            {"1e30", std::nullopt},
                                            {"18446744073709551615", std::nullopt},
                                            {"\"99999999999999999999\"", std::nullopt},
                                            {"\"1.5\"", std::nullopt},
                                            {"true", std::nullopt}}) {
    const auto h = parse(std::string(R"({"uid":"a","zone_lag_ms":)") + c.value + ",\"jitter_ms\":" + c.value + "}");
    EXPECT_EQ(h->zoneLagMs, c.lag) << c.value;
    EXPECT_EQ(h->jitterMs, c.lag) << c.value;
  }
}

TEST_F(HelloRoute, ANewNodeIsPairedAndTheKeyStaysOutOfTheLogs) {
  RemoteHarness h(testOptions());
  TestClient phone(h.server->port());
  phone.send("GET " + h.withToken("/events") + " HTTP/1.1\r\n\r\n");
  std::string stream;
  readUntil(phone, stream, "}\n\n", 10);
  const std::size_t mark = h.sends().size();

  // The token route lists a node but pairs none: a key it issued could only cross the network.
  const std::string listed = h.post(h.withToken("/hello"), R"({"uid":"net:den"})");
  EXPECT_EQ(statusOf(listed), 200);
  EXPECT_EQ(bodyJSON(listed)["paired"], false);
  EXPECT_EQ(NetNode::key("net:den").kind, NetNode::KeyState::Kind::absent);
  EXPECT_EQ(lines("hello "), std::vector<std::string>{"hello net:den 127.0.0.1:41100 unsigned"});

  // The pairing handshake pairs it: the answer is sealed, the key made on both sides and sent
  // by neither, the token never on the wire.
  const auto paired = pairOver(poster(h), h.server->token(), R"({"uid":"net:den"})");
  EXPECT_EQ(statusOf(paired.reply), 200);
  ASSERT_TRUE(paired.answer) << paired.reply;
  const auto result = nlohmann::json::parse(*paired.answer);
  EXPECT_EQ(result["key_issued"], true);
  EXPECT_FALSE(result.contains("key_hex"));
  const std::string key = NetNode::hexLower(paired.key);
  ASSERT_EQ(NetNode::key("net:den").kind, NetNode::KeyState::Kind::present);
  EXPECT_EQ(NetNode::hexLower(NetNode::key("net:den").key), key);
  EXPECT_EQ(paired.wire.find(key), std::string::npos);
  EXPECT_EQ(paired.wire.find(h.server->token()), std::string::npos);
  EXPECT_EQ(paired.wire.find("net:den"), std::string::npos);
  EXPECT_EQ(result["port"], 41100);
  EXPECT_EQ(result["uid"], "net:den");
  EXPECT_EQ(lines("hello ").back(), "hello net:den 127.0.0.1:41100 key issued");
  EXPECT_EQ(lifecycleLog().find(key), std::string::npos);
  for (const auto& toast : h.store->toasts()) EXPECT_EQ(toast.find(key), std::string::npos);
  EXPECT_EQ(h.store->hellos(), (std::vector<std::string>{"net:den", "net:den"}));
  ASSERT_EQ(h.store->toasts().size(), 2u);
  EXPECT_EQ(h.store->toasts()[1], "toast: " + std::string(result["message"]) + ".");

  // The forced broadcast's frame was issued before the node's answer.
  const auto sends = h.sends();
  std::optional<std::size_t> frameAt, replyAt;
  for (std::size_t i = mark; i < sends.size(); ++i) {
    if (!frameAt && sends[i].bytes.rfind("data: ", 0) == 0) frameAt = i;
    if (!replyAt && sends[i].bytes.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json", 0) == 0) replyAt = i;
  }
  ASSERT_TRUE(frameAt && replyAt);
  EXPECT_LT(*frameAt, *replyAt);
  readUntil(phone, stream, "}\n\ndata: ", 10);

  const std::string again = h.post(h.withToken("/hello"), R"({"uid":"net:den","advert":"Den","lanes":2,"zone":true})");
  EXPECT_EQ(statusOf(again), 200);
  EXPECT_FALSE(bodyJSON(again).contains("key_issued"));
  EXPECT_EQ(lines("hello ").back(), "hello net:den 127.0.0.1:41100 advert \"Den\" lanes 2 zone 400 ms keyed");
}

TEST_F(HelloRoute, APairingWithoutTheTokenPairsNothingAndIsNotReadable) {
  RemoteHarness h(testOptions());
  const auto wrong = pairOver(poster(h), "not-" + h.server->token(), R"({"uid":"net:den"})");
  EXPECT_EQ(statusOf(wrong.reply), 401);
  EXPECT_FALSE(wrong.answer);
  EXPECT_EQ(NetNode::key("net:den").kind, NetNode::KeyState::Kind::absent);
  EXPECT_FALSE(NetNode::entry("net:den"));
  // A malformed opening, and a third message for no pairing.
  EXPECT_EQ(statusOf(h.post("/hello/pair", R"({"noise":"zz"})")), 400);
  EXPECT_EQ(statusOf(h.post("/hello/pair", R"({"pairing":"00","noise":"0011"})")), 409) << "no such pairing waits";
}

// A node paired before the pairing handshake holds a key that crossed the network then: whoever
// captured it and sends an upgrade first, without the token, pairs nothing, and the node's own
// upgrade (its old key and the token) still takes, saying that pairing afresh is advised.
TEST_F(HelloRoute, AnOldFormKeySentFirstByAnotherPartyPairsNothing) {
  RemoteHarness h(testOptions());
  const std::vector<uint8_t> old(32, 0x4c);
  ASSERT_EQ(NetNode::mintKey("net:den", old).kind, NetNode::KeyIssue::Kind::minted);
  ASSERT_TRUE(NetNode::hello("net:den", "Den", "127.0.0.1", 4000, std::nullopt, std::nullopt, std::nullopt, {}).ok);
  const std::string upgrade = R"({"uid":"net:den","port":41100,"upgrade":true})";
  // The upgrade's pre-shared key as the old key alone made it.
  NoiseProto::Key oldForm{};
  const std::string info = "quillary pairing upgrade psk 1";
  ASSERT_TRUE(hkdfSha256(old, {}, {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, oldForm));
  const auto captured = pairOverPsk(poster(h), oldForm, upgrade);
  EXPECT_EQ(statusOf(captured.reply), 401) << captured.reply;
  EXPECT_FALSE(captured.answer);
  EXPECT_EQ(NetNode::key("net:den").key, old);
  EXPECT_FALSE(NetNode::Pairing::nodeStatic("net:den"));

  const auto own = pairOverPsk(poster(h), NetNode::Pairing::upgradePsk(old, h.server->token()), upgrade);
  ASSERT_TRUE(own.answer) << own.reply;
  EXPECT_EQ(statusOf(own.reply), 200);
  EXPECT_EQ(nlohmann::json::parse(*own.answer)["upgraded"], true);
  EXPECT_NE(nlohmann::json::parse(*own.answer)["message"].get<std::string>().find("pair it afresh"), std::string::npos);
  EXPECT_EQ(NetNode::key("net:den").key, NetNode::KeyBytes(own.key.begin(), own.key.end()));
  EXPECT_TRUE(NetNode::Pairing::nodeStatic("net:den"));
}

TEST_F(HelloRoute, TheLineNamesTheCanonicalUid) {
  settings->setString(NetNode::kHostsKey, R"([{"host_or_ip":"10.0.0.9","name":"B","uid":"net:b"}])");
  NetNode::resetHostsStore();
  RemoteHarness h(testOptions());
  const std::string reply = h.post(h.withToken("/hello"), R"({"uid":"B","port":"41101","zone":"on","zone_lag_ms":120.9})");
  EXPECT_EQ(statusOf(reply), 200) << reply;
  ASSERT_FALSE(lines("hello ").empty());
  EXPECT_EQ(lines("hello ").back().rfind("hello net:b 127.0.0.1:41101 zone 120 ms ", 0), 0u) << lines("hello ").back();
}

TEST_F(HelloRoute, RefusalsAndBadRequests) {
  auto options = testOptions();
  std::atomic<bool> outside{false};
  options.peerIPv4 = [&](const Endpoint& peer) {
    return outside ? std::optional<std::string>("203.0.113.5") : RemoteServer::remoteIPv4(peer);
  };
  RemoteHarness h(options);
  for (const char* body : {"", "[]", R"({"uid":7})"}) {
    const std::string reply = h.post(h.withToken("/hello"), body);
    EXPECT_EQ(statusOf(reply), 400) << body;
    EXPECT_EQ(bodyJSON(reply), (nlohmann::json{{"ok", false}, {"message", "hello needs a JSON body with \"uid\""}}));
  }
  outside = true;
  const std::string far = h.post(h.withToken("/hello"), R"({"uid":"net:far"})");
  EXPECT_EQ(statusOf(far), 403);
  EXPECT_EQ(bodyJSON(far)["message"], "203.0.113.5 is not a LAN address");
  EXPECT_EQ(lines("hello refused for "),
            std::vector<std::string>{"hello refused for net:far from 203.0.113.5: 203.0.113.5 is not a LAN address"});
  outside = false;
  EXPECT_TRUE(h.store->hellos().empty());
  EXPECT_TRUE(h.store->toasts().empty());
  EXPECT_EQ(h.store->snapshots.load(), 0);  // nothing was broadcast

  const std::string refused = h.post(h.withToken("/hello"), R"({"uid":"net:a/b"})");
  EXPECT_EQ(statusOf(refused), 403);
  const auto result = bodyJSON(refused);
  EXPECT_EQ(result["ok"], false);
  const std::string message = result["message"];
  EXPECT_EQ(h.store->toasts(), std::vector<std::string>{"toast: A node from 127.0.0.1 was refused: " + message});
  EXPECT_EQ(lines("hello refused for ").back(), "hello refused for net:a/b from 127.0.0.1: " + message);

  h.main.sync([&] { h.store.reset(); });
  const std::string gone = h.post(h.withToken("/hello"), R"({"uid":"net:x"})");
  EXPECT_EQ(statusOf(gone), 403);
  EXPECT_EQ(bodyJSON(gone)["message"], "Quillary is not ready on the computer. Open it and try again.");
}

// Forged hellos beyond the list's limit: the first 64 join, every later one is refused with the
// sentence that names the limit.
TEST_F(HelloRoute, TheListHoldsAtMostItsLimitAndAHelloBeyondItIsRefusedNamingIt) {
  RemoteHarness h(testOptions());
  constexpr int kHellos = 150;
  for (int i = 0; i < kHellos; ++i) {
    const std::string reply = h.post(h.withToken("/hello"), R"({"uid":"net:forged)" + std::to_string(i) + R"("})");
    if (i < static_cast<int>(NetNode::kMaxNodes)) {
      EXPECT_EQ(statusOf(reply), 200) << i;
    } else {
      EXPECT_EQ(statusOf(reply), 403) << i;
      EXPECT_EQ(bodyJSON(reply)["message"], NetNode::listFullRefusal()) << i;
    }
  }
  EXPECT_NE(NetNode::listFullRefusal().find("at most 64 nodes"), std::string::npos);
  EXPECT_EQ(NetNode::configuredNodes().size(), NetNode::kMaxNodes);
}

TEST_F(HelloRoute, PeersOverIPv6) {
  RemoteHarness h(testOptions("::"));
  const auto hello = [&](TestClient& client) {
    const std::string body = R"({"uid":"net:six"})";
    client.send("POST " + h.withToken("/hello") + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    return client.readAll();
  };
  {
    TestClient mapped(h.server->port(), "::ffff:127.0.0.1");
    ASSERT_TRUE(mapped.connected());
    const std::string reply = hello(mapped);
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyJSON(reply)["host"], "127.0.0.1");
  }
  TestClient native(h.server->port(), "::1");
  if (!native.connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string reply = hello(native);
  EXPECT_EQ(statusOf(reply), 400);
  EXPECT_EQ(bodyJSON(reply)["message"], "hello must arrive over IPv4 (the node's address is taken from the connection)");
}

// A flood of token-free keyed hellos with rotating uids (one of them far beyond the id limit):
// each is refused, the log gets one counted line (never a line per request), no toast is shown,
// nothing is listed, no refusal tells a node to check a token it never sent, and no uid past the
// limit reaches the log.
TEST_F(HelloRoute, TokenFreeRefusalsAreCountedNotLoggedOneByOne) {
  RemoteHarness h(testOptions());
  constexpr int kHellos = 200;
  const std::string huge = "net:" + std::string(3900, 'x');
  int refused = 0, tooLong = 0;
  for (int i = 0; i < kHellos; ++i) {
    const std::string uid = i == 7 ? huge : "net:flood-" + std::to_string(i);
    const std::string reply = h.post("/hello/keyed", nlohmann::json{{"uid", uid}, {"port", 41100}}.dump());
    const int status = statusOf(reply);
    refused += status == 401 || status == 403;
    tooLong += status == 400;
    EXPECT_NE(status, 200) << uid.substr(0, 40);
    EXPECT_EQ(bodyOf(reply).find("check the token"), std::string::npos) << bodyOf(reply);
  }
  EXPECT_EQ(refused, kHellos - 1);
  EXPECT_EQ(tooLong, 1);
  const auto said = lines("hello");
  ASSERT_EQ(said.size(), 1u) << said.size() << " lines, the first: " << (said.empty() ? "" : said.front());
  EXPECT_EQ(said.front().rfind("hello/keyed: 1 hello refused (the last for net:flood-0 from 127.0.0.1: ", 0), 0u)
      << said.front();
  EXPECT_EQ(lifecycleLog().substr(logStart).find(std::string(200, 'x')), std::string::npos);
  EXPECT_TRUE(h.store->toasts().empty()) << h.store->toasts().size() << " toasts";
  EXPECT_TRUE(h.store->hellos().empty());
  EXPECT_TRUE(NetNode::configuredNodes().empty());
}
