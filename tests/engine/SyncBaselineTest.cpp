// The latency drift check of the nodes against the plan's bases (manual clock, node latencies
// from their stored defaults), the baseline reset at a start and the stored trims of a speaker
// set.
#include "SyncTestSupport.hpp"
#include "nodes/list/NodeList.hpp"
#include "support/nodes/QuietPort.hpp"

namespace {

constexpr char kNode[] = "net:den";

class SyncBaseline : public SyncCycleTestBase {
 protected:
  // A running array with a listed node in its request (margin 40 ms); the plan's base of the
  // node is its latency now plus the margin.
  void startWithNode(std::optional<double> latencyMs) {
    NetNode::setHostsOverride(
        std::vector<NetNode::Entry>{NetNode::Entry(kNode, "127.0.0.1", "Den", quietNodePort(), false, 150, false, 40)});
    setLatency(latencyMs);
    startWith({SimAudioSystem::kUSBUID});
    EngineState state;
    state.devices = {routedDevice(SimAudioSystem::kUSBUID), routedDevice(kNode)};
    engine->adoptStateForTesting(state);
    engine->effectiveAlignmentForTesting(state);
  }
  void setLatency(std::optional<double> ms) {
    if (ms) {
      Settings::standard().setDouble(std::string("netnode.base.ms.") + kNode, *ms);
    } else {
      Settings::standard().remove(std::string("netnode.base.ms.") + kNode);
    }
  }
  double base() { return engine->alignmentFiguresForTesting().lastNodeBaseMs.at(kNode); }
  int rebuilds() { return engine->syncBookForTesting().rebuilds; }
  // One 5 s check.
  void check() {
    clock.advance(5);
    engine->latencyDriftCheckForTesting();
  }
};

TEST_F(SyncBaseline, SteadyDriftRebuildsAtTheSecondCheckThenWaitsThirtySeconds) {
  startWithNode(80);
  EXPECT_EQ(base(), 120);
  const int start = rebuilds();
  setLatency(100);
  check();
  EXPECT_EQ(rebuilds(), start);
  check();  // 10 s: the second check in a row
  EXPECT_EQ(rebuilds(), start + 1);
  EXPECT_EQ(base(), 140);
  setLatency(130);
  int checks = 0;
  while (rebuilds() == start + 1 && checks < 12) {
    check();
    ++checks;
  }
  EXPECT_EQ(checks, 7);  // 45 s: the first check more than 30 s after the last rebuild
  EXPECT_EQ(base(), 170);
}

TEST_F(SyncBaseline, AlternatingDriftNeverRebuilds) {
  startWithNode(80);
  const int start = rebuilds();
  for (int n = 0; n < 8; ++n) {
    setLatency(n % 2 ? 60 : 100);
    check();
  }
  EXPECT_EQ(rebuilds(), start);
}

TEST_F(SyncBaseline, NodeWithoutReadingDriftsAgainst560) {
  startWithNode(300);
  setLatency(std::nullopt);
  check();
  check();
  EXPECT_EQ(base(), 600);
}

TEST_F(SyncBaseline, ResetForgetsTheRunAndReloadsBandOffsets) {
  startWith({SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  engine->setSyncTrimStateForTesting({{SimAudioSystem::kUSBUID, 0.1}}, {{SimAudioSystem::kUSBUID, 4}});
  RealAudioEngine::saveDoubleMap({{"elsewhere", -3.5}}, "sync.bandoff");
  const auto gen = engine->syncBookForTesting().syncGen;
  engine->resetSyncBaselineForTesting();
  EXPECT_TRUE(engine->syncTrimMsForTesting().empty());
  const auto state = engine->syncMeasureStateForTesting();
  EXPECT_TRUE(state.velocities.empty());
  EXPECT_EQ(state.bandOffsets, (std::map<std::string, double>{{"elsewhere", -3.5}}));
  EXPECT_EQ(engine->syncBookForTesting().syncGen, gen + 1);
}

TEST_F(SyncBaseline, PersistMergesIntoTheStoredSetAndNeedsASignature) {
  startWith({SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  engine->setSyncTrimStateForTesting({}, {{"a", 7}, {"b", 1}});
  engine->setLastRoutedSigForTesting("");
  engine->persistSyncTrimsForTesting();
  EXPECT_TRUE(RealAudioEngine::loadDoubleMap("sync.trims.").empty());
  RealAudioEngine::saveDoubleMap({{"a", 5}, {"c", 9}}, "sync.trims.a|b");
  engine->setLastRoutedSigForTesting("a|b");
  engine->persistSyncTrimsForTesting();
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("sync.trims.a|b"), (std::map<std::string, double>{{"a", 7}, {"b", 1}, {"c", 9}}));
}

// A run's trims are stored at the stop; the next start begins empty and its first cycle
// restores them.
TEST_F(SyncBaseline, StartAfterARunRestoresTheTrimsInItsFirstCycle) {
  const std::string a = SimAudioSystem::kSpeakerUID, b = SimAudioSystem::kUSBUID;
  startWith({a, b});
  engine->setSyncMeasureStubForTesting([] { return RealAudioEngine::SyncHeard{}; });
  cycle();
  engine->setSyncTrimStateForTesting({}, {{a, 0}, {b, 6}});
  engine->stop();
  manualMain.drain();
  startWith({a, b});
  EXPECT_TRUE(engine->syncTrimMsForTesting().empty());
  cycle();
  EXPECT_EQ(engine->syncTrimMsForTesting(), (std::map<std::string, double>{{a, 0}, {b, 6}}));
}

}  // namespace
