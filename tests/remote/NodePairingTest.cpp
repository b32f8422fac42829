// The real node program pairing with the real server: quillary-node announces itself by POST
// /hello, the node list pairs it and issues its key, the node keeps the key and starts keyed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodes/NetNodeKeys.hpp"
#include "nodes/NodeListFixture.hpp"
#include "remote/RemoteServerHarness.hpp"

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
  EXPECT_NE(node.startLine().find("keyed=1"), std::string::npos) << node.startLine();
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
// with its own key path) is refused with a reason it prints before it ends with status 1; the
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
  const auto entryBefore = NetNode::entry("net:kitchen");
  const auto keyBefore = NetNode::key("net:kitchen");
  ASSERT_TRUE(entryBefore);
  ASSERT_EQ(keyBefore.kind, NetNode::KeyState::Kind::present);
  EXPECT_EQ(entryBefore->name, "Kitchen");

  const std::string reason = "net:kitchen is already paired; use that node's key file, or forget it on the host first";
  {
    NodeProcess second(node(keyB, {}), (dir / "b.err").string());
    EXPECT_FALSE(second.started()) << second.startLine();
    EXPECT_EQ(second.waitExit(10000), 1);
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
  const auto moved = NetNode::entry("net:kitchen");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->port, again.audioAddress()->port);
  EXPECT_NE(moved->port, oldPort);
  EXPECT_EQ(moved->name, "Kitchen");
  EXPECT_EQ(NetNode::key("net:kitchen"), keyBefore);
}
