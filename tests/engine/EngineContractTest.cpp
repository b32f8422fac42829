// The engine contract as the real engine answers it on the simulated audio system: the shared
// conformance suite, the answers before the first start, the scaled levels, the stored tap
// layout, the layout glide, and the demo player.
#include <cmath>

#include "EngineTestSupport.hpp"
#include "render/LayoutFixtures.hpp"
#include "support/EngineContractConformance.inc"

namespace {

// Both roles sit on one device, so a plan built from this state has two lanes on a single output.
EngineState oneSpeaker() {
  EngineState s;
  s.devices = {routedDevice(SimAudioSystem::kSpeakerUID, {Role::L, Role::R})};
  return s;
}

// The real engine on a fresh simulated system with a manual main loop.
struct RealEnv : EngineContractEnv {
  // Declared before the simulation and the engine, so the directory is destroyed after them and is
  // still there while they shut down.
  TempDir dir;
  std::shared_ptr<SimAudioSystem> sim;
  // A second handle to the object held in engine, kept for calls on the concrete type. Both must
  // be dropped before the engine can go.
  std::shared_ptr<RealAudioEngine> real;

  // The process-wide pieces are replaced before make() runs: settings, directories, node list,
  // main loop and audio system. An engine made earlier could pick up the real ones.
  RealEnv() {
    Settings::setStandard(Settings::inMemory());
    setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
    setenv("QUILLARY_DESKTOP_DIR", (dir / "desktop").c_str(), 1);
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
    MainLoop::setMain(&main);
    SimAudioSystem::Options o;
    o.pacing = SimAudioSystem::Pacing::manual;
    sim = std::make_shared<SimAudioSystem>(o);
    setSharedAudioSystem(sim);
    real = RealAudioEngine::make();
    engine = real;
  }
  // Both handles are released first, so the engine shuts down while its main loop and directories
  // are still in place. Only then are the globals put back.
  ~RealEnv() override {
    engine.reset();
    real.reset();
    NetNode::setHostsOverride(std::nullopt);
    unsetenv("QUILLARY_SUPPORT_DIR");
    unsetenv("QUILLARY_DESKTOP_DIR");
    MainLoop::setMain(nullptr);
  }
  bool startPlaying() override {
    // A flag of its own is needed because an empty error means success as well as "not answered
    // yet".
    bool finished = false;
    std::optional<EngineError> error;
    real->start(oneSpeaker(), [&](std::optional<EngineError> e) {
      finished = true;
      error = e;
    });
    return runUntil([&] { return finished; }, 0.0) && !error;
  }
  bool demoPlaying() override { return real->core().demoState().first; }
};

}  // namespace

// The suite's tests come from the included .inc file. The factory builds a new environment on each
// call, so no engine state passes from one to another.
INSTANTIATE_TEST_SUITE_P(real, EngineContract,
                         ::testing::Values(EngineContractSetup{"real", [] { return std::make_unique<RealEnv>(); }}));

namespace {

class EngineContractReal : public SimEngineTest {
 protected:
  // Completions that go through the main loop arrive only when a test runs it, which makes their
  // order and timing exact.
  bool manualMainLoop() const override { return true; }
};

TEST_F(EngineContractReal, AnswersBeforeTheFirstStart) {
  EXPECT_EQ(engine->engineLatency(), "\u2013");
  EXPECT_EQ(engine->sampleRateKHz(), 48);
  EXPECT_EQ(engine->syncStatus(), "off");
  // With no nodes in use there is no clock left to wait for, so the answer is true and not false.
  EXPECT_TRUE(engine->nodeClockLocked());
  EXPECT_EQ(engine->busLevels(), (BusLevels{0, 0, 0}));
  EXPECT_EQ(engine->rms(SimAudioSystem::kSpeakerUID), 0);
  EXPECT_EQ(engine->channelRms(SimAudioSystem::kSpeakerUID, 0), 0);
  EXPECT_TRUE(engine->frontTruth().empty());
  EXPECT_TRUE(engine->laneTruth(SimAudioSystem::kSpeakerUID).empty());
  EXPECT_EQ(engine->sourceMode(), "stereo 2.0 \u2192 upmix");
  EXPECT_EQ(engine->tapActivity(), TapActivity());
  EXPECT_EQ(engine->layoutGlide(), std::nullopt);
  EXPECT_EQ(engine->layoutKernelState(), std::nullopt);
  EXPECT_FALSE(engine->isSimulated());
  // A task over nothing routed fails in its first stage.
  std::optional<std::string> said;
  engine->run(TaskKind::cal, EngineState{}, {}, [&](std::optional<std::string> m) { said = m; });
  // The completion comes through the main loop, so it has to be run. A completion without a
  // message would leave said empty and the wait would fail too.
  ASSERT_TRUE(runMainUntil([&] { return said.has_value(); }));
  EXPECT_EQ(*said, "Nothing routed — assign channel roles first.");
}

TEST_F(EngineContractReal, LevelsAreScaledAndCapped) {
  ASSERT_EQ(start(oneSpeaker()), std::nullopt);
  auto plan = engine->core().currentPlan();
  ASSERT_TRUE(plan && !plan->devices.empty() && plan->devices[0].state);
  // The level is written straight into the plan's state, in place of a rendered signal. The
  // reading is 1.4 times the stored value: 0.5 gives 0.7, while 0.8 would give 1.12 and is capped
  // at 1.
  plan->devices[0].state->rms.store(0.8f);
  EXPECT_DOUBLE_EQ(engine->rms(SimAudioSystem::kSpeakerUID), 1.0);
  plan->devices[0].state->rms.store(0.5f);
  EXPECT_NEAR(engine->rms(SimAudioSystem::kSpeakerUID), 0.7, 1e-12);
  EXPECT_EQ(engine->laneTruth(SimAudioSystem::kSpeakerUID).size(), 2u);
  engine->stop();
}

TEST_F(EngineContractReal, ReleaseWhilePlayingChangesNothingAndTheTapLayoutIsStored) {
  engine->setTapLayout(TapLayout::atmos916);
  EXPECT_EQ(RealAudioEngine::persistedTapLayout(), std::optional<TapLayout>(TapLayout::atmos916));
  ASSERT_EQ(start(oneSpeaker()), std::nullopt);
  // While the engine runs, the release must be ignored: taking the device now would pull the
  // output from under the current plan.
  engine->releaseArrayDevice();
  EXPECT_TRUE(engine->isRunning());
  EXPECT_TRUE(engine->lastLayout());
  EXPECT_TRUE(engine->core().currentPlan());
  engine->stop();
}

// Five one-channel outputs drawn as a front row: the layout renderer engages.
class EngineLayoutGlide : public EngineContractReal {
 protected:
  // The simulated devices and the state in the test come from the same fixture list, so the uids
  // match and all five outputs can be routed.
  void arrange() override {
    for (const auto& d : layout_fixtures::r5()) {
      SimDeviceSpec spec;
      spec.uid = d.uid;
      spec.name = d.uid;
      spec.outputChannels = 1;
      ASSERT_NE(sim->addDevice(spec), 0u);
    }
  }
};

TEST_F(EngineLayoutGlide, StartsInTheFrontEndsOwnBlockRange) {
  // The app's mixing law (additive): the layout law engages only under it, unless forced.
  EngineState state = layout_fixtures::stateOf(layout_fixtures::r5());
  state.additiveMix = true;
  ASSERT_EQ(start(state), std::nullopt);
  sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::noise(0.3f, 7));
  sim->runCycles(10);
  engine->setLayoutRenderOn(true);
  // The plan is engaged as soon as the switch returns, but the glide itself begins in the render
  // cycles that follow.
  ASSERT_TRUE(engine->core().currentPlan()->layoutEngaged);
  sim->runCycles(200);
  auto glide = engine->layoutGlide();
  ASSERT_TRUE(glide);
  EXPECT_TRUE(glide->started);
  // The front end's blocks are numbered from 2^32 upwards. About 210 cycles have run, so a start
  // taken from a counter beginning at zero would be in the hundreds and fail here.
  EXPECT_GE(glide->startBlock, uint64_t(1) << 32);
  engine->stop();
}

// ---- The demo player ---------------------------------------------------------------------------

class DemoPlayer : public SimEngineTest {
 protected:
  bool manualMainLoop() const override { return true; }
  bool installed() { return engine->core().demoState().first; }
};

TEST_F(DemoPlayer, RefusedWhileStopped) {
  int done = 0;
  // A refused request drops its completion: the caller learns of it from the return value alone,
  // and a second of main loop time brings no call.
  EXPECT_FALSE(engine->playDemo([&] { ++done; }));
  manualMain.advance(1);
  manualMain.drain();
  EXPECT_EQ(done, 0);
}

TEST_F(DemoPlayer, SecondRequestIsRefusedOrCompletedAtOnce) {
  ASSERT_EQ(start(oneSpeaker()), std::nullopt);
  int first = 0, second = 0;
  ASSERT_TRUE(engine->playDemo([&] { ++first; }));
  const bool accepted = engine->playDemo([&] { ++second; });
  // One plays; a second that raced past the check completes at once without playing.
  ASSERT_TRUE(runMainUntil([&] { return installed() && first + second == (accepted ? 1 : 0); }));
  // Stopping ends the demo that plays and completes it, but through the main loop, hence the drain
  // before the counts are read.
  engine->stop();
  manualMain.drain();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, accepted ? 1 : 0);
}

TEST_F(DemoPlayer, CompletionFollowsTheSourceWithinOneTick) {
  ASSERT_EQ(start(oneSpeaker()), std::nullopt);
  int done = 0;
  ASSERT_TRUE(engine->playDemo([&] { ++done; }));
  ASSERT_TRUE(runMainUntil([&] { return installed(); }));
  // 480000 / 512 is 937 in whole numbers. Two more cycles make 939 * 512 = 480768 frames, just
  // past the demo's 480000, which last 10 s at 48 kHz.
  sim->runCycles(480000 / 512 + 2);
  // The render side only marks the source as finished. It stays installed, with its completion
  // pending, until a main loop tick sees the mark.
  ASSERT_TRUE(engine->core().demoState().second);
  EXPECT_EQ(done, 0);
  manualMain.advance(0.25);
  manualMain.drain();
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(installed());
  // A stop after the natural end finds no demo left, so the completion must not run a second time.
  engine->stop();
  manualMain.advance(1);
  manualMain.drain();
  EXPECT_EQ(done, 1);
}

}  // namespace
