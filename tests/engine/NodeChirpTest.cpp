// The calibration chirp a task sends to a network node itself, against the loopback stand-in
// node: the programme's packet counts and sequence, the restart flag, the moment the chirp
// leaves, the samples per lane, signed timed packets, the withheld chirp of a keyed node without
// signed time sync, the untimed fallback, a malformed key file and an unlisted node.
#include <cmath>
#include <fstream>

#include "nodes/LoopbackStreamNode.hpp"
#include "TaskTestSupport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/TierBook.hpp"
#include "platform/HostClock.hpp"

namespace {

constexpr double kFs = 48000;
const std::string kUID = "net:chirpnode";
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::vector<uint8_t> keyBytes() {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < kKeyHex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A test chirp whose peaks go past full scale, so that clamping shows.
std::vector<float> testChirp(double seconds) {
  std::vector<float> chirp(size_t(std::llround(seconds * kFs)));
  for (size_t i = 0; i < chirp.size(); ++i) chirp[i] = float(2.5 * std::sin(double(i) * 0.013));
  return chirp;
}

int16_t expectedSample(float x) { return int16_t(std::clamp(double(x) * 0.5 * 32767.0, -32768.0, 32767.0)); }

class NodeChirp : public TaskEngineTest {
 protected:
  void SetUp() override {
    TaskEngineTest::SetUp();
    NetNode::setKeysDirOverride(keys.path().string());
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
  }
  void TearDown() override {
    NetNode::setKeysDirOverride(std::nullopt);
    NetNode::setDefaultNodePortForTesting(std::nullopt);
    NetNode::clearSentTiers();
    NetNodeProbe::resetForTesting();
    TaskEngineTest::TearDown();
  }
  void listNode(uint16_t port) {
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry(kUID, "127.0.0.1", "Kitchen", port)});
  }
  void writeKey(const std::string& uid, const std::string& text) {
    std::ofstream(keys.path() / (uid + ".key")) << text;
  }
  // A keyed node's chirp goes under the session the status poller agreed with the node's run:
  // one poll makes it, as the program's poller has long done by the time a calibration runs.
  void agreeSession(const std::string& uid) {
    auto probe = NetNodeProbe::forNode(uid);
    probe->kick();
    probe->waitForPolls();
    ASSERT_TRUE(probe->sessionKeys()) << "the stand-in node agreed no session";
  }
  // Sends the chirp and waits for the node to have received `packets` packets.
  void chirpTo(const std::string& uid, const std::vector<float>& chirp, double lead, LoopbackStreamNode* node,
               size_t packets) {
    RealAudioEngine::ChirpDone done(0);
    engine->streamNodeChirp(uid, chirp, kFs, lead, [this](uint64_t host, int margin) {
      hostOuts.emplace_back(host, margin);
    }, done);
    EXPECT_TRUE(done.try_acquire());
    EXPECT_FALSE(done.try_acquire());  // exactly once
    if (node) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (node->packetCount() < packets && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    settle(0.05);
  }

  TempDir keys;
  std::vector<std::string> notices;
  std::vector<std::pair<uint64_t, int>> hostOuts;
};

}  // namespace

TEST_F(NodeChirp, KeyedTimedProgrammeAtFortyEightKilohertz) {
  LoopbackStreamNode::Config config;
  config.longTermKey = keyBytes();
  LoopbackStreamNode node(config);
  listNode(node.port());
  writeKey(kUID, kKeyHex);
  agreeSession(kUID);
  const auto chirp = testChirp(0.3);
  chirpTo(kUID, chirp, 1.2, &node, 1520);

  const auto packets = node.packets();
  ASSERT_EQ(packets.size(), 960u + 240u + 320u);
  ASSERT_EQ(hostOuts.size(), 1u);
  EXPECT_GE(hostOuts[0].second, 0);  // timed: the margin in force
  const double hostOutUs = double(hostOuts[0].first) / 1000.0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& v = packets[i].view;
    ASSERT_EQ(v.sequence, i);
    EXPECT_EQ(v.kind, NodeWire::PacketKind::twk2);
    EXPECT_EQ(v.restart(), i == 0) << i;
    EXPECT_TRUE(v.timed()) << i;
    EXPECT_TRUE(packets[i].tagValid) << i;
    EXPECT_EQ(v.lanes, 6);
    if (i > 0) {
      EXPECT_NEAR(double(v.playoutUs - packets[i - 1].view.playoutUs), 1250.0, 1.0) << i;
    }
  }
  // The chirp leaves right after sendHostOut: the lead's last packet went before it.
  EXPECT_LE(packets[959].arrivalUs, hostOutUs + 1000);
  EXPECT_GE(packets[960].arrivalUs, hostOutUs);
  // Lanes 1-4 carry the chirp, lanes 5 and 6 stay silent; the lead and the tail are silence.
  for (size_t p = 0; p < 240; ++p) {
    const auto& v = packets[960 + p].view;
    for (int f = 0; f < 60; ++f) {
      const int16_t want = expectedSample(chirp[p * 60 + size_t(f)]);
      for (int lane = 0; lane < 4; ++lane) ASSERT_EQ(v.sample(f, lane), want) << p << " " << f;
      ASSERT_EQ(v.sample(f, 4), 0);
      ASSERT_EQ(v.sample(f, 5), 0);
    }
  }
  for (size_t i : {size_t(0), size_t(959), size_t(1200), size_t(1519)}) {
    for (int f = 0; f < 60; ++f) EXPECT_EQ(packets[i].view.sample(f, 0), 0);
  }
  EXPECT_TRUE(notices.empty());
}

TEST_F(NodeChirp, KeyedNodeWithoutSignedTimeSyncGetsNothing) {
  LoopbackStreamNode::Config config;
  config.longTermKey = keyBytes();
  config.answerTime = false;
  LoopbackStreamNode node(config);
  listNode(node.port());
  writeKey(kUID, kKeyHex);
  agreeSession(kUID);
  chirpTo(kUID, testChirp(0.05), 0.05, nullptr, 0);
  EXPECT_EQ(node.packetCount(), 0u);
  EXPECT_GT(node.timeRequests(), 0);
  EXPECT_TRUE(hostOuts.empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "Calibrate skipped Kitchen: it did not answer signed time sync \u2014 this node\u2019s software is out of "
            "date (it predates pairing); update the node, then calibrate again");
}

TEST_F(NodeChirp, UnkeyedNodeWithoutTimeSyncGetsAnUntimedChirp) {
  LoopbackStreamNode::Config config;
  config.answerTime = false;
  LoopbackStreamNode node(config);
  listNode(node.port());
  chirpTo(kUID, testChirp(0.05), 0.05, &node, 40 + 40 + 320);
  const auto packets = node.packets();
  ASSERT_EQ(packets.size(), 400u);
  for (const auto& p : packets) {
    EXPECT_EQ(p.view.kind, NodeWire::PacketKind::twkn);
    EXPECT_FALSE(p.view.timed());
    EXPECT_FALSE(p.tagValid);
  }
  EXPECT_TRUE(packets[0].view.restart());
  ASSERT_EQ(hostOuts.size(), 1u);
  EXPECT_EQ(hostOuts[0].second, -1);
}

TEST_F(NodeChirp, MalformedKeyFileWithholdsTheChirpAndNamesTheFile) {
  LoopbackStreamNode node(LoopbackStreamNode::Config{});
  listNode(node.port());
  writeKey(kUID, "not a key");
  chirpTo(kUID, testChirp(0.05), 0.05, nullptr, 0);
  EXPECT_EQ(node.packetCount(), 0u);
  EXPECT_TRUE(hostOuts.empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Calibrate skipped Kitchen: its key file is malformed \u2014 fix or remove " +
                            keys.path().string() + "/" + kUID + ".key");
}

TEST_F(NodeChirp, UnlistedNodeIsReachedAtItsUidsHostOnOneLane) {
  LoopbackStreamNode node(LoopbackStreamNode::Config{});
  NetNode::setDefaultNodePortForTesting(node.port());
  const std::string uid = "net:127.0.0.1";
  NetNode::setSentTier(uid, NetNode::Tier{1, false, false});
  const auto chirp = testChirp(0.05);
  chirpTo(uid, chirp, 0.05, &node, 400);
  const auto packets = node.packets();
  ASSERT_EQ(packets.size(), 400u);
  EXPECT_EQ(packets[0].view.lanes, 1);
  for (int f = 0; f < 60; ++f) EXPECT_EQ(packets[40].view.sample(f, 0), expectedSample(chirp[size_t(f)]));
}
