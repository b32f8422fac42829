// The Rebuild task on the simulated audio system: only network nodes routed, a builder that
// leaves a routed device out of the channel map, no tap, and a success that publishes a plan
// while the array stays stopped.
#include "TaskTestSupport.hpp"
#include "model/AggregateManager.hpp"

namespace {

constexpr double kRebuildTick = 1.6 / 24;

// The real builder, except that the built layout's channel map leaves one device out.
class OmittingManager final : public AggregateManaging {
 public:
  explicit OmittingManager(std::string omit) : omit_(std::move(omit)) {}
  AggregateBuild build(const std::string& tapUID, const std::vector<std::string>& outputUIDs) override {
    auto built = real_.build(tapUID, outputUIDs);
    if (built.layout) built.layout->channelOffset.erase(omit_);
    return built;
  }
  void destroy() override { real_.destroy(); }

 private:
  RealAggregateManager real_;
  std::string omit_;
};

class RebuildTask : public TaskEngineTest {
 protected:
  std::optional<std::string> rebuild(const EngineState& state) {
    engine->run(TaskKind::reb, state, recordProgress(), recordDone());
    EXPECT_TRUE(driveUntilDone(kRebuildTick));
    EXPECT_EQ(doneCalls, 1);
    doneCalls = 0;
    return doneText;
  }
  int arrayDevices() {
    int n = 0;
    for (auto id : sim->deviceIDs()) {
      auto info = sim->deviceInfo(id);
      if (info && info->isAggregate()) ++n;
    }
    return n;
  }
};

EngineState request(std::vector<std::string> uids) {
  EngineState state;
  for (const auto& uid : uids) state.devices.push_back(routedDevice(uid));
  return state;
}

}  // namespace

TEST_F(RebuildTask, SuccessPublishesAPlanAndLeavesTheArrayStopped) {
  const auto defaultBefore = sim->defaultOutputDevice();
  EXPECT_EQ(rebuild(request({SimAudioSystem::kUSBUID, SimAudioSystem::kSoundbarUID, "net:10.0.0.9"})), std::nullopt);
  EXPECT_DOUBLE_EQ(reports.back().first, 1.0);
  EXPECT_EQ(reports.front().second, "Tearing down the array device\u2026");
  EXPECT_TRUE(engine->core().currentPlan());
  auto layout = engine->lastLayout();
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->channelOffset.count(SimAudioSystem::kUSBUID));
  EXPECT_TRUE(layout->channelOffset.count(SimAudioSystem::kSoundbarUID));
  EXPECT_EQ(arrayDevices(), 1);
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(sim->ioStartCalls(), 0u);
  EXPECT_EQ(sim->defaultOutputDevice(), defaultBefore);
}

TEST_F(RebuildTask, OnlyNodesRoutedFailsAfterTheOldArrayIsGone) {
  ASSERT_EQ(rebuild(request({SimAudioSystem::kUSBUID})), std::nullopt);
  ASSERT_EQ(arrayDevices(), 1);
  EXPECT_EQ(rebuild(request({"net:10.0.0.9"})), "Nothing routed \u2014 assign channel roles first.");
  EXPECT_EQ(arrayDevices(), 0);
  EXPECT_FALSE(engine->lastLayout());
  EXPECT_FALSE(engine->core().currentPlan());
}

TEST_F(RebuildTask, MissingChannelMapEntryRemovesTheNewArrayDevice) {
  engine->setAggregateManagerForTesting(std::make_unique<OmittingManager>(SimAudioSystem::kSoundbarUID));
  EXPECT_EQ(rebuild(request({SimAudioSystem::kUSBUID, SimAudioSystem::kSoundbarUID})),
            std::string("Channel map is missing: ") + SimAudioSystem::kSoundbarUID);
  // Nothing adopted and nothing left behind: the same end as a failed build.
  EXPECT_EQ(arrayDevices(), 0);
  EXPECT_FALSE(engine->lastLayout());
  EXPECT_FALSE(engine->core().currentPlan());
}

TEST_F(RebuildTask, NoTapFailsWithTheTapSentence) {
  ASSERT_TRUE(sim->removeDevice(SimAudioSystem::kTapUID));
  EXPECT_EQ(rebuild(request({SimAudioSystem::kUSBUID})), EngineError::tapMissing().localizedDescription());
  EXPECT_FALSE(engine->lastLayout());
}
