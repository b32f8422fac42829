// Sync trim control: in the simulated room (two like speakers, one of them later), and with
// crafted measurements for the edge cases of the large step, the velocity, the front pair, the
// rear offset, the normalisation and a speaker that goes unheard.
#include <regex>

#include "SyncTestSupport.hpp"

namespace {

constexpr char kA[] = "SPK-A";
constexpr char kB[] = "SPK-B";

class SyncTrims : public SyncCycleTestBase {
 protected:
  // Two speakers alike in every way the engine sees.
  void arrange() override {
    for (const auto& [uid, name] : {std::pair{kA, "Speaker A"}, std::pair{kB, "Speaker B"}}) {
      SimDeviceSpec s;
      s.uid = uid;
      s.name = name;
      s.outputChannels = 2;
      ASSERT_NE(sim->addDevice(s), 0u);
    }
  }
  void startAB(std::vector<Role> rolesA = {Role::L}, std::vector<Role> rolesB = {Role::R}) {
    EngineState state;
    state.devices = {routedDevice(kA, rolesA), routedDevice(kB, rolesB)};
    state.syncTracking = true;
    startWithState(state);
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
  }
  void roomDelays(double aMs, double bMs) {
    SimRoom room;
    room.paths = {{kA, 0, 1.f, uint32_t(aMs * 48), 0}, {kB, 0, 1.f, uint32_t(bMs * 48), 0}};
    ASSERT_TRUE(sim->setRoom(SimAudioSystem::kMicrophoneUID, room));
  }
  // Crafted measurements: each cycle hears these lags, all by pilot with a strong SNR, accepted.
  void hear(std::map<std::string, double> lags, const std::string& via = "pilot") {
    engine->setSyncMeasureStubForTesting([lags, via] {
      RealAudioEngine::SyncHeard h;
      for (const auto& [uid, lag] : lags) {
        h.heard[uid] = lag;
        h.kept.push_back({uid, lag, via == "pilot"});
        h.measuredUIDs.insert(uid);
        h.via[uid] = via;
        if (via == "pilot") {
          h.pilotSNR[uid] = 50;
          h.pilotAccepted.insert(uid);
        } else {
          h.contentAccepted.insert(uid);
        }
      }
      h.measured = lags.size();
      return h;
    });
  }
  std::map<std::string, double> trims() { return engine->syncTrimMsForTesting(); }
  // Moves the engine's time on without running the simulated audio.
  void skip(double seconds) { clock.advance(seconds); }

  std::vector<std::string> notices;
};

// The pilot is rendered ahead of the speaker's delay line and its ring after it, so the two
// paths differ by a fixed band offset; a first run learns it and stores it, as a real first use
// would. The second run starts from it and measures B 30 ms earlier than A.
TEST_F(SyncTrims, EarlierSpeakerIsPulledThenTheArrayLocks) {
  playProgramme(*sim);
  startAB();
  roomDelays(0, 0);
  sim->runCycles(200);
  for (int n = 0; n < 8 && engine->syncMeasureStateForTesting().bandOffsets.size() < 2; ++n) cycle();
  ASSERT_EQ(engine->syncMeasureStateForTesting().bandOffsets.size(), 2u) << debugFile();
  engine->stop();
  manualMain.drain();
  RealAudioEngine::saveDoubleMap({}, "sync.trims.SPK-A|SPK-B");
  skip(121);
  notices.clear();

  startAB();
  EXPECT_TRUE(engine->syncTrimMsForTesting().empty());
  EXPECT_EQ(engine->syncMeasureStateForTesting().bandOffsets.size(), 2u);  // from storage
  roomDelays(30, 0);
  sim->runCycles(200);
  for (int n = 0; n < 6 && engine->syncStatus().rfind("correcting", 0) != 0; ++n) cycle();
  EXPECT_EQ(engine->syncStatus().rfind("correcting 30 ms\u2026 \u00b7", 0), 0u) << engine->syncStatus();
  EXPECT_NEAR(trims()[kB], 30, 0.5);
  EXPECT_EQ(trims()[kA], 0);
  EXPECT_EQ(notices, std::vector<std::string>{"Sync pulled Speaker B +30 ms \u2014 re-aligning."});

  // Cycles 4 s apart, twice the pilot cycle: every recording sees the bursts at the same places,
  // so each speaker's pilot is accepted every cycle (at once or by the previous cycle).
  for (int n = 0; n < 6 && notices.size() < 2; ++n) {
    const uint64_t from = sim->cyclesRun();
    cycle();
    const uint64_t spent = sim->cyclesRun() - from;
    if (spent < 375) sim->runCycles(uint32_t(375 - spent));
  }
  EXPECT_EQ(engine->syncStatus().rfind("locked \u00b1", 0), 0u) << engine->syncStatus() << debugFile();
  EXPECT_NE(engine->syncStatus().find(" \u00b7 pilot"), std::string::npos) << engine->syncStatus();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].rfind("Sync locked \u00b1", 0), 0u) << notices[1];
  const auto stored = RealAudioEngine::loadDoubleMap("sync.trims.SPK-A|SPK-B");
  EXPECT_NEAR(stored.at(kB), trims()[kB], 1e-9);
  EXPECT_NEAR(stored.at(kB), 30, 1.0);
}

TEST_F(SyncTrims, LargeStepsWaitSixtySecondsAndStopAtTheCeiling) {
  startAB();
  hear({{kA, 40}, {kB, 10}});
  cycle();
  EXPECT_EQ(trims()[kB], 30);
  EXPECT_EQ(notices.size(), 1u);
  cycle();  // the same offset heard again: no second step within 60 s
  EXPECT_LT(trims()[kB], 32);
  EXPECT_EQ(notices.size(), 1u);
  sim->runCycles(uint32_t(61 * 48000 / 512));
  cycle();
  EXPECT_GT(trims()[kB], 55);
  EXPECT_EQ(notices.size(), 2u);

  // At the ceiling nothing changes and no notice comes, but the 60 s wait starts again.
  sim->runCycles(uint32_t(61 * 48000 / 512));
  engine->setSyncTrimStateForTesting({}, {{kA, 0}, {kB, 700}});
  cycle();
  EXPECT_EQ(trims()[kB], 700);
  EXPECT_EQ(notices.size(), 2u);
  engine->setSyncTrimStateForTesting({}, {{kA, 0}, {kB, 600}});
  cycle();
  EXPECT_LT(trims()[kB], 608);  // the velocity only, no step
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(SyncTrims, SmallCorrectionMovesByVelocity) {
  startAB();
  hear({{kA, 15}, {kB, 10}});
  cycle();
  const auto state = engine->syncMeasureStateForTesting();
  EXPECT_LT(state.clockKF.at(kB).pPP, 16);
  EXPECT_DOUBLE_EQ(state.velocities.at(kB), 0.25);
  EXPECT_EQ(state.velocities.at(kA), 0);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(engine->syncStatus().rfind("drift 5 ms \u2014 confirming\u2026", 0), 0u) << engine->syncStatus();
}

TEST_F(SyncTrims, LaterLeftSpeakerNudgesTheRightOne) {
  startAB();
  hear({{kA, 11}, {kB, 10}});
  cycle();
  cycle();
  EXPECT_EQ(engine->syncMeasureStateForTesting().pairSkewHist.size(), 2u);
  const double before = trims()[kB];
  cycle();
  const auto state = engine->syncMeasureStateForTesting();
  EXPECT_TRUE(state.pairSkewHist.empty());
  EXPECT_GE(trims()[kB] - before, 1.0);
  EXPECT_LT(trims()[kB] - before, 1.6);  // the nudge and a little velocity
  const double transit = double(state.trimTransitUntil.at(kB)) / 1e9 - double(sim->hostTimeNow()) / 1e9;
  EXPECT_GT(transit, 0.5);
  EXPECT_LE(transit, 1.0);
}

TEST_F(SyncTrims, RearOnlySpeakerEndsTwelveMillisecondsBehind) {
  startAB({Role::L}, {Role::RL, Role::RR});
  hear({{kA, 10}, {kB, 10}});
  cycle();
  EXPECT_EQ(trims()[kB], 12);
  EXPECT_EQ(trims()[kA], 0);
}

TEST_F(SyncTrims, SmallestRoutedTrimStaysZero) {
  startAB();
  hear({{kA, 10}, {kB, 10}});
  cycle();
  engine->setSyncTrimStateForTesting({}, {{kA, 5}, {kB, 8}});
  cycle();
  EXPECT_EQ(trims()[kA], 0);
  EXPECT_EQ(trims()[kB], 3);
}

TEST_F(SyncTrims, SpeakerUnheardForFiveCyclesLosesItsTrim) {
  startAB();
  engine->setSyncTrimStateForTesting({}, {{kA, 0}, {kB, 20}});
  hear({{kA, 10}});
  for (int n = 0; n < 4; ++n) cycle();
  EXPECT_EQ(trims()[kB], 20);
  const int rebuilds = engine->syncBookForTesting().rebuilds;
  cycle();
  EXPECT_EQ(trims()[kB], 0);
  EXPECT_GT(engine->syncBookForTesting().rebuilds, rebuilds);
}

}  // namespace
