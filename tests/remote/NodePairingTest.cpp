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
