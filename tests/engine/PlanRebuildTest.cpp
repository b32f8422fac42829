// The plan rebuild on a manual clock: no plan without a layout or a request, the trim-velocity
// fold and its window and bounds, and the pilot carriers.
#include "EngineTestSupport.hpp"

namespace {

class PlanRebuild : public SimEngineTest {
 protected:
  void startWith(std::vector<std::string> uids) {
    EngineState state;
    for (const auto& uid : uids) state.devices.push_back(routedDevice(uid));
    auto error = start(state);
    ASSERT_EQ(error, std::nullopt) << error->localizedDescription();
  }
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
  state.devices = {routedDevice(SimAudioSystem::kSpeakerUID), routedDevice("Gone-Headphones"), routedDevice("net:den")};
  engine->adoptStateForTesting(state);
  engine->rebuildPlan();
  EXPECT_EQ(engine->pilotCarriersForTesting(),
            (std::map<std::string, double>{{SimAudioSystem::kSpeakerUID, 18500}, {"Gone-Headphones", 18500}}));
  engine->stop();
}
