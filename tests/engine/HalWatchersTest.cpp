// The real engine's audio-system watchers on the simulated system with a manual host clock:
// reinstalling only for a new routed set, debounced rebuilds, the rate notice, the Bluetooth
// headset-mode guard with its failover, the clock guard and the IO restart.
#include "EngineTestSupport.hpp"
#include "engine/RealEngineHAL.hpp"

namespace {

constexpr char kHeadset[] = "BT-HEADSET-66";

class HalWatchers : public SimEngineTest {
 protected:
  void arrange() override {
    SimDeviceSpec bt;
    bt.uid = kHeadset;
    bt.name = "Headset";
    bt.transport = AudioTransport::bluetooth;
    bt.outputChannels = 2;
    bt.inputChannels = 1;
    headset = sim->addDevice(bt);
    sim->setDefaultInputDevice(headset);
    state.devices = {routedDevice(SimAudioSystem::kSpeakerUID), routedDevice(SimAudioSystem::kUSBUID)};
    notices = std::make_shared<std::vector<std::string>>();
  }
  void startWithNotices(const EngineState& s) {
    auto sink = notices;
    engine->setOnNotice([sink](const std::string& text) { sink->push_back(text); });
    ASSERT_EQ(start(s), std::nullopt);
  }
  // Lets every fired event reach its handler and the handler's notices reach the main loop.
  void flush() {
    sim->flushNotifications();
    RealAudioEngine::flushWatchersForTesting();
    settle(0.05);
  }
  int rebuilds() const { return engine->syncBookForTesting().rebuilds; }
  int count(const std::string& text) const { return int(std::count(notices->begin(), notices->end(), text)); }

  EngineState state;
  AudioDeviceId headset = 0;
  std::shared_ptr<std::vector<std::string>> notices;
};

TEST_F(HalWatchers, ReinstalledOnlyForANewRoutedSet) {
  startWithNotices(state);
  const auto installed = engine->watchersForTesting();
  EXPECT_EQ(installed.size(), 4u + 4u + 3u + 1u);  // two outputs, the array device and the tap
  EngineState reordered = state;
  std::reverse(reordered.devices.begin(), reordered.devices.end());
  engine->apply(reordered);
  EXPECT_EQ(engine->watchersForTesting(), installed);
  EngineState fewer = state;
  fewer.devices.pop_back();
  engine->apply(fewer);
  const auto after = engine->watchersForTesting();
  EXPECT_EQ(after.size(), 4u + 3u + 1u);
  for (auto id : after) EXPECT_EQ(std::count(installed.begin(), installed.end(), id), 0);
  engine->stop();
  EXPECT_TRUE(engine->watchersForTesting().empty());
}

TEST_F(HalWatchers, ARegistrationThatFailsIsNotRecorded) {
  EngineState one = state;
  one.devices.pop_back();
  startWithNotices(one);
  sim->failListenerRegistrations(1);
  engine->apply(state);  // a new routed set: everything registered again, one refused
  EXPECT_EQ(engine->watchersForTesting().size(), 4u + 4u + 3u + 1u - 1u);
  engine->stop();
}

TEST_F(HalWatchers, LatencyChangesRebuildAtMostOncePerTenSeconds) {
  startWithNotices(state);
  const int before = rebuilds();
  sim->setDeviceLatency(SimAudioSystem::kUSBUID, 100, 0);
  flush();
  EXPECT_EQ(rebuilds(), before + 1);
  clock.advance(3);
  sim->setDeviceLatency(SimAudioSystem::kUSBUID, 200, 0);
  flush();
  EXPECT_EQ(rebuilds(), before + 1);
  clock.advance(8);  // 11 s after the first
  sim->setDeviceLatency(SimAudioSystem::kUSBUID, 300, 0);
  flush();
  EXPECT_EQ(rebuilds(), before + 2);
  engine->stop();
}

TEST_F(HalWatchers, RateNoticeAtMostOncePerThirtySeconds) {
  const std::string notice = "A device renegotiated its sample rate mid-session \u2014 restart the array if the sound shifted.";
  startWithNotices(state);
  const int before = rebuilds();
  sim->setRateBySystem(SimAudioSystem::kUSBUID, 44100);
  flush();
  EXPECT_EQ(count(notice), 1);
  EXPECT_EQ(rebuilds(), before + 1);
  clock.advance(11);
  sim->setRateBySystem(SimAudioSystem::kUSBUID, 48000);  // back at the array rate: no notice
  flush();
  sim->setRateBySystem(SimAudioSystem::kUSBUID, 44100);
  flush();
  EXPECT_EQ(count(notice), 1);
  EXPECT_EQ(rebuilds(), before + 2);
  clock.advance(20);  // 31 s after the first notice
  sim->setRateBySystem(SimAudioSystem::kUSBUID, 96000);
  flush();
  EXPECT_EQ(count(notice), 2);
  engine->stop();
}

TEST_F(HalWatchers, HeadsetModeDropFreesTheMicAndFailsOverOnce) {
  const std::string named = "Headset's link faltered \u2014 rerouting around it while it recovers.";
  EngineState s = state;
  s.syncTracking = true;
  s.devices.push_back(routedDevice(kHeadset));
  startWithNotices(s);
  const auto microphone = *sim->deviceForUID(SimAudioSystem::kMicrophoneUID);
  const size_t writes = sim->rateWrites().size();
  sim->setRateBySystem(kHeadset, 16000);
  flush();
  EXPECT_EQ(sim->defaultInputDevice(), std::optional<AudioDeviceId>(microphone));
  ASSERT_GT(sim->rateWrites().size(), writes);
  EXPECT_EQ(sim->rateWrites().back(), std::make_pair(headset, 48000.0));
  EXPECT_TRUE(engine->syncBookForTesting().failedOver.count(kHeadset));
  EXPECT_EQ(count(named), 1);
  EXPECT_EQ(engine->syncStatus(), "weak link \u2014 rerouting around it\u2026");

  // A second drop while failed over: the status again, no second notice.
  sim->setRateBySystem(kHeadset, 16000);
  flush();
  EXPECT_EQ(engine->syncStatus(), "headset-mode drop \u2014 freeing the mic\u2026");
  EXPECT_EQ(count(named), 1);
  engine->stop();
}

TEST_F(HalWatchers, HeadsetGuardWithoutSyncTrackingFailsNothingOver) {
  EngineState s = state;
  s.devices.push_back(routedDevice(kHeadset));
  startWithNotices(s);
  sim->setRateBySystem(kHeadset, 16000);
  flush();
  EXPECT_EQ(sim->rateWrites().back(), std::make_pair(headset, 48000.0));
  EXPECT_EQ(sim->defaultInputDevice(), sim->deviceForUID(SimAudioSystem::kMicrophoneUID));
  EXPECT_TRUE(engine->syncBookForTesting().failedOver.empty());
  engine->stop();
}

TEST_F(HalWatchers, ClockGuardRestoresAndTellsOnlyAClockThatStaysAway) {
  const std::string moved = "The array clock jumped to another device \u2014 moved it back.";
  const std::string stuck = "The array clock moved and couldn't be restored \u2014 run Rebuild (Tune) to re-anchor sync.";
  injectLater();
  startWithNotices(state);
  const AudioDeviceId agg = engine->lastLayout()->aggregateID;
  const auto intended = sim->mainMember(agg);
  ASSERT_TRUE(intended);
  const std::string other = *intended == SimAudioSystem::kUSBUID ? SimAudioSystem::kSpeakerUID : SimAudioSystem::kUSBUID;
  const std::string third = SimAudioSystem::kTapUID;

  sim->moveMainMemberBySystem(agg, other);
  flush();
  EXPECT_EQ(sim->mainMember(agg), intended);
  EXPECT_EQ(count(moved), 1);

  // Restores refused: a device another program links in drives the clock while it stays. The
  // clock home again before the look: nothing is told, neither as it came nor as it went.
  sim->refuseMainMemberWrites(100);
  sim->moveMainMemberBySystem(agg, other);
  flush();
  sim->moveMainMemberBySystem(agg, *intended);
  flush();
  advanceLater(3.5);
  flush();
  EXPECT_EQ(count(stuck), 0);

  // Still away at the look, home by the look after it (the other program's link went just before
  // the first look, and the graph elects its driver again a moment later): nothing is told.
  sim->moveMainMemberBySystem(agg, other);
  flush();
  advanceLater(3.5);
  flush();
  sim->moveMainMemberBySystem(agg, *intended);
  flush();
  advanceLater(2.0);
  flush();
  EXPECT_EQ(count(stuck), 0);

  // A clock that stays away (three tries while it moves about, then none) is told once, at the
  // look after the first.
  for (const std::string& uid : {other, third, other, third, other}) {
    sim->moveMainMemberBySystem(agg, uid);
    flush();
  }
  EXPECT_EQ(count(stuck), 0) << "told before the clock was looked at again";
  advanceLater(3.5);
  flush();
  EXPECT_EQ(count(stuck), 0) << "told at the first look";
  advanceLater(2.0);
  flush();
  EXPECT_EQ(count(stuck), 1);
  // Seen home again: the guard tries again at the next move.
  sim->moveMainMemberBySystem(agg, *intended);
  flush();
  sim->moveMainMemberBySystem(agg, other);
  flush();
  advanceLater(3.5);
  flush();
  advanceLater(2.0);
  flush();
  EXPECT_EQ(count(stuck), 2);
  EXPECT_EQ(count(moved), 1);
  engine->stop();
}

TEST_F(HalWatchers, AbnormalIOStopRestartsAtMostOncePerTenSeconds) {
  startWithNotices(state);
  const uint64_t starts = sim->ioStartCalls();
  ASSERT_TRUE(sim->failDevice(SimAudioSystem::kUSBUID));
  flush();
  EXPECT_EQ(sim->ioStartCalls(), starts + 1);
  clock.advance(5);
  ASSERT_TRUE(sim->failDevice(SimAudioSystem::kSpeakerUID));
  flush();
  EXPECT_EQ(sim->ioStartCalls(), starts + 1);
  engine->stop();
}

TEST_F(HalWatchers, AHandlerAfterTheEngineIsGoneDoesNothing) {
  startWithNotices(state);
  std::weak_ptr<RealAudioEngine> weak = engine;
  // The engine's own listeners are removed with it; an event afterwards reaches nobody.
  engine.reset();
  EXPECT_TRUE(weak.expired());
  sim->setDeviceLatency(SimAudioSystem::kUSBUID, 100, 0);
  flush();
}

}  // namespace
