// The real engine's IO cycles allocate nothing: the simulated audio system runs them on the
// test's thread (manual pacing) inside armed allocation windows, with a plan rebuild between
// every 50 ms of audio and a second start (a new front end) halfway.
#include <gtest/gtest.h>

#include "engine/RealAudioEngine.hpp"
#include "nodes/NetNodeList.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "support/TempDir.hpp"

TEST(EngineIoAlloc, TenSecondsOfCyclesWithRebuildsAndARestartAllocateNothing) {
  REQUIRE_ALLOCATION_PROBE();
  TempDir dir;
  Settings::setStandard(Settings::inMemory());
  setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  RunLoop loop;
  MainLoop::setMain(&loop);
  auto sim = std::make_shared<SimAudioSystem>(SimAudioSystem::Options{SimAudioSystem::Pacing::manual});
  setSharedAudioSystem(sim);
  sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::noise(0.3f, 7));
  auto engine = RealAudioEngine::make();

  EngineState state;
  for (const char* uid : {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID}) {
    DeviceRenderState d;
    d.uid = uid;
    d.channels = {ChannelRender{0, RoleSet{Role::L}, 0}, ChannelRender{1, RoleSet{Role::R}, 0}};
    state.devices.push_back(d);
  }
  auto start = [&] {
    bool finished = false;
    std::optional<EngineError> error;
    engine->start(state, [&](std::optional<EngineError> e) {
      finished = true;
      error = e;
    });
    ASSERT_TRUE(loop.runUntil([&] { return finished; }, 20.0));
    ASSERT_EQ(error, std::nullopt);
  };
  start();

  constexpr uint32_t kCyclesPer50ms = 5;                        // 5 x 512 frames ≈ 53 ms at 48 kHz
  constexpr uint32_t kCycles = 10 * 48000 / 512 + 1;            // 10 s
  AllocationProbe::Window total;
  for (uint32_t run = 0; run < kCycles; run += kCyclesPer50ms) {
    AllocationProbe::arm();
    sim->runCycles(kCyclesPer50ms);
    const AllocationProbe::Window w = AllocationProbe::disarm();
    total.allocs += w.allocs;
    total.frees += w.frees;
    engine->rebuildPlan();
    if (run == kCycles / 2 / kCyclesPer50ms * kCyclesPer50ms) {
      start();
    }
  }
  EXPECT_EQ(total.allocs, 0u);
  EXPECT_EQ(total.frees, 0u);
  engine->stop();
  engine.reset();
  NetNode::setHostsOverride(std::nullopt);
  unsetenv("QUILLARY_SUPPORT_DIR");
}
