// The real engine's apply and live apply (Bluetooth routing changes, the sync-tracking wish, the
// front end's live switches) and the tap-volume poll, on the simulated audio system.
#include <cmath>

#include "EngineTestSupport.hpp"
#include "engine/RealEngineHAL.hpp"
#include "support/Waiting.hpp"

namespace {

// Every test changes this two-output state, or a copy of it, and judges the engine by two
// syncBookForTesting snapshots, one before the step and one after. The counts are compared with
// the earlier snapshot because a start or a preceding apply may already have raised them.
class EngineApply : public SimEngineTest {
 protected:
  void arrange() override {
    state.devices = {routedDevice(SimAudioSystem::kSpeakerUID), routedDevice(SimAudioSystem::kUSBUID)};
  }
  // Puts the engine's time and its delayed jobs on the test clock, so a scheduled reconnect runs
  // only when clock.advance reaches it. Call it before the apply that schedules the job.
  void useManualReconnectClock() {
    engine->setClockForTesting({[this] { return uint64_t(clock.now() * 1e9); }, [this] { return clock.now(); },
                                [this](double s, std::function<void()> job) { clock.schedule(s, 0, std::move(job)); }, {}});
  }
  // Sync tracking is on whichever way routed is set, so going from one result to the other changes
  // the routed set and nothing else.
  EngineState withBluetooth(bool routed) {
    EngineState s = state;
    s.syncTracking = true;
    if (routed) s.devices.push_back(routedDevice(SimAudioSystem::kBluetoothUID));
    return s;
  }
  EngineState state;
};

TEST_F(EngineApply, LiveApplyWhileStoppedChangesOnlyTheMasterVolume) {
  const auto before = engine->syncBookForTesting();
  EngineState s = state;
  s.master = 0.3;
  s.heightVirtual = true;
  // With no front end yet, the virtual height wish has nowhere to land and no plan is rebuilt. The
  // master is still taken, so masterVolume answers with it while stopped.
  engine->applyLive(s);
  EXPECT_DOUBLE_EQ(engine->masterVolume(), 0.3);
  EXPECT_FALSE(engine->core().currentFront());
  EXPECT_EQ(engine->syncBookForTesting().rebuilds, before.rebuilds);
}

TEST_F(EngineApply, TrimOnlyApplyRebuildsOnceWithoutSyncOrBluetoothWork) {
  state.syncTracking = true;
  ASSERT_EQ(start(state), std::nullopt);
  // The tracker measured this routed set (uids sorted, joined with "|").
  engine->setLastRoutedSigForTesting(std::string(SimAudioSystem::kSpeakerUID) < SimAudioSystem::kUSBUID
                                         ? std::string(SimAudioSystem::kSpeakerUID) + "|" + SimAudioSystem::kUSBUID
                                         : std::string(SimAudioSystem::kUSBUID) + "|" + SimAudioSystem::kSpeakerUID);
  const auto before = engine->syncBookForTesting();
  EngineState s = state;
  // The uids stay as they were and only a gain changes, so the signature set above still matches.
  // The apply therefore needs a new plan but no new sync measurement.
  s.devices[0].channels[0].trimDB = -3;
  engine->apply(s);
  const auto after = engine->syncBookForTesting();
  EXPECT_EQ(after.syncGen, before.syncGen);
  EXPECT_EQ(after.rebuilds, before.rebuilds + 1);
  EXPECT_EQ(after.failedOver, before.failedOver);
  EXPECT_TRUE(after.btReconnecting.empty());
  EXPECT_EQ(after.trackerStarts, before.trackerStarts);
  EXPECT_TRUE(after.trackerStops.empty());
  engine->stop();
}

TEST_F(EngineApply, RoutingChangeWithSyncOnRaisesTheSyncGeneration) {
  engine->apply(withBluetooth(false));  // records the wish, the first signature and its set
  const auto before = engine->syncBookForTesting();
  // The request before this one is the baseline: without a recorded signature there would be
  // nothing for the added Bluetooth uid to differ from.
  engine->apply(withBluetooth(true));
  EXPECT_EQ(engine->syncBookForTesting().syncGen, before.syncGen + 1);
}

TEST_F(EngineApply, BluetoothSpeakerOnProbationThenLostAndReconnectedOnce) {
  useManualReconnectClock();
  engine->apply(withBluetooth(true));
  auto book = engine->syncBookForTesting();
  // A newly routed Bluetooth speaker enters both sets within the apply itself, even though the
  // engine is stopped.
  EXPECT_EQ(book.failedOver, std::set<std::string>{SimAudioSystem::kBluetoothUID});
  EXPECT_EQ(book.probation, std::set<std::string>{SimAudioSystem::kBluetoothUID});

  engine->apply(withBluetooth(false));  // its roles removed
  book = engine->syncBookForTesting();
  EXPECT_EQ(book.btReconnecting, std::set<std::string>{SimAudioSystem::kBluetoothUID});
  EXPECT_EQ(book.btLostPending, std::set<std::string>{SimAudioSystem::kBluetoothUID});
  settle();
  // The tracker does not run on a stopped engine, so its status stays "off".
  EXPECT_EQ(engine->syncStatus(), "off");
  // The two advances bracket the delay: nothing may be called at 4.9 s, and the call must come
  // once 4.9 + 0.1 = 5 s have passed.
  clock.advance(4.9);
  settle();
  EXPECT_TRUE(engine->syncBookForTesting().reconnectCalls.empty());
  clock.advance(0.1);
  // Polls for the call, so the test does not depend on it being recorded by the time advance
  // returns.
  ASSERT_TRUE(waitFor([&] { return !engine->syncBookForTesting().reconnectCalls.empty(); }));
  const std::vector<std::pair<std::string, int>> once{{SimAudioSystem::kBluetoothUID, 0}};
  EXPECT_EQ(engine->syncBookForTesting().reconnectCalls, once);

  // Routed and removed again while it is still being reconnected: nothing new.
  engine->apply(withBluetooth(true));
  engine->apply(withBluetooth(false));
  // Six seconds is longer than the five-second delay, so a second reconnect scheduled by the last
  // removal would show up as another entry.
  clock.advance(6);
  settle();
  EXPECT_EQ(engine->syncBookForTesting().reconnectCalls, once);
}

TEST_F(EngineApply, SyncTrackingWishFollowsTheRequest) {
  // Stopped: only the wish is recorded.
  EngineState on = state;
  on.syncTracking = true;
  engine->apply(on);
  EXPECT_TRUE(engine->syncBookForTesting().syncWanted);
  EXPECT_EQ(engine->syncBookForTesting().trackerStarts, 0);

  // The start acts on the wish: the tracker count goes from 0 to 1 here, not at the apply above.
  ASSERT_EQ(start(on), std::nullopt);
  EXPECT_EQ(engine->syncBookForTesting().trackerStarts, 1);
  engine->apply(state);  // off while playing
  const auto book = engine->syncBookForTesting();
  EXPECT_FALSE(book.syncWanted);
  EXPECT_EQ(book.trackerStops, std::vector<bool>{true});
  engine->stop();
}

TEST_F(EngineApply, HeightVirtualOnResetsTheAmbienceBandPassOnceAtTheNextCycle) {
  ASSERT_EQ(start(state), std::nullopt);
  auto front = engine->core().currentFront();
  ASSERT_TRUE(front);
  // These cycles let the render side consume a reset still pending from the start, so it is
  // counted in the baseline and not mistaken for the one under test.
  sim->runCycles(2);
  const uint32_t resets = front->ambBPResets.load();
  EngineState on = state;
  on.heightVirtual = true;
  engine->applyLive(on);
  // The reset is a handshake: the control side only raises a flag, and the next render cycle
  // carries out the reset and counts it. That keeps the filter state in the hands of the thread
  // that uses it.
  EXPECT_TRUE(front->ambBPResetRequested.load());
  EXPECT_EQ(front->ambBPResets.load(), resets);  // not before the render thread runs
  sim->runCycles(1);
  EXPECT_EQ(front->ambBPResets.load(), resets + 1);
  engine->apply(on);  // still on: no new reset
  engine->applyLive(state);
  engine->apply(state);  // on -> off: none either
  // Three cycles give any reset requested by the three calls above time to be counted. Only a
  // change from off to on may ask for one, so the count must stay at resets + 1.
  sim->runCycles(3);
  EXPECT_EQ(front->ambBPResets.load(), resets + 1);
  engine->apply(on);  // off -> on through the full apply
  sim->runCycles(1);
  EXPECT_EQ(front->ambBPResets.load(), resets + 2);
  engine->stop();
}

TEST_F(EngineApply, LevelerIntentFollowsTheMasterOnStartApplyAndLiveApply) {
  state.master = 0.4;
  ASSERT_EQ(start(state), std::nullopt);
  auto front = engine->core().currentFront();
  ASSERT_TRUE(front);
  EXPECT_FLOAT_EQ(front->levelerMasterIntent.load(), 0.4f);
  // Each path gets a different master, so one that failed to pass it on would leave the previous
  // value behind and be caught.
  state.master = 0.6;
  engine->apply(state);
  EXPECT_FLOAT_EQ(front->levelerMasterIntent.load(), 0.6f);
  state.master = 0.2;
  engine->applyLive(state);
  EXPECT_FLOAT_EQ(front->levelerMasterIntent.load(), 0.2f);
  EXPECT_DOUBLE_EQ(engine->masterVolume(), 0.2);
  engine->stop();
}

// ---- Volume polling on a manual main loop ----------------------------------------------------

class VolumePolling : public SimEngineTest {
 protected:
  // The volume timer lives on the main loop. With a manual loop it fires only inside tick(), which
  // lets the tests count rebuilds per poll.
  bool manualMainLoop() const override { return true; }
  void arrange() override {
    state.devices = {routedDevice(SimAudioSystem::kSpeakerUID)};
    tap = *sim->deviceForUID(SimAudioSystem::kTapUID);
  }
  void setTapVolume(float v) { ASSERT_EQ(sim->setVolumeScalar(tap, 0, v), AudioError::ok); }
  int rebuilds() const { return engine->syncBookForTesting().rebuilds; }
  // Reads through the current front end without a check, so the engine must have been started.
  float target() const { return engine->core().currentFront()->vTarget.load(); }
  // Moves time on by one two-second poll period, then runs what became due.
  void tick() {
    manualMain.advance(2.0);
    manualMain.drain();
  }
  EngineState state;
  AudioDeviceId tap = 0;
};

TEST_F(VolumePolling, ThePlanFollowsAVolumeJumpInSmallStepsOneRebuildPerTick) {
  ASSERT_EQ(start(state), std::nullopt);
  settle();
  ASSERT_TRUE(engine->volumeTimerForTesting());
  EXPECT_FLOAT_EQ(target(), 1.0f);
  setTapVolume(0.5f);
  const int before = rebuilds();
  tick();
  // The target jumps straight to its final value while the plan is still on its way: half volume
  // gives 0.5 * 24 = 12 dB, and 10^(12/20) is about 3.98.
  EXPECT_FLOAT_EQ(target(), float(std::pow(10.0, 0.5 * 24 / 20)));
  EXPECT_NEAR(engine->lastVolumeScalarForTesting(), 0.96, 1e-9);
  EXPECT_EQ(rebuilds(), before + 1);
  // The plan moves by at most 0.04 a tick. The first tick went from 1.0 to 0.96, eleven more reach
  // 0.52, and the thirteenth covers the remaining 0.02 to land on 0.5 without overshooting.
  for (int i = 1; i < 13; ++i) tick();
  EXPECT_NEAR(engine->lastVolumeScalarForTesting(), 0.5, 1e-9);
  EXPECT_EQ(rebuilds(), before + 13);
  tick();  // converged
  EXPECT_EQ(rebuilds(), before + 13);

  setTapVolume(0.504f);  // inside the dead band
  tick();
  EXPECT_EQ(rebuilds(), before + 13);
  // The difference is measured from the last applied 0.5, not from the last reading: 0.506 is
  // 0.006 away from it and rebuilds. Had the ignored 0.504 been stored, only 0.002 would remain
  // and nothing would happen.
  setTapVolume(0.506f);  // applied in one step
  tick();
  EXPECT_EQ(rebuilds(), before + 14);
  // The tap holds a float, so the expected value is the float widened to double; the literal 0.506
  // could miss the tight tolerance.
  EXPECT_NEAR(engine->lastVolumeScalarForTesting(), double(0.506f), 1e-9);
  engine->stop();
  settle();
  EXPECT_FALSE(engine->volumeTimerForTesting());
}

TEST_F(VolumePolling, SilentAndMutedTapTargets) {
  ASSERT_EQ(start(state), std::nullopt);
  settle();
  setTapVolume(0);
  auto reading = RealAudioEngine::pollTapVolume(SimAudioSystem::kTapUID, engine->core());
  ASSERT_TRUE(reading);
  // Zero volume gives the full 24 dB of gain, 10^(24/20) = 15.85, although the reading itself
  // reports 30 dB of attenuation.
  EXPECT_FLOAT_EQ(reading->target, 15.848933f);
  EXPECT_DOUBLE_EQ(reading->attDB, 30);
  // Mute wins over the volume: the scalar is still 0, yet the target falls back to unity gain.
  ASSERT_EQ(sim->setMuted(tap, 0, true), AudioError::ok);
  tick();
  EXPECT_FLOAT_EQ(target(), 1.0f);
  engine->stop();
}

TEST_F(VolumePolling, TwoStartsLeaveOneTimer) {
  ASSERT_EQ(start(state), std::nullopt);
  ASSERT_EQ(start(state), std::nullopt);
  settle();
  // This jump takes many steps to follow, so a second timer would find work left after the first:
  // 1.0 to 0.96, then to 0.92 in the same tick.
  setTapVolume(0.5f);
  const int before = rebuilds();
  tick();
  EXPECT_EQ(rebuilds(), before + 1);  // a second timer would rebuild twice
  engine->stop();
}

}  // namespace
