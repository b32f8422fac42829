// The trust between a real node program and its host: a keyed node never takes a key from an
// answer and sends no token; nothing an answer names makes it sign for a time ahead; a first
// pairing waits for the host; a key file that is not the host's is named as such; a refusal the
// host hears again is logged once; a new key is taken only by the user's --pair-afresh; a node
// restarted while it plays is signed for again within seconds, and no hello alone changes a key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/NetNodeSender.hpp"
#include "nodes/NetNodeHelloClaim.hpp"
#include "nodes/NetNodeKeys.hpp"
#include "nodes/NetNodeProbe.hpp"
#include "nodes/NetNodeSign.hpp"
#include "nodes/NodeListFixture.hpp"
#include "nodes/NodeSession.hpp"
#include "nodes/NodeWire.hpp"
#include "platform/HostClock.hpp"
#include "platform/UnixTime.hpp"
#include "remote/RemoteServerHarness.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace {

void writeOwnerOnly(const std::filesystem::path& p, const std::string& text) {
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
bool takesSignedTime(const UdpAddress& node, const std::vector<uint8_t>& key) {
  const auto session = NetNodeProbe::handshake(node, key, 800);
  if (!session) return false;
  auto socket = UdpSocket::bound(UdpAddress::loopback(0));
  if (!socket || !socket->setReceiveTimeout(800'000)) return false;
  const uint64_t t0 = HostClock::now() / 1000;
  socket->sendTo(node, NodeSession::tims(t0, NodeSession::nextCount(), session->toNode));
  std::array<uint8_t, 64> buf;
  const auto n = socket->receive(buf);
  NodeWire::TimeReply reply;
  return n && NodeWire::acceptTimeReply({buf.data(), *n}, t0, &session->toHost, &reply) ==
                  NodeWire::ReplyVerdict::accepted;
}

// The arguments of a sim node on a free port.
std::vector<std::string> nodeArgs(std::vector<std::string> extra) {
  std::vector<std::string> a = {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--output", "sim", "--playout-ms",
                                "100", "--no-mirror"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

class NodeTrust : public NodeListFixture {
 protected:
  std::filesystem::path keyFile = dir / "keys" / "den.key";
  std::filesystem::path errFile = dir / "node.err";
};

}  // namespace

// A stand-in at the host's saved address answers the keyed node's hello with a key of its own,
// at start and on a retry (after the stand-in first did not answer): the node keeps its key
// file byte for byte, says so, keeps taking what is signed with its own key, and none of its
// hellos carries the token; they go to the keyed route.
TEST_F(NodeTrust, AKeyedNodeNeverTakesAKeyFromAnAnswer) {
  const std::string ownKey = std::string(64, 'b') + "\n";
  for (const bool onRetry : {false, true}) {
    std::filesystem::remove_all(keyFile.parent_path());
    writeOwnerOnly(keyFile, ownKey);
    std::mutex m;
    std::vector<LoopbackHttpServer::Request> seen;
    LoopbackHttpServer imposter([&](const LoopbackHttpServer::Request& r) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(r);
      if (onRetry && seen.size() == 1) return LoopbackHttpServer::Reply{503, {}, "{}"};
      const nlohmann::json answer = {{"ok", true}, {"paired", true}, {"key_hex", std::string(64, 'c')},
                                     {"message", "Den joined the node list (paired)"}};
      return LoopbackHttpServer::Reply{200, {{"Content-Type", "application/json"}}, answer.dump()};
    });
    writeOwnerOnly(keyFile.string() + ".host",
                   nlohmann::json{{"url", imposter.url("")}, {"token", "secret-token-0123"}, {"uid", "net:den"},
                                  {"name", "Den"}}
                           .dump() +
                       "\n");
    NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
    ASSERT_TRUE(node.started()) << wholeFile(errFile);
    EXPECT_NE(node.startLine().find("keyed=1"), std::string::npos);
    const std::size_t answers = onRetry ? 2 : 1;
    ASSERT_TRUE(within(15, [&] {
      std::lock_guard<std::mutex> lock(m);
      return seen.size() >= answers;
    })) << wholeFile(errFile);
    ASSERT_TRUE(within(5, [&] { return wholeFile(errFile).find("this node keeps its key") != std::string::npos; }))
        << wholeFile(errFile);
    EXPECT_EQ(wholeFile(keyFile), ownKey) << (onRetry ? "on a retry" : "at start");
    EXPECT_FALSE(std::filesystem::exists(keyFile.string() + ".old"));
    EXPECT_TRUE(takesSignedTime(*node.audioAddress(), std::vector<uint8_t>(32, 0xbb)));
    EXPECT_FALSE(takesSignedTime(*node.audioAddress(), std::vector<uint8_t>(32, 0xcc)));
    std::lock_guard<std::mutex> lock(m);
    for (const auto& r : seen) {
      EXPECT_EQ(r.target, "/hello/keyed");
      EXPECT_FALSE(r.headers.contains("authorization")) << "the token went to whoever answered";
      EXPECT_EQ(r.body.find("secret-token-0123"), std::string::npos);
    }
    EXPECT_EQ(wholeFile(errFile).find("secret-token-0123"), std::string::npos);
  }
}

// An answer that names the host's clock an hour ahead (and no challenge) makes the node sign for
// nothing but its own clock; an answer with a challenge is signed with the node's own time.
TEST_F(NodeTrust, AnAnswerCannotMakeTheNodeSignForAnotherTime) {
  writeOwnerOnly(keyFile, std::string(64, 'b') + "\n");
  const int64_t ahead = UnixTime::seconds() + 3600;
  for (const bool challenge : {false, true}) {
    std::mutex m;
    std::vector<nlohmann::json> bodies;
    LoopbackHttpServer stand([&](const LoopbackHttpServer::Request& r) {
      std::lock_guard<std::mutex> lock(m);
      bodies.push_back(nlohmann::json::parse(r.body, nullptr, false));
      nlohmann::json answer = {{"ok", false}, {"message", "stamped off"}, {"host_time", ahead}, {"refusal", "fresh"}};
      if (challenge) answer["hello_challenge"] = "0123456789abcdef0123456789abcdef";
      return LoopbackHttpServer::Reply{403, {{"Content-Type", "application/json"}}, answer.dump()};
    });
    writeOwnerOnly(keyFile.string() + ".host",
                   nlohmann::json{{"url", stand.url("")}, {"token", "t"}, {"uid", "net:den"}, {"name", "Den"}}.dump());
    NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
    EXPECT_EQ(node.waitExit(10000), 77) << wholeFile(errFile);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(bodies.size(), challenge ? 2u : 1u) << wholeFile(errFile);
    for (const auto& b : bodies) {
      ASSERT_TRUE(b.is_object());
      EXPECT_LT(std::abs(b["hello_time"].get<int64_t>() - UnixTime::seconds()), 60) << b.dump();
    }
    if (challenge) {
      EXPECT_EQ(bodies[1]["hello_challenge"], "0123456789abcdef0123456789abcdef");
    }
  }
}

namespace {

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
  std::string hostKeyHex() {
    const auto k = NetNode::key("net:den");
    return k.kind == NetNode::KeyState::Kind::present ? NetNode::hexLower(k.key) + "\n" : "";
  }
  RemoteHarness h{testOptions()};
  std::filesystem::path tokenFile = dir / "token";
};

}  // namespace

// A node without a key started while the host's program is closed says once that it waits, and
// pairs within a few seconds of the host's start: both hold the same key and it plays keyed.
TEST_F(NodeAndHost, AFirstPairingWaitsForTheHost) {
  h.main.sync([&] { h.server->stop(); });
  NodeProcess node(nodeArgs(pairing()), errFile.string());
  ASSERT_TRUE(node.started()) << wholeFile(errFile);
  EXPECT_NE(node.startLine().find("keyed=0"), std::string::npos);
  EXPECT_NE(wholeFile(errFile).find("runs unpaired until the host answers"), std::string::npos) << wholeFile(errFile);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // at least one retry without a host
  h.main.sync([&] { h.server->start(); });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(within(10, [&] { return !hostKeyHex().empty() && wholeFile(keyFile) == hostKeyHex(); })) << wholeFile(errFile);
  std::printf("paired %.1f s after the host started\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ASSERT_TRUE(within(3, [&] {
    const auto line = queryStatus(*node.audioAddress());
    return line && line->find(" auth=1") != std::string::npos;
  }));
  auto key = NetNode::key("net:den").key;
  EXPECT_TRUE(takesSignedTime(*node.audioAddress(), key));
  const std::string said = wholeFile(errFile);
  EXPECT_EQ(said.find("no answer"), said.rfind("no answer")) << "the wait was said more than once:\n" << said;
}

// A key file that is not the one the host holds (cut short, or another node's) gets the sentence
// that names it, ends with the status the service does not restart, and the host, hearing the
// same hello again, logs the refusal once.
TEST_F(NodeAndHost, AKeyFileThatIsNotTheHostsIsNamed) {
  {
    NodeProcess paired(nodeArgs(pairing()), errFile.string());
    ASSERT_TRUE(paired.started()) << wholeFile(errFile);
  }
  const std::string held = wholeFile(keyFile);
  writeOwnerOnly(keyFile, held.substr(0, 40) + "\n");  // cut short: still 20 bytes of key
  const std::size_t logBefore = lifecycleLog().size();
  for (int start = 0; start < 2; ++start) {
    NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
    EXPECT_EQ(node.waitExit(10000), 77) << wholeFile(errFile);
  }
  const std::string said = wholeFile(errFile);
  EXPECT_NE(said.find("the host holds another key for net:den than " + keyFile.string() + ": restore " +
                      keyFile.string() + ".old if it is there, or forget the node on the host"),
            std::string::npos)
      << said;
  const std::string log = lifecycleLog().substr(logBefore);
  const auto first = log.find("hello refused for net:den");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("hello refused for net:den", first + 1), std::string::npos) << log;
  EXPECT_EQ(wholeFile(keyFile), held.substr(0, 40) + "\n");
}

// The host forgot the node: the node's next start keeps its key and says what to do; the user's
// --pair-afresh takes the new key (the old one kept as KEY.old); the start after that proves the
// new key.
TEST_F(NodeAndHost, APairingAfreshIsTheUsersAct) {
  {
    NodeProcess first(nodeArgs(pairing()), errFile.string());
    ASSERT_TRUE(first.started()) << wholeFile(errFile);
  }
  const std::string oldKey = wholeFile(keyFile);
  h.main.sync([] { NetNode::forget("net:den"); });
  {
    NodeProcess kept(nodeArgs({"--key", keyFile.string()}), errFile.string());
    EXPECT_EQ(kept.waitExit(10000), 77) << wholeFile(errFile);
  }
  EXPECT_EQ(wholeFile(keyFile), oldKey);
  EXPECT_NE(wholeFile(errFile).find("the host holds no key for net:den (it forgot this node): start it once with "
                                "--pair-afresh"),
            std::string::npos)
      << wholeFile(errFile);
  {
    NodeProcess afresh(nodeArgs({"--key", keyFile.string(), "--pair-afresh"}), errFile.string());
    ASSERT_TRUE(afresh.started()) << wholeFile(errFile);
  }
  EXPECT_EQ(wholeFile(keyFile), hostKeyHex());
  EXPECT_NE(wholeFile(keyFile), oldKey);
  EXPECT_EQ(wholeFile(keyFile.string() + ".old"), oldKey);
  const std::size_t before = wholeFile(errFile).size();
  NodeProcess third(nodeArgs({"--key", keyFile.string()}), errFile.string());
  ASSERT_TRUE(third.started()) << wholeFile(errFile);
  EXPECT_NE(wholeFile(errFile).substr(before).find("(paired earlier \u2014 it keeps its key)"), std::string::npos)
      << wholeFile(errFile);
}

namespace {

// A hello with a key proof made under key (the node's own, or another's), as raw JSON.
std::string helloBody(const std::vector<uint8_t>& key, uint16_t port, const std::string& nonce) {
  const int64_t time = UnixTime::seconds();
  nlohmann::json b{{"uid", "net:den"},   {"name", "Den"},     {"port", port},
                   {"hello_time", time}, {"hello_nonce", nonce},
                   {"key_tag", NetNode::helloKeyTag(key, "net:den", port, time, nonce)}};
  return b.dump();
}

}  // namespace

// The array plays to a paired node (the host's own poll rounds 8 s apart, as the program's), and
// the node is restarted on its port: a new run, which no longer answers the old session. Its
// hello prompts the host's poller, which agrees a new session with the new run, and its audio is
// taken again within kBackWithinSeconds (without the prompt it took one to two poll rounds,
// 8-16 s). A hello forged without the key, or the node's own hello sent again, changes no
// session and costs no audio.
TEST_F(NodeAndHost, ANodeRestartedWhilePlayingIsSignedForAgainWithinSeconds) {
  constexpr double kBackWithinSeconds = 5.0;
  std::vector<std::string> args = pairing();
  auto node = std::make_unique<NodeProcess>(args, errFile.string());
  ASSERT_TRUE(node->started()) << wholeFile(errFile);
  const UdpAddress address = *node->audioAddress();
  const auto longTerm = NetNode::key("net:den").key;
  ASSERT_FALSE(longTerm.empty());

  SenderFeed feed({{address, std::nullopt}});
  feed.useListed(0, "net:den");
  feed.setPollEverySeconds(8.0);
  std::string why;
  ASSERT_TRUE(feed.start(&why)) << why;
  ASSERT_TRUE(feed.sender(0).isSignedStream());
  auto takenSoFar = [&] {
    const auto line = queryStatus(address);
    return line ? statusValue(*line, "rx").value_or(0) : 0;
  };
  // The test reads the node's status from the host's address (loopback), a few times a second:
  // the node answers one address only so often, and the host's polls must be answered.
  constexpr int kReadEveryMs = 200;
  ASSERT_TRUE(within(5, [&] { return takenSoFar() > 500; }, kReadEveryMs));

  // The attacker's hellos: one forged under another key, then one the node's key made, sent twice.
  // The session the host agreed with this run of the node.
  auto sessionId = [] {
    const auto keys = NetNodeProbe::forNode("net:den")->sessionKeys();
    return keys ? std::optional<NodeSession::Id>(keys->id) : std::nullopt;
  };
  const auto keyBefore = sessionId();
  ASSERT_TRUE(keyBefore);
  const auto refusedBefore = statusValue(*queryStatus(address), "rej_auth");
  EXPECT_EQ(h.post("/hello/keyed", helloBody(std::vector<uint8_t>(32, 0x77), address.port, "00112233445566778899aabb"))
                .find(" 200 "),
            std::string::npos);
  const std::string own = helloBody(longTerm, address.port, "8899aabbccddeeff00112233");
  h.post("/hello/keyed", own);
  h.post("/hello/keyed", own);
  const long long takenThen = takenSoFar();
  ASSERT_TRUE(within(3, [&] { return takenSoFar() > takenThen + 500; }, kReadEveryMs));
  EXPECT_EQ(sessionId(), keyBefore);
  EXPECT_EQ(statusValue(*queryStatus(address), "rej_auth"), refusedBefore);

  // The restart on the same port, with its key file and its hello.
  EXPECT_EQ(node->stop(), 0);
  args[1] = std::to_string(address.port);
  node = std::make_unique<NodeProcess>(args, errFile.string());
  ASSERT_TRUE(node->started()) << wholeFile(errFile);
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(within(kBackWithinSeconds, [&] { return takenSoFar() > 500; }, kReadEveryMs))
      << "taken " << takenSoFar() << ", refused " << statusValue(*queryStatus(address), "rej_auth").value_or(-1);
  std::printf("audio taken again %.1f s after the restart\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  EXPECT_TRUE(sessionId() && sessionId() != keyBefore) << "the restarted run has a session of its own";
  feed.stop();
}
