// The trust between a real node program and its host: a keyed node never takes a key from an
// answer and sends no token; nothing an answer names makes it sign for a time ahead; a first
// pairing waits for the host; a key file that is not the host's is named as such; a refusal the
// host hears again is logged once; a new key is taken only by the user's --pair-afresh; a node
// restarted while it plays is signed for again within seconds, and no hello alone changes a key,
// also while forged status requests flood it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "remote/NodeAndHost.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodeprog/support/StatFlood.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/hello/HelloClaim.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/NodeListFixture.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "platform/UnixTime.hpp"
#include "remote/RemoteServerHarness.hpp"
#include "support/LoopbackHttpServer.hpp"

// A stand-in at the host's saved address answers the keyed node's hello with a key of its own,
// at start and on a retry (after the stand-in first did not answer): the node keeps its key
// file byte for byte, says so, keeps taking what is signed with its own key, and none of its
// hellos carries the token; they go to the keyed route.
TEST_F(NodeTrust, AKeyedNodeNeverTakesAKeyFromAnAnswer) {
  const std::string ownKey = std::string(64, 'b') + "\n";
  for (const bool onRetry : {false, true}) {
    std::filesystem::remove_all(keyFile.parent_path());
    writeOwnerOnly(keyFile, ownKey);
    ASSERT_TRUE(writeNodeStatics(keyFile.string(), *NetNode::parseKeyHex(ownKey)));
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

// An answer nobody proved with the node's key (a stand-in's 403 that names the host's clock an
// hour ahead, with or without a challenge) makes the node sign nothing but its own clock: it
// never signs that challenge, does not end, and says hello again.
TEST_F(NodeTrust, AnUnprovenAnswerCannotMakeTheNodeSign) {
  writeOwnerOnly(keyFile, std::string(64, 'b') + "\n");
  ASSERT_TRUE(writeNodeStatics(keyFile.string(), std::vector<uint8_t>(32, 0xbb)));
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
    ASSERT_TRUE(node.started()) << wholeFile(errFile);
    // The start's hello and the first retry.
    ASSERT_TRUE(within(20, [&] {
      std::lock_guard<std::mutex> lock(m);
      return bodies.size() >= 2;
    })) << wholeFile(errFile);
    EXPECT_FALSE(node.waitExit(0).has_value()) << "an unproven answer ended the node";
    std::lock_guard<std::mutex> lock(m);
    for (const auto& b : bodies) {
      ASSERT_TRUE(b.is_object());
      EXPECT_LT(std::abs(b["hello_time"].get<int64_t>() - UnixTime::seconds()), 60) << b.dump();
      EXPECT_FALSE(b.contains("hello_challenge")) << b.dump();
    }
  }
}

// A node pairing afresh (the user's --pair-afresh) still holds its key: a refusal that no
// pairing handshake sealed (a stand-in's 401 or 403 at the host's address, at the pairing's
// opening) does not end it: it keeps its key file byte for byte, says why, and says hello again.
TEST_F(NodeTrust, AnUnsealedRefusalDoesNotEndANodePairingAfresh) {
  const std::string key = std::string(64, 'c') + "\n";
  for (const int status : {401, 403}) {
    writeOwnerOnly(keyFile, key);
    ASSERT_TRUE(writeNodeStatics(keyFile.string(), std::vector<uint8_t>(32, 0xcc)));
    std::mutex m;
    std::vector<std::string> paths;
    LoopbackHttpServer stand([&](const LoopbackHttpServer::Request& r) {
      std::lock_guard<std::mutex> lock(m);
      paths.push_back(r.target);
      const nlohmann::json answer = {{"ok", false}, {"message", "not yours"}, {"refusal", "uid"}};
      return LoopbackHttpServer::Reply{status, {{"Content-Type", "application/json"}}, answer.dump()};
    });
    const auto tokenFile = dir / "token";
    writeOwnerOnly(tokenFile, "t\n");
    NodeProcess node(nodeArgs({"--key", keyFile.string(), "--pair-afresh", "--hello", stand.url(""), "--uid",
                               "net:den", "--token-file", tokenFile.string()}),
                     errFile.string());
    ASSERT_TRUE(node.started()) << wholeFile(errFile);
    // The start's pairing and the first retry, both to the pairing route.
    ASSERT_TRUE(within(20, [&] {
      std::lock_guard<std::mutex> lock(m);
      return paths.size() >= 2;
    })) << status << ": " << wholeFile(errFile);
    EXPECT_FALSE(node.waitExit(0).has_value()) << status << ": an unsealed refusal ended the node";
    {
      std::lock_guard<std::mutex> lock(m);
      for (const auto& p : paths) EXPECT_EQ(p, "/hello/pair") << status;
    }
    EXPECT_EQ(wholeFile(keyFile), key) << status;
    EXPECT_NE(wholeFile(errFile).find("not sealed under the pairing's handshake"), std::string::npos)
        << status << ": " << wholeFile(errFile);
  }
}

// A node without a key started while the host's program is closed says once that it waits, and
// pairs at its next hello after the host's start: both hold the same key and it plays keyed.
TEST_F(NodeAndHost, AFirstPairingWaitsForTheHost) {
  h.main.sync([&] { h.server->stop(); });
  NodeProcess node(nodeArgs(pairing()), errFile.string());
  ASSERT_TRUE(node.started()) << wholeFile(errFile);
  EXPECT_NE(node.startLine().find("keyed=0"), std::string::npos);
  EXPECT_TRUE(within(10, [&] { return wholeFile(errFile).find("runs unpaired until the host answers") != std::string::npos; }))
      << wholeFile(errFile);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // at least one retry without a host
  h.main.sync([&] { h.server->start(); });
  const auto started = std::chrono::steady_clock::now();
  // The node says hello at 0, 5 and 15 s (its wait doubles while nothing answers), so the host,
  // started about 6 s in, is asked at 15 s: some 9 s after its start. 10 s left one second for the
  // pairing itself on a loaded machine; 20 s holds the next hello and a slow pairing.
  ASSERT_TRUE(within(20, [&] { return !hostKeyHex().empty() && wholeFile(keyFile) == hostKeyHex(); })) << wholeFile(errFile);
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
// that names it; the refusal is not proven (the host cannot prove a key the node does not hold),
// so the node keeps running and says hello again; the host, hearing such hellos again, writes
// one counted line.
TEST_F(NodeAndHost, AKeyFileThatIsNotTheHostsIsNamed) {
  {
    NodeProcess paired(nodeArgs(pairing()), errFile.string());
    ASSERT_TRUE(paired.started()) << wholeFile(errFile);
    ASSERT_TRUE(waitForKeyed(*paired.audioAddress())) << wholeFile(errFile);
  }
  const std::string held = wholeFile(keyFile);
  writeOwnerOnly(keyFile, held.substr(0, 40) + "\n");  // cut short: still 20 bytes of key
  const std::size_t logBefore = lifecycleLog().size();
  const std::string sentence = "the host holds another key for net:den than " + keyFile.string() + ": restore " +
                               keyFile.string() + ".old if it is there, or forget the node on the host";
  for (int start = 0; start < 2; ++start) {
    const std::size_t before = wholeFile(errFile).size();
    NodeProcess node(nodeArgs({"--key", keyFile.string()}), errFile.string());
    ASSERT_TRUE(node.started()) << wholeFile(errFile);
    EXPECT_TRUE(within(10, [&] { return wholeFile(errFile).substr(before).find(sentence) != std::string::npos; }))
        << wholeFile(errFile);
    EXPECT_EQ(node.stop(), 0);
  }
  const std::string log = lifecycleLog().substr(logBefore);
  const auto first = log.find("hello/keyed: 1 hello refused (the last for net:den");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("hello/keyed:", first + 1), std::string::npos) << log;
  EXPECT_EQ(wholeFile(keyFile), held.substr(0, 40) + "\n");
}

// The host forgot the node: the node's next start keeps its key and says what to do; the user's
// --pair-afresh takes the new key (the old one kept as KEY.old); the start after that proves the
// new key.
TEST_F(NodeAndHost, APairingAfreshIsTheUsersAct) {
  {
    NodeProcess first(nodeArgs(pairing()), errFile.string());
    ASSERT_TRUE(first.started()) << wholeFile(errFile);
    ASSERT_TRUE(waitForKeyed(*first.audioAddress())) << wholeFile(errFile);
  }
  const std::string oldKey = wholeFile(keyFile);
  h.main.sync([] { NetNode::forget("net:den"); });
  {
    // The host's word that it forgot the node is not proven: the node keeps running.
    NodeProcess kept(nodeArgs({"--key", keyFile.string()}), errFile.string());
    ASSERT_TRUE(kept.started()) << wholeFile(errFile);
    EXPECT_TRUE(within(10, [&] { return wholeFile(errFile).find("the host holds no key") != std::string::npos; }))
        << wholeFile(errFile);
    EXPECT_EQ(kept.stop(), 0);
  }
  EXPECT_EQ(wholeFile(keyFile), oldKey);
  EXPECT_NE(wholeFile(errFile).find("the host holds no key for net:den (it forgot this node): start it once with "
                                "--pair-afresh"),
            std::string::npos)
      << wholeFile(errFile);
  {
    // The user gives the token again: the node kept none.
    NodeProcess afresh(nodeArgs({"--key", keyFile.string(), "--pair-afresh", "--token-file", tokenFile.string()}),
                       errFile.string());
    ASSERT_TRUE(afresh.started()) << wholeFile(errFile);
    EXPECT_TRUE(within(10, [&] { return std::filesystem::exists(keyFile.string() + ".old"); })) << wholeFile(errFile);
  }
  EXPECT_EQ(wholeFile(keyFile), hostKeyHex());
  EXPECT_NE(wholeFile(keyFile), oldKey);
  EXPECT_EQ(wholeFile(keyFile.string() + ".old"), oldKey);
  const std::size_t before = wholeFile(errFile).size();
  NodeProcess third(nodeArgs({"--key", keyFile.string()}), errFile.string());
  ASSERT_TRUE(third.started()) << wholeFile(errFile);
  EXPECT_TRUE(within(10, [&] {
    return wholeFile(errFile).substr(before).find("(paired earlier \u2014 it keeps its key)") != std::string::npos;
  })) << wholeFile(errFile);
}

namespace {

// A hello from 127.0.0.1 to the host at hostPort with a key proof made under key (the node's
// own, or another's), as raw JSON.
std::string helloBody(const std::vector<uint8_t>& key, uint16_t port, const std::string& nonce, uint16_t hostPort) {
  NetNode::HelloFields f{"net:den", "Den", port, 0, "", std::nullopt, std::nullopt, std::nullopt};
  NetNode::HelloProof p{NetNode::kHelloVersion, "", UnixTime::seconds(), nonce, "",
                        "127.0.0.1:" + std::to_string(hostPort), "127.0.0.1"};
  nlohmann::json b{{"uid", "net:den"},    {"name", "Den"},       {"port", port},       {"lanes", 0},
                   {"hello_v", 2},        {"hello_time", p.time}, {"hello_nonce", nonce}, {"hello_to", p.to},
                   {"hello_from", p.from}, {"key_tag", NetNode::helloKeyTag(key, f, p)}};
  return b.dump();
}

}  // namespace

namespace {

// The program's side for Den, listed and paired by its hello: its poller, with rounds 8 s apart
// as the program's, and its signed stream.
void playListedDen(SenderFeed& feed) {
  feed.useListed(0, "net:den");
  feed.setPollEverySeconds(8.0);
  std::string why;
  ASSERT_TRUE(feed.start(&why)) << why;
  ASSERT_TRUE(feed.sender(0).isSignedStream());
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
  auto node = startDen();
  ASSERT_TRUE(node->started()) << wholeFile(errFile);
  const UdpAddress address = *node->audioAddress();
  ASSERT_TRUE(waitForKeyed(address)) << wholeFile(errFile);
  const auto longTerm = NetNode::key("net:den").key;
  ASSERT_FALSE(longTerm.empty());

  SenderFeed feed({{address, std::nullopt}});
  ASSERT_NO_FATAL_FAILURE(playListedDen(feed));
  auto takenSoFar = [&] {
    const auto line = queryStatus(address);
    return line ? statusValue(*line, "rx").value_or(0) : 0;
  };
  // The test reads the node's status from the host's address (loopback), a few times a second:
  // the node answers one address only so often, and the host's polls must be answered.
  constexpr int kReadEveryMs = 200;
  ASSERT_TRUE(within(5, [&] { return takenSoFar() > 500; }, kReadEveryMs));

  // The attacker's hellos: one forged under another key, then one the node's key made, sent twice.
  const auto keyBefore = hostSessionWithDen();
  ASSERT_TRUE(keyBefore);
  const auto refusedBefore = statusValue(*queryStatus(address), "rej_auth");
  EXPECT_EQ(h.post("/hello/keyed", helloBody(std::vector<uint8_t>(32, 0x77), address.port, "00112233445566778899aabb", h.server->port()))
                .find(" 200 "),
            std::string::npos);
  const std::string own = helloBody(longTerm, address.port, "8899aabbccddeeff00112233", h.server->port());
  h.post("/hello/keyed", own);
  h.post("/hello/keyed", own);
  const long long takenThen = takenSoFar();
  ASSERT_TRUE(within(3, [&] { return takenSoFar() > takenThen + 500; }, kReadEveryMs));
  EXPECT_EQ(hostSessionWithDen(), keyBefore);
  EXPECT_EQ(statusValue(*queryStatus(address), "rej_auth"), refusedBefore);

  // The restart on the same port, with its key file and its hello.
  EXPECT_EQ(node->stop(), 0);
  node = startDen(address.port);
  ASSERT_TRUE(node->started()) << wholeFile(errFile);
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(within(kBackWithinSeconds, [&] { return takenSoFar() > 500; }, kReadEveryMs))
      << "taken " << takenSoFar() << ", refused " << statusValue(*queryStatus(address), "rej_auth").value_or(-1);
  std::printf("audio taken again %.1f s after the restart\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  EXPECT_TRUE(hostSessionWithDen() && hostSessionWithDen() != keyBefore) << "the restarted run has a session of its own";
  feed.stop();
}

// The same with forged plain "STAT"s flooding the node from before the program starts, 1,000 a
// second with the host's own address and 1,000 a second from 1,000 rotating addresses (they
// crowd every plain answer out). The program finds the node and its audio is taken within 5 s;
// the node restarted on its port plays again within 5 s. Nothing the test does asks the host to
// poll: the host learns of the new run only from the node's keyed hello, which it verifies under
// the node's key (the flood's datagrams are never what it waits on), and agrees a session with
// that run. The test reads the node's count of taken audio in a session of its own, made once the
// host's is in place (the node keeps the host's beside it).
TEST_F(NodeAndHost, AProgramStartAndANodeRestartPlayWithin5sUnderForgedStatFloods) {
  constexpr double kWithinSeconds = 5.0;
  constexpr int kRotating = 1000;
  if (const auto lacks = whyNoRoomForSockets(kRotating + 16); !lacks.empty()) GTEST_SKIP() << lacks;
  auto node = startDen();
  ASSERT_TRUE(node->started()) << wholeFile(errFile);
  const UdpAddress address = *node->audioAddress();
  ASSERT_TRUE(waitForKeyed(address)) << wholeFile(errFile);
  const auto longTerm = NetNode::key("net:den").key;
  ASSERT_FALSE(longTerm.empty());
  StatFlood flood(address, 0x7f000001, 0x7f030001, kRotating);
  ASSERT_TRUE(flood.complete());
  ASSERT_TRUE(within(5, [&] { return flood.sent() >= 2000; }));

  // Seconds from since until the host holds a session other than notThis and the node has taken
  // 200 audio packets in its run; none after kWithinSeconds.
  auto playsWithin = [&](std::chrono::steady_clock::time_point since, std::optional<NodeSession::Id> notThis) {
    std::optional<NodeSession::Keys> reader;
    std::optional<double> seconds;
    within(kWithinSeconds, [&] {
      const auto id = hostSessionWithDen();
      if (!id || id == notThis) return false;
      if (!reader) reader = NetNodeProbe::handshake(address, longTerm, 800, NetNodeProbe::pairedStatics("net:den"));
      if (!reader) return false;
      const auto line = NetNodeProbe::statSession("127.0.0.1", address.port, 800, *reader);
      if (!line || statusValue(*line, "rx").value_or(0) < 200) return false;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
      return true;
    }, 100);
    return seconds;
  };

  const auto programStart = std::chrono::steady_clock::now();
  SenderFeed feed({{address, std::nullopt}});
  ASSERT_NO_FATAL_FAILURE(playListedDen(feed));
  const auto started = playsWithin(programStart, std::nullopt);
  ASSERT_TRUE(started) << "the node did not play within 5 s of the program's start";
  std::printf("program start under the flood: the node plays after %.2f s\n", *started);
  const auto before = hostSessionWithDen();

  EXPECT_EQ(node->stop(), 0);
  const auto restart = std::chrono::steady_clock::now();
  node = startDen(address.port);
  ASSERT_TRUE(node->started()) << wholeFile(errFile);
  const auto again = playsWithin(restart, before);
  EXPECT_TRUE(again) << "the restarted node did not play within 5 s; " << wholeFile(errFile);
  if (again) std::printf("node restart under the flood: it plays after %.2f s (%lld forged STATs sent)\n", *again,
                         (long long)flood.sent());
  feed.stop();
}
