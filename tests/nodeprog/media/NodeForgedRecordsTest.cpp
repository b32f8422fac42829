// A keyed node's session traffic that the adversary forges with the right source address, on real
// sockets on loopback, where it is received: the window stream at the real quillary-node (only
// records of its session are written; plain datagrams, records under another key, edited records
// and replays are refused and counted in its stop line), and the return audio at the host's
// receiver (the node's own records, sealed in the session, play; forged ones from the node's
// address are refused and counted).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/ReturnReceiver.hpp"
#include "nodes/ListedNodesFixture.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Record.hpp"
#include "nodes/trust/Session.hpp"
#include "support/TempDir.hpp"
#include "support/Waiting.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes twkt(uint32_t seq, uint16_t n) {
  Bytes d{'T', 'W', 'K', 'T', uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24),
          uint8_t(n), uint8_t(n >> 8), 2, 0};
  d.resize(d.size() + 4 * std::size_t(n), 0x40);
  return d;
}

class NodeForgedRecords : public ListedNodesFixture {
 protected:
  void TearDown() override {
    NetNode::setKeyOverride(std::nullopt);
    ListedNodesFixture::TearDown();
  }
  TempDir dir;
};

}  // namespace

TEST_F(NodeForgedRecords, ForgedWindowStreamAndReturnAudioFromTheRightAddressAreRefusedAndCounted) {
  const Bytes key(32, 0x5c);
  const std::string keyPath = (dir / "net:film.key").string();
  std::ofstream(keyPath) << NetNode::hexLower(key) << "\n";
  ::chmod(keyPath.c_str(), 0600);
  ASSERT_TRUE(writeNodeStatics(keyPath, key));
  listNodes({{"net:film", "127.0.0.1", "Film"}});
  NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{"net:film", key}});

  // The host's return-audio receiver, told the session the test agrees with the node.
  std::mutex m;
  std::optional<NodeRecord::Key> session;
  RunLoop loop{RunLoop::ClockKind::manual};
  auto receiver = returnReceiverOnSimTap(loop, [&](const std::string&) {
    std::lock_guard l(m);
    return session;
  });
  receiver->refreshSources();
  receiver->start();
  ASSERT_TRUE(receiver->boundPort());

  const auto out = dir / "mirror.h264";
  const auto err = dir / "node.err";
  auto node = std::make_unique<NodeProcess>(
      std::vector<std::string>{"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--output", "sim", "--playout-ms",
                               "100", "--key", keyPath, "--mirror-port", "0", "--mirror-out", out.string(),
                               "--return-to", "127.0.0.1", "--return-port", std::to_string(*receiver->boundPort()),
                               "--return-tone", "1000"},
      err.string());
  ASSERT_TRUE(node->started()) << node->startLine();
  const auto mirrorText = node->startValue("mirror");
  ASSERT_TRUE(mirrorText);
  const auto mirror = UdpAddress::parse(mirrorText->substr(0, mirrorText->rfind(':')),
                                        uint16_t(std::stoi(mirrorText->substr(mirrorText->rfind(':') + 1))));
  ASSERT_TRUE(mirror);

  // Before any session the keyed node sends no return audio at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(receiver->streaming());
  EXPECT_EQ(receiver->refused(), 0);

  const auto keys = NetNodeProbe::handshake(*node->audioAddress(), key, 2000);
  ASSERT_TRUE(keys);
  // The host's first request under the session proves it to the node (as its poller's does).
  ASSERT_TRUE(NetNodeProbe::statSession("127.0.0.1", node->audioAddress()->port, 2000, *keys));
  {
    std::lock_guard l(m);
    session = keys->sealToHost;
  }
  receiver->refreshSources();
  ASSERT_TRUE(waitFor([&] { return receiver->primed(); })) << "the node's sealed return audio plays";

  // Forged return audio from the node's own address.
  auto forger = UdpSocket::bound(UdpAddress{0x7f000001u, 0});
  ASSERT_TRUE(forger);
  const UdpAddress returnPort = UdpAddress::loopback(*receiver->boundPort());
  NodeRecord::Key wrong = keys->sealToHost;
  wrong.bytes[0] ^= 0xff;
  NodeRecord::Cipher cipher;
  const int64_t before = receiver->refused();
  int forgedAudio = 0;
  for (uint32_t i = 0; i < 10; ++i, ++forgedAudio) ASSERT_TRUE(forger->sendTo(returnPort, twkt(1000 + i, 480)));
  for (uint32_t i = 0; i < 5; ++i, ++forgedAudio) {
    Bytes d = twkt(2000 + i, 480);
    const std::size_t len = d.size();
    d.resize(NodeRecord::sealedBytes(len));
    ASSERT_EQ(cipher.seal(d, len, wrong, 1'000'000 + i), d.size());
    ASSERT_TRUE(forger->sendTo(returnPort, d));
  }
  EXPECT_TRUE(waitFor([&] { return receiver->refused() - before >= forgedAudio; }));
  EXPECT_EQ(receiver->refused() - before, forgedAudio) << "the node's own records are all taken";
  EXPECT_TRUE(receiver->streaming());

  // The window stream: three records of the session, then forgeries from the same address.
  std::vector<Bytes> good;
  std::string payloads;
  for (int i = 0; i < 3; ++i) {
    const Bytes payload{0, 0, 0, 1, 0x09, uint8_t(0x10 + i), 0xAA, uint8_t(i)};
    payloads.append(payload.begin(), payload.end());
    Bytes record;
    ASSERT_FALSE(NodeRecord::sealPayload(NodeRecord::kWindowStreamKind, payload, keys->sealToNode,
                                         NodeSession::nextCount(), cipher, record)
                     .empty());
    good.push_back(record);
    ASSERT_TRUE(forger->sendTo(*mirror, record));
  }
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) == payloads.size(); }));
  Bytes edited = good[1];
  edited[6] ^= 1;
  Bytes underWrong;
  NodeRecord::Key wrongToNode = keys->sealToNode;
  wrongToNode.bytes[5] ^= 0x55;
  NodeRecord::sealPayload(NodeRecord::kWindowStreamKind, Bytes{0, 0, 0, 1, 0x09, 0xF0}, wrongToNode,
                          NodeSession::nextCount(), cipher, underWrong);
  const std::vector<Bytes> forgedWindow = {Bytes{0, 0, 0, 1, 0x09, 0xF0}, good[0], good[2], edited, underWrong};
  for (const auto& d : forgedWindow) ASSERT_TRUE(forger->sendTo(*mirror, d));

  // One more record of the session after them: once it is written, the node has read every
  // forgery before it (one socket, read in order).
  const Bytes last{0, 0, 0, 1, 0x09, 0x7E};
  payloads.append(last.begin(), last.end());
  Bytes lastRecord;
  NodeRecord::sealPayload(NodeRecord::kWindowStreamKind, last, keys->sealToNode, NodeSession::nextCount(), cipher,
                          lastRecord);
  ASSERT_TRUE(forger->sendTo(*mirror, lastRecord));
  ASSERT_TRUE(waitFor([&] { return std::filesystem::file_size(out) == payloads.size(); }));
  // Counted where received: the node's stop line.
  ASSERT_EQ(node->stop(), 0);
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payloads);
  const std::string log = wholeFile(err);
  EXPECT_NE(log.find("window stream: 4 datagrams written, 0 dropped, " + std::to_string(forgedWindow.size()) + " refused"),
            std::string::npos)
      << log;
}
