// The real node program pairing with the real server: quillary-node announces itself by POST
// /hello, the node list pairs it and issues its key, the node keeps the key and starts keyed;
// it is found again after a restart, and its hello cannot be replayed (NodeTrustTest.cpp holds
// what else a node trusts of its host).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodes/hello/Hello.hpp"
#include "nodes/hello/HelloClaim.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Pairing.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/NodeListFixture.hpp"
#include "remote/RemoteServerHarness.hpp"
#include "remote/SourceAddressSockets.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/SecretScan.hpp"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NodePairing : public NodeListFixture {};

}  // namespace

TEST_F(NodePairing, TheNodeProgramPairsWithTheServer) {
  RemoteHarness h(testOptions());
  const auto tokenFile = dir / "token";
  std::ofstream(tokenFile) << h.token() << "\n";
  ::chmod(tokenFile.c_str(), 0600);
  const auto keyFile = dir / "node-keys" / "den.key";
  const auto errFile = dir / "node.err";
  const std::vector<std::string> args = {
      "--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--output", "sim", "--playout-ms", "100", "--no-mirror",
      "--channels", "2", "--hello", "http://127.0.0.1:" + std::to_string(h.server->port()), "--uid", "net:den",
      "--name", "Den", "--token-file", tokenFile.string(), "--key", keyFile.string()};

  NodeProcess node(args, errFile.string());
  ASSERT_TRUE(node.started()) << slurp(errFile);
  // The hello follows the start; the key comes with its answer.
  EXPECT_TRUE(waitForKeyed(*node.audioAddress())) << slurp(errFile);
  // Both sides hold the same key, which the logs never show.
  const auto k = NetNode::key("net:den");
  ASSERT_EQ(k.kind, NetNode::KeyState::Kind::present);
  const std::string hex = NetNode::hexLower(k.key);
  EXPECT_EQ(slurp(keyFile), hex + "\n");
  EXPECT_EQ(slurp(errFile).find(hex), std::string::npos);
  EXPECT_EQ(lifecycleLog().find(hex), std::string::npos);
  ASSERT_TRUE(NetNode::entry("net:den"));
  EXPECT_EQ(NetNode::entry("net:den")->hostOrIP, "127.0.0.1");
  EXPECT_EQ(h.store->hellos(), std::vector<std::string>{"net:den"});
}

// A second node that asks for a paired uid (the same --hello … --uid copied to another node,
// with its own key path) is refused with a reason it prints before it ends with status 77 (the
// service does not restart it); the
// first node's entry, name and key stay as they were and it keeps answering. Beside it, the
// first node restarted on another port with its key file re-announces itself: it proves it holds
// the key, so its entry moves, and a hello without a name keeps the listed name.
TEST_F(NodePairing, ASecondNodeCannotTakeAPairedUid) {
  RemoteHarness h(testOptions());
  const auto tokenFile = dir / "token";
  std::ofstream(tokenFile) << h.token() << "\n";
  ::chmod(tokenFile.c_str(), 0600);
  const std::string url = "http://127.0.0.1:" + std::to_string(h.server->port());
  auto node = [&](const std::string& keyFile, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--output", "sim",
                                     "--playout-ms", "100", "--no-mirror", "--hello", url, "--uid", "net:kitchen",
                                     "--token-file", tokenFile.string(), "--key", keyFile};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const auto keyA = (dir / "a" / "kitchen.key").string();
  const auto keyB = (dir / "b" / "kitchen.key").string();

  auto first = std::make_unique<NodeProcess>(node(keyA, {"--name", "Kitchen"}), (dir / "a.err").string());
  ASSERT_TRUE(first->started()) << slurp(dir / "a.err");
  ASSERT_TRUE(waitForKeyed(*first->audioAddress())) << slurp(dir / "a.err");
  const auto entryBefore = NetNode::entry("net:kitchen");
  const auto keyBefore = NetNode::key("net:kitchen");
  ASSERT_TRUE(entryBefore);
  ASSERT_EQ(keyBefore.kind, NetNode::KeyState::Kind::present);
  EXPECT_EQ(entryBefore->name, "Kitchen");

  const std::string reason = "net:kitchen is already paired; use that node's key file, or forget it on the host first";
  {
    NodeProcess second(node(keyB, {}), (dir / "b.err").string());
    EXPECT_TRUE(second.started()) << slurp(dir / "b.err");  // it serves, then its refused hello ends it
    // The node serves first and ends when the refusal comes; the first hello of a run waits up
    // to 10 s for its answer, so 20 s leaves room for a loaded machine.
    EXPECT_EQ(second.waitExit(20000), 77);
    const std::string said = slurp(dir / "b.err");
    EXPECT_NE(said.find("refused (HTTP 403): " + reason), std::string::npos) << said;
  }
  EXPECT_EQ(NetNode::entry("net:kitchen"), entryBefore);
  EXPECT_EQ(NetNode::key("net:kitchen"), keyBefore);
  EXPECT_FALSE(std::filesystem::exists(keyB));
  EXPECT_NE(lifecycleLog().find("hello refused for net:kitchen from 127.0.0.1: " + reason), std::string::npos)
      << lifecycleLog();
  EXPECT_TRUE(queryStatus(*first->audioAddress())) << "the first node no longer answers";

  // The first node again, on a new port, with its key file and no name.
  const uint16_t oldPort = first->audioAddress()->port;
  EXPECT_EQ(first->stop(), 0);
  first.reset();
  NodeProcess again(node(keyA, {}), (dir / "a2.err").string());
  ASSERT_TRUE(again.started()) << slurp(dir / "a2.err");
  EXPECT_NE(again.startLine().find("keyed=1"), std::string::npos) << again.startLine();
  // The move is taken once the node answers the host's check at its new port.
  const auto start = std::chrono::steady_clock::now();
  while (NetNode::entry("net:kitchen")->port != again.audioAddress()->port &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto moved = NetNode::entry("net:kitchen");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->port, again.audioAddress()->port);
  EXPECT_NE(moved->port, oldPort);
  EXPECT_EQ(moved->name, "Kitchen");
  EXPECT_EQ(NetNode::key("net:kitchen"), keyBefore);
}

namespace {

// The hello a test sends itself, from source, as the node program would (raw HTTP): to /hello
// with the token, or to the keyed route without it when the token is empty.
std::string helloFrom(const std::string& source, uint16_t port, const std::string& token, const std::string& body) {
  const std::string head = token.empty() ? "POST /hello/keyed HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         : "POST /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                               token + "\r\n";
  return exchangeFrom(source, port,
                      head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body,
                      10);
}

// A node program pointed at the real server, with a key file of its own and the test's token.
class KeyedNodes : public NodePairing {
 protected:
  void SetUp() override {
    NodePairing::SetUp();
    std::ofstream(tokenFile) << h.token() << "\n";
    ::chmod(tokenFile.c_str(), 0600);
  }
  std::vector<std::string> args(const std::string& helloURL, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--output", "sim",
                                  "--playout-ms", "100", "--no-mirror", "--key", keyFile.string()};
    if (!helloURL.empty())
      a.insert(a.end(), {"--hello", helloURL, "--uid", "net:den", "--name", "Den", "--token-file", tokenFile.string()});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(h.server->port()); }
  // Whether Den's entry reaches port within 10 s (a move is taken once the node answers there).
  bool movedTo(uint16_t port) {
    const auto start = std::chrono::steady_clock::now();
    while (!NetNode::entry("net:den") || NetNode::entry("net:den")->port != port) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  RemoteHarness h{testOptions()};
  std::filesystem::path tokenFile = dir / "token";
  std::filesystem::path keyFile = dir / "keys" / "den.key";
  std::filesystem::path errFile = dir / "node.err";
};

}  // namespace

// A paired node started again with its key file only (no --hello, a new port) says hello to
// the host whose link it kept beside its key, and the host's entry follows it at once; the link
// file is owner-only and the logs never show the token.
TEST_F(KeyedNodes, ARestartedNodeOnANewPortIsFoundAgain) {
  uint16_t firstPort = 0;
  {
    NodeProcess first(args(url()), errFile.string());
    ASSERT_TRUE(first.started()) << slurp(errFile);
    ASSERT_TRUE(waitForKeyed(*first.audioAddress())) << slurp(errFile);
    firstPort = first.audioAddress()->port;
  }
  struct stat st {};
  ASSERT_EQ(::stat((keyFile.string() + ".host").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(NetNode::entry("net:den")->port, firstPort);
  // Nothing the node keeps holds the token in any spelling: a keyed hello proves the key.
  const auto kept = SecretScan::findInFolder(keyFile.parent_path(), h.token());
  EXPECT_FALSE(kept) << *kept;

  // A link an older version wrote, with the token in it, serves the same and is written again
  // without it.
  const std::string linkFile = keyFile.string() + ".host";
  auto older = nlohmann::json::parse(slurp(linkFile));
  older["token"] = h.token();
  std::ofstream(linkFile, std::ios::trunc) << older.dump() << "\n";
  NodeProcess again(args(""), errFile.string());
  ASSERT_TRUE(again.started()) << slurp(errFile);
  EXPECT_NE(again.startLine().find("keyed=1"), std::string::npos) << again.startLine();
  const uint16_t newPort = again.audioAddress()->port;
  ASSERT_NE(newPort, firstPort);
  const auto start = std::chrono::steady_clock::now();
  while (NetNode::entry("net:den")->port != newPort && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(NetNode::entry("net:den")->port, newPort) << "not seen again within 5 s";
  EXPECT_EQ(NetNode::entry("net:den")->name, "Den");
  EXPECT_EQ(h.store->hellos().size(), 2u);
  EXPECT_EQ(slurp(errFile).find(h.token()), std::string::npos);
  const auto rewritten = SecretScan::findInFolder(keyFile.parent_path(), h.token());
  EXPECT_FALSE(rewritten) << *rewritten;
  EXPECT_EQ(nlohmann::json::parse(slurp(linkFile)), (nlohmann::json{{"url", url()}, {"uid", "net:den"}, {"name", "Den"}}));
}

// A paired node started again on another address of its computer (a new lease; --bind names
// it) says hello from that address, so the host's entry follows it there: the host takes a
// node's address from the hello's connection, and a hello from the computer's first address
// would leave the host streaming where the node no longer listens.
TEST_F(KeyedNodes, ANodeOnANewAddressIsFoundThere) {
  {
    NodeProcess first(args(url()), errFile.string());
    ASSERT_TRUE(first.started()) << slurp(errFile);
    ASSERT_TRUE(waitForKeyed(*first.audioAddress())) << slurp(errFile);
  }
  ASSERT_EQ(NetNode::entry("net:den")->hostOrIP, "127.0.0.1");
  std::vector<std::string> moved = args("");
  *std::find(moved.begin(), moved.end(), "127.0.0.1") = "127.0.0.77";
  NodeProcess again(moved, errFile.string());
  ASSERT_TRUE(again.started()) << slurp(errFile);
  const auto start = std::chrono::steady_clock::now();
  while (NetNode::entry("net:den")->hostOrIP != "127.0.0.77" &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(NetNode::entry("net:den")->hostOrIP, "127.0.0.77") << slurp(errFile);
  EXPECT_EQ(NetNode::entry("net:den")->port, again.audioAddress()->port);
}

// A real node's hello, captured on its way (what a listener on the path hears), sent again: from
// another address, from the same one after the window, and a hello without a proof from the
// listed place that asks for a new name. None moves or renames the entry; beside them the real
// node restarted on a new port still moves it.
TEST_F(KeyedNodes, ACapturedHelloCannotBeReplayed) {
  {
    NodeProcess paired(args(url()), errFile.string());
    ASSERT_TRUE(paired.started()) << slurp(errFile);
    ASSERT_TRUE(waitForKeyed(*paired.audioAddress())) << slurp(errFile);
  }
  // Its next start (the kept link) is the hello that is captured.
  NodeProcess node(args(""), errFile.string());
  ASSERT_TRUE(node.started()) << slurp(errFile);
  ASSERT_TRUE(movedTo(node.audioAddress()->port));
  ASSERT_FALSE(h.server->keyedHellos().empty());
  const std::string hello = h.server->keyedHellos().back();
  ASSERT_NE(hello.find("\"key_tag\""), std::string::npos) << hello;
  const auto listed = NetNode::entry("net:den");

  const std::string replayed = helloFrom("127.0.0.9", h.server->port(), "", hello);
  EXPECT_EQ(statusOf(replayed), 403) << replayed;
  EXPECT_NE(bodyOf(replayed).find("(a relay); nothing moved"), std::string::npos) << replayed;
  EXPECT_EQ(NetNode::entry("net:den"), listed);

  h.main.sync([] {
    NetNode::setHelloClock([] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             NetNode::kHelloWindowSeconds + 60;
    });
  });
  const std::string late = helloFrom("127.0.0.1", h.server->port(), "", hello);
  h.main.sync([] { NetNode::setHelloClock({}); });
  EXPECT_EQ(statusOf(late), 403) << late;
  EXPECT_EQ(NetNode::entry("net:den"), listed);

  // An older node's body: its tag covered only uid and port, so it proves nothing.
  const std::string rename = "{\"uid\":\"net:den\",\"name\":\"Intruder\",\"port\":" +
                             std::to_string(listed->port) + ",\"zone\":true,\"jitter_ms\":300,\"key_tag\":\"" +
                             std::string(64, 'a') + "\"}";
  const std::string tagless = helloFrom("127.0.0.1", h.server->port(), h.token(), rename);
  EXPECT_EQ(statusOf(tagless), 200) << tagless;
  EXPECT_EQ(NetNode::entry("net:den"), listed) << "a hello without the key's proof changed the entry";

  // The positive twin: the node itself, restarted on a new port, moves the entry.
  const uint16_t oldPort = listed->port;
  EXPECT_EQ(node.stop(), 0);
  NodeProcess moved(args(""), errFile.string());
  ASSERT_TRUE(moved.started()) << slurp(errFile);
  EXPECT_NE(moved.audioAddress()->port, oldPort);
  EXPECT_TRUE(movedTo(moved.audioAddress()->port));
}

// A node paired before the pairing handshake (the same key on both sides, no statics on either)
// upgrades once at its next hello: both sides then hold a new key and the statics, the node keeps
// the old key only as KEY.old, a session is made under the new key and the node answers in it,
// and the advice to pair afresh is said once by the node and once in the host's lifecycle log;
// a restart upgrades nothing more. A damaged key file on the host fails closed: nothing is
// upgraded or kept, and the node keeps its key.
TEST_F(KeyedNodes, AnOldFormKeyUpgradesOnceAndADamagedOneFailsClosed) {
  const std::vector<uint8_t> old(32, 0x4c);
  ASSERT_EQ(NetNode::mintKey("net:den", old).kind, NetNode::KeyIssue::Kind::minted);
  ASSERT_TRUE(NetNode::hello("net:den", "Den", "127.0.0.1", 4000, std::nullopt, std::nullopt, std::nullopt, {}).ok);
  std::filesystem::create_directories(keyFile.parent_path());
  std::ofstream(keyFile) << NetNode::hexLower(old) << "\n";
  ::chmod(keyFile.c_str(), 0600);
  const std::string nodeAdvice = "pairing afresh (--pair-afresh) is advised";
  const std::string hostAdvice = "pairing it afresh is advised";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  const std::size_t logFrom = lifecycleLog().size();
  auto node = std::make_unique<NodeProcess>(args(url()), errFile.string());
  ASSERT_TRUE(node->started()) << slurp(errFile);
  const auto start = std::chrono::steady_clock::now();
  while (!(std::filesystem::exists(keyFile.string() + ".noise") && NetNode::Pairing::nodeStatic("net:den") &&
           NetNode::entry("net:den")->port == node->audioAddress()->port)) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << slurp(errFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto fresh = NetNode::key("net:den");
  ASSERT_EQ(fresh.kind, NetNode::KeyState::Kind::present);
  EXPECT_NE(fresh.key, old);
  EXPECT_EQ(slurp(keyFile), NetNode::hexLower(fresh.key) + "\n");
  EXPECT_EQ(slurp(keyFile.string() + ".old"), NetNode::hexLower(old) + "\n");
  // A session under the new key and the kept statics; none under the old key's derived ones.
  std::optional<NodeSession::Keys> session;
  for (int i = 0; i < 50 && !session; ++i)
    session = NetNodeProbe::handshake(*node->audioAddress(), fresh.key, 200, NetNodeProbe::pairedStatics("net:den"));
  ASSERT_TRUE(session) << slurp(errFile);
  EXPECT_TRUE(NetNodeProbe::statSession("127.0.0.1", node->audioAddress()->port, 800, *session));
  EXPECT_FALSE(NetNodeProbe::handshake(*node->audioAddress(), old, 300));
  EXPECT_EQ(count(slurp(errFile), nodeAdvice), 1u) << slurp(errFile);
  EXPECT_EQ(count(lifecycleLogSince(logFrom), hostAdvice), 1u) << lifecycleLogSince(logFrom);
  EXPECT_EQ(slurp(errFile).find(NetNode::hexLower(fresh.key)), std::string::npos);

  // Started again: a keyed hello, no second upgrade.
  EXPECT_EQ(node->stop(), 0);
  std::filesystem::remove(errFile);
  node = std::make_unique<NodeProcess>(args(url()), errFile.string());
  ASSERT_TRUE(node->started()) << slurp(errFile);
  EXPECT_TRUE(movedTo(node->audioAddress()->port)) << slurp(errFile);
  EXPECT_EQ(NetNode::key("net:den").key, fresh.key);
  EXPECT_EQ(count(slurp(errFile), nodeAdvice), 0u) << slurp(errFile);
  EXPECT_EQ(count(lifecycleLogSince(logFrom), hostAdvice), 1u);
  EXPECT_EQ(node->stop(), 0);

  // Another node of the old form whose key file on the host is damaged: refused, nothing kept.
  ASSERT_EQ(NetNode::mintKey("net:attic", old).kind, NetNode::KeyIssue::Kind::minted);
  ASSERT_TRUE(NetNode::hello("net:attic", "Attic", "127.0.0.1", 4001, std::nullopt, std::nullopt, std::nullopt, {}).ok);
  std::ofstream(*NetNode::keyFilePath("net:attic")) << "not a key\n";
  const auto atticKey = dir / "keys" / "attic.key";
  std::ofstream(atticKey) << NetNode::hexLower(old) << "\n";
  ::chmod(atticKey.c_str(), 0600);
  auto atticArgs = args(url());
  for (auto& a : atticArgs) {
    if (a == keyFile.string()) a = atticKey.string();
    if (a == "net:den") a = "net:attic";
  }
  std::filesystem::remove(errFile);
  NodeProcess attic(atticArgs, errFile.string());
  ASSERT_TRUE(attic.started()) << slurp(errFile);
  const auto waitFrom = std::chrono::steady_clock::now();
  while (slurp(errFile).find("was not taken") == std::string::npos &&
         std::chrono::steady_clock::now() - waitFrom < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(slurp(errFile).find("was not taken"), std::string::npos) << slurp(errFile);
  EXPECT_FALSE(std::filesystem::exists(atticKey.string() + ".noise"));
  EXPECT_EQ(slurp(atticKey), NetNode::hexLower(old) + "\n");
  EXPECT_FALSE(NetNode::Pairing::nodeStatic("net:attic"));
  EXPECT_EQ(NetNode::key("net:attic").kind, NetNode::KeyState::Kind::unusable);
  EXPECT_EQ(attic.stop(), 0);
}
