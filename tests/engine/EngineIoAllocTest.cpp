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
    if (run == kCycles / 2 / kCyclesPer50ms * kCyclesPer50ms) ASSERT_EQ(start(state), std::nullopt);
  }
  EXPECT_EQ(total.allocs, 0u);
  EXPECT_EQ(total.frees, 0u);
  engine->stop();
}
