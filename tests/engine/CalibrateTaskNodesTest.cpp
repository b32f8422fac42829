// The Calibrate task's network nodes, each a stand-in node on loopback that its poller has
// seen: at most eight chirped, in tier order; a zone node chirped only when it is the primary
// node; and, with the simulated room running in real time, a node's chirp heard through the
// room and stored as its relative arrival with its margin.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "TaskTestSupport.hpp"
#include "nodes/LoopbackStreamNode.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "platform/HostClock.hpp"
#include "platform/Text.hpp"

namespace {

constexpr double kCalibrateNodesTick = 1.6 / 40;  // five stages

class CalibrateTaskNodes : public TaskEngineTest {
 protected:
  void SetUp() override {
    TaskEngineTest::SetUp();
    NetNode::setKeysDirOverride(keys.path().string());
    std::filesystem::create_directories(std::filesystem::path(RealAudioEngine::breadcrumbPath()).parent_path());
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
    room({{SimAudioSystem::kUSBUID, 0, 0.5f, 96, 0, {}}});
  }
  void TearDown() override {
    TaskEngineTest::TearDown();
    nodes.clear();
    NetNode::setKeysDirOverride(std::nullopt);
    NetNode::clearSentTiers();
    NetNodeProbe::resetForTesting();
  }
  // A stand-in node answering its poller, listed under uid and name.
  NetNode::Entry standIn(const std::string& uid, const std::string& name, bool zone = false,
                         LoopbackStreamNode::Config config = {}) {
    config.statusLine = "mode=2 ch=2 dup=1";
    nodes.push_back(std::make_unique<LoopbackStreamNode>(config));
    return NetNode::Entry(uid, "127.0.0.1", name, nodes.back()->port(), zone, 400, false, 40);
  }
  // Lists the nodes and lets each one's poller see it.
  static void listSeen(const std::vector<NetNode::Entry>& entries) {
    NetNode::setHostsOverride(entries);
    for (const auto& e : entries) {
      auto probe = NetNodeProbe::forNode(e.uid);
      probe->kick();
      probe->waitForPolls();
      ASSERT_TRUE(probe->seen()) << e.uid;
    }
  }
  // A key file that cannot be read: the chirp sender withholds the chirp at once and names the
  // node in a notice, so a chirped node shows without a programme played to it.
  void breakKey(const std::string& uid) { std::ofstream(keys.path() / (uid + ".key")) << "not a key"; }
  // The nodes named by "Calibrate skipped …" notices.
  std::set<std::string> skipped() const {
    std::set<std::string> names;
    const std::string head = "Calibrate skipped ";
    for (const auto& n : notices) {
      if (n.rfind(head, 0) == 0) names.insert(n.substr(head.size(), n.find(':') - head.size()));
    }
    return names;
  }
  static std::string breadcrumbs() {
    std::ifstream in(RealAudioEngine::breadcrumbPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir keys;
  std::vector<std::unique_ptr<LoopbackStreamNode>> nodes;
  std::vector<std::string> notices;
};

}  // namespace

TEST_F(CalibrateTaskNodes, NineSeenNodesEightChirpedInTierOrder) {
  std::vector<NetNode::Entry> entries;
  EngineState state;
  state.devices = {routedDevice(SimAudioSystem::kUSBUID)};
  for (int i = 1; i <= 9; ++i) {
    const std::string uid = "net:n" + std::to_string(i);
    entries.push_back(standIn(uid, "N" + std::to_string(i)));
    breakKey(uid);
  }
  // Routed in the reverse of the list's order: the list's (tier) order decides.
  for (int i = 9; i >= 1; --i) state.devices.push_back(routedDevice("net:n" + std::to_string(i)));
  listSeen(entries);
  ASSERT_EQ(runDriven(TaskKind::cal, state, kCalibrateNodesTick), std::nullopt);
  EXPECT_EQ(skipped(), (std::set<std::string>{"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8"}));
  EXPECT_EQ(breadcrumbs().find("node cal (N9)"), std::string::npos);
  EXPECT_NE(breadcrumbs().find("node cal (N8): no send anchor \u2014 skipped"), std::string::npos);
}

TEST_F(CalibrateTaskNodes, OnlyThePrimaryZoneNodeIsChirped) {
  const auto primary = standIn(NetNode::kPiUID, "Pi", true);
  const auto loft = standIn("net:loft", "Loft", true);
  breakKey(primary.uid);
  breakKey(loft.uid);
  listSeen({primary, loft});
  EngineState state;
  state.devices = {routedDevice(SimAudioSystem::kUSBUID), routedDevice(loft.uid), routedDevice(primary.uid)};
  ASSERT_EQ(runDriven(TaskKind::cal, state, kCalibrateNodesTick), std::nullopt);
  EXPECT_EQ(skipped(), std::set<std::string>{"Pi"});
  EXPECT_NE(breadcrumbs().find("node chirp: Loft is a zone: nominal alignment, lag " +
                               std::to_string(RealAudioEngine::zoneLagInForce(loft.uid)) + " ms \u2014 no chirp"),
            std::string::npos);
}

// The room runs in real time here: the chirp sender paces its packets on the host clock.
class CalibrateTaskNodeHeard : public CalibrateTaskNodes {
 protected:
  SimAudioSystem::Pacing pacing() const override { return SimAudioSystem::Pacing::realtime; }
};

TEST_F(CalibrateTaskNodeHeard, NodeArrivalStoredWithItsMargin) {
  LoopbackStreamNode::Config config;
  config.playoutUs = 150'000;
  config.onPlay = [this](double hostUs, const float* samples, int frames) {
    sim->addRoomSound(SimAudioSystem::kMicrophoneUID, uint64_t(hostUs * 1000.0), samples, size_t(frames));
  };
  const auto den = standIn("net:den", "Den", false, config);
  listSeen({den});
  EngineState state;
  state.devices = {routedDevice(SimAudioSystem::kUSBUID), routedDevice(den.uid)};
  ASSERT_EQ(runDriven(TaskKind::cal, state, kCalibrateNodesTick), std::nullopt);
  // Heard 40 ms (its margin) + 150 ms (its playout) after it left, the speaker 2 ms after.
  const auto arrivals = RealAudioEngine::loadDoubleMap("cal.arrivalMs");
  ASSERT_EQ(arrivals.count(den.uid), 1u) << breadcrumbs();
  EXPECT_NEAR(arrivals.at(den.uid), 188, 40);
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("cal.arrivalMarginMs").at(den.uid), 40);
  ASSERT_FALSE(notices.empty());
  const std::string ending = Text::format(" / Den %.0f ms.", arrivals.at(den.uid));
  EXPECT_EQ(notices.back().substr(notices.back().size() - std::min(notices.back().size(), ending.size())), ending)
      << notices.back();
}
