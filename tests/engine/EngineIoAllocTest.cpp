// The real engine's IO cycles allocate nothing: the simulated audio system runs them on the
// test's thread (manual pacing) inside armed allocation windows, with a plan rebuild between
// every 50 ms of audio and a second start (a new front end) halfway.
#include "EngineTestSupport.hpp"
#include "support/AllocationProbeGuard.hpp"

using EngineIoAlloc = SimEngineTest;

TEST_F(EngineIoAlloc, TenSecondsOfCyclesWithRebuildsAndARestartAllocateNothing) {
  REQUIRE_ALLOCATION_PROBE();
  sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::noise(0.3f, 7));
  EngineState state;
  for (const char* uid : {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID}) {
    state.devices.push_back(routedDevice(uid, {Role::L, Role::R}));
  }
  ASSERT_EQ(start(state), std::nullopt);

  constexpr uint32_t kCyclesPer50ms = 5;              // 5 x 512 frames ≈ 53 ms at 48 kHz
  constexpr uint32_t kCycles = 10 * 48000 / 512 + 1;  // 10 s
  AllocationProbe::Window total;
  for (uint32_t run = 0; run < kCycles; run += kCyclesPer50ms) {
    AllocationProbe::arm();
    sim->runCycles(kCyclesPer50ms);
    const AllocationProbe::Window w = AllocationProbe::disarm();
    total.allocs += w.allocs;
    total.frees += w.frees;
    engine->rebuildPlan();
    if (run == kCycles / 2 / kCyclesPer50ms * kCyclesPer50ms) {
      ASSERT_EQ(start(state), std::nullopt);
    }
  }
  EXPECT_EQ(total.allocs, 0u);
  EXPECT_EQ(total.frees, 0u);
  engine->stop();
}

TEST_F(EngineIoAlloc, LiveApplyAndTheCyclesAroundApplyAndVolumePollsAllocateNothing) {
  REQUIRE_ALLOCATION_PROBE();
  sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::noise(0.3f, 7));
  EngineState state;
  state.devices.push_back(routedDevice(SimAudioSystem::kSpeakerUID, {Role::L, Role::R}));
  ASSERT_EQ(start(state), std::nullopt);
  settle();

  // 1,000 live applies on this thread.
  AllocationProbe::arm();
  for (int i = 0; i < 1000; ++i) {
    state.master = 0.2 + 0.0005 * i;
    state.heightVirtual = (i / 100) % 2 == 1;
    engine->applyLive(state);
  }
  const AllocationProbe::Window live = AllocationProbe::disarm();
  EXPECT_EQ(live.allocs, 0u);
  EXPECT_EQ(live.frees, 0u);

  // The IO cycles between applies and volume polls.
  const AudioDeviceId tap = *sim->deviceForUID(SimAudioSystem::kTapUID);
  AllocationProbe::Window cycles;
  for (int i = 0; i < 20; ++i) {
    state.master = 0.3 + 0.02 * i;
    engine->apply(state);
    sim->setVolumeScalar(tap, 0, 1.0f - 0.03f * float(i));
    RealAudioEngine::pollTapVolume(SimAudioSystem::kTapUID, engine->core());
    AllocationProbe::arm();
    sim->runCycles(5);
    const AllocationProbe::Window w = AllocationProbe::disarm();
    cycles.allocs += w.allocs;
    cycles.frees += w.frees;
  }
  EXPECT_EQ(cycles.allocs, 0u);
  EXPECT_EQ(cycles.frees, 0u);
  engine->stop();
}
