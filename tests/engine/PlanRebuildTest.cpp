// The plan rebuild on a manual clock: no plan without a layout or a request, the trim-velocity
// fold and its window and bounds, and the pilot carriers.
#include <gtest/gtest.h>

#include "engine/RealAudioEngine.hpp"
#include "nodes/NetNodeList.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "support/TempDir.hpp"

namespace {

DeviceRenderState routed(const std::string& uid) {
  DeviceRenderState d;
  d.uid = uid;
  d.channels = {ChannelRender{0, RoleSet{Role::L}, 0}};
  return d;
}

class PlanRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::setStandard(Settings::inMemory());
    setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
    MainLoop::setMain(&loop);
    sim = std::make_shared<SimAudioSystem>(SimAudioSystem::Options{SimAudioSystem::Pacing::manual});
    setSharedAudioSystem(sim);
    engine = RealAudioEngine::make();
    clock.advance(1000);
    engine->setClockForTesting({[this] { return uint64_t(clock.now() * 1e9); }, [this] { return clock.now(); }});
  }
  void TearDown() override {
    engine.reset();
    NetNode::setHostsOverride(std::nullopt);
    unsetenv("QUILLARY_SUPPORT_DIR");
  }

  void startWith(std::vector<std::string> uids) {
    EngineState state;
    for (const auto& uid : uids) state.devices.push_back(routed(uid));
    bool finished = false;
    std::optional<EngineError> result;
    engine->start(state, [&](std::optional<EngineError> e) {
      finished = true;
      result = e;
    });
    ASSERT_TRUE(loop.runUntil([&] { return finished; }, 20.0));
    ASSERT_EQ(result, std::nullopt) << result->localizedDescription();
  }

  TempDir dir;
  RunLoop loop;
  RunLoop clock{RunLoop::ClockKind::manual};
  std::shared_ptr<SimAudioSystem> sim;
  std::shared_ptr<RealAudioEngine> engine;
};

}  // namespace

TEST_F(PlanRebuild, NoLayoutOrNoRequestMeansNoPlan) {
  engine->rebuildPlan();  // before any start
  EXPECT_FALSE(engine->core().currentPlan());
  EXPECT_FALSE(engine->layoutStatusCache());
  startWith({SimAudioSystem::kSpeakerUID});
  EXPECT_TRUE(engine->core().currentPlan());
  engine->stop();
  engine->releaseArrayDevice();
  engine->rebuildPlan();
  EXPECT_FALSE(engine->core().currentPlan());
  EXPECT_FALSE(engine->layoutStatusCache());
}

TEST_F(PlanRebuild, TrimVelocitiesFoldOverTheTimeBetweenRebuilds) {
  startWith({SimAudioSystem::kSpeakerUID});
  engine->setSyncTrimStateForTesting({{"a", 3}, {"low", -50}, {"high", 50}, {"still", 0}},
                                     {{"a", 10}, {"low", 20}, {"high", 690}, {"still", 5}});
  engine->rebuildPlan();  // the first fold only records the time
  EXPECT_EQ(engine->syncTrimMsForTesting().at("a"), 10);
  clock.advance(2);
  engine->rebuildPlan();
  auto trims = engine->syncTrimMsForTesting();
  auto applied = engine->appliedSinceMsForTesting();
  EXPECT_DOUBLE_EQ(trims.at("a"), 16);
  EXPECT_DOUBLE_EQ(applied.at("a"), 6);
  EXPECT_DOUBLE_EQ(trims.at("low"), 0);  // bounded at 0 ...
  EXPECT_DOUBLE_EQ(applied.at("low"), -20);  // ... and only what was applied counts
  EXPECT_DOUBLE_EQ(trims.at("high"), 700);
  EXPECT_DOUBLE_EQ(applied.at("high"), 10);
  EXPECT_EQ(trims.at("still"), 5);
  EXPECT_FALSE(applied.count("still"));
  // Rebuilds 200 s apart skip that interval; the next short one folds again.
  clock.advance(200);
  engine->rebuildPlan();
  EXPECT_DOUBLE_EQ(engine->syncTrimMsForTesting().at("a"), 16);
  clock.advance(1);
  engine->rebuildPlan();
  EXPECT_DOUBLE_EQ(engine->syncTrimMsForTesting().at("a"), 19);
  // Within 5 ms nothing moves.
  clock.advance(0.004);
  engine->rebuildPlan();
  EXPECT_DOUBLE_EQ(engine->syncTrimMsForTesting().at("a"), 19);
  engine->stop();
}

TEST_F(PlanRebuild, PilotCarriersByTransport) {
  startWith({SimAudioSystem::kSpeakerUID, SimAudioSystem::kBluetoothUID});
  EXPECT_EQ(engine->pilotCarriersForTesting(),
            (std::map<std::string, double>{{SimAudioSystem::kSpeakerUID, 18500}, {SimAudioSystem::kBluetoothUID, 17800}}));
  // A device that left the audio system (never read before) counts as not Bluetooth.
  EngineState state;
  state.devices = {routed(SimAudioSystem::kSpeakerUID), routed("Gone-Headphones"), routed("net:den")};
  engine->adoptStateForTesting(state);
  engine->rebuildPlan();
  EXPECT_EQ(engine->pilotCarriersForTesting(),
            (std::map<std::string, double>{{SimAudioSystem::kSpeakerUID, 18500}, {"Gone-Headphones", 18500}}));
  engine->stop();
}
