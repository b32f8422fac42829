// The recovery the app really runs after its audio system goes away or restarts: the store over
// the real engine and discovery on the simulated audio system, with the household monitor wired
// to it as the app wires it (its restart source is the audio system's own), all on the manual
// main loop. Long waits run on the loop's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "appservices/AppStoreHousehold.hpp"
#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "store/DeviceStoreFixture.hpp"

namespace {

class HouseholdOutage : public DeviceStoreFixture {
 protected:
  void SetUp() override {
    DeviceStoreFixture::SetUp();
    sim = std::make_shared<SimAudioSystem>();
    setSharedAudioSystem(sim);
    auto realDiscovery = std::make_shared<AudioSystemDiscovery>(sim);
    realDiscovery->installDeviceListListener();
    realEngine = RealAudioEngine::make();
    store = makeStore(false, realEngine, realDiscovery);
    wiring = wireHousehold(store, realEngine);
    HouseholdMonitor::Sources sources;
    sources.watchRestart = HouseholdMonitor::Sources::system().watchRestart;  // the audio system's
    wiring.monitor->observe(sources);
  }
  void TearDown() override {
    if (store) store->stopEngine(false);
    wiring.monitor.reset();
    store.reset();
    wiring.adapter.reset();
    realEngine.reset();
    setSharedAudioSystem(nullptr);
    DeviceStoreFixture::TearDown();
  }

  // Work from the audio system's threads arrives on the loop; its timers run as the loop's
  // clock moves, 0.05 s a turn, until done or 20 s of real time passed.
  bool settle(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) turn(0.05);
    return done();
  }
  void turn(double seconds) {
    sim->flushNotifications();
    loop.advance(seconds);
    loop.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The loop's clock moves on by this much, a second at a time.
  void wait(double seconds) {
    for (double t = 0; t < seconds; t += 1) turn(1);
  }

  // The two simulated speakers routed L and R, playing.
  void playOverTwo(bool video) {
    const SpeakerDevice* left = findDevice(*store, SimAudioSystem::kSpeakerUID);
    if (!left || !left->isRouted()) store->toggleRole(SimAudioSystem::kSpeakerUID, 1, Role::L);
    const SpeakerDevice* right = findDevice(*store, SimAudioSystem::kUSBUID);
    if (!right || !right->isRouted()) store->toggleRole(SimAudioSystem::kUSBUID, 1, Role::R);
    store->startStop();
    ASSERT_TRUE(settle([&] { return store->arrayPlays(); }));
    if (video) store->videoMode.set(true);
    turn(0.5);
    ASSERT_TRUE(store->arrayPlays());
    marker = events().size();
    playing = shown();
  }
  bool stateLive() { return store->remoteSnapshot(false)["live"] == true; }
  // The life events since the array was playing, without the engine's own reports.
  std::vector<LifeEvent> since() {
    auto all = events();
    std::vector<LifeEvent> out(all.begin() + long(std::min(marker, all.size())), all.end());
    return out;
  }
  int count(const std::vector<LifeEvent>& list, const std::string& kind) {
    int n = 0;
    for (const auto& e : list) n += e.kind == kind;
    return n;
  }
  // The store's activity rows now (what the user is told: notices, not the lifecycle log).
  std::set<std::string> shown() {
    std::set<std::string> ids;
    for (const auto& row : store->activityLog.get()) ids.insert(row.id);
    return ids;
  }
  // The rows told since `before`, oldest first.
  std::vector<std::string> toldSince(const std::set<std::string>& before) {
    std::vector<std::string> out;
    for (const auto& row : store->activityLog.get()) {
      if (!before.count(row.id)) out.insert(out.begin(), row.text);
    }
    return out;
  }
  // Both speakers are played again by a fresh start of the array.
  void expectPlaysAgain(uint64_t ioStartsBefore) {
    EXPECT_TRUE(store->arrayPlays());
    EXPECT_TRUE(stateLive());
    EXPECT_GT(sim->ioStartCalls(), ioStartsBefore) << "the array's streams were not made again";
    EXPECT_TRUE(store->liveMemberUIDs->count(SimAudioSystem::kSpeakerUID));
    EXPECT_TRUE(store->liveMemberUIDs->count(SimAudioSystem::kUSBUID));
  }

  std::shared_ptr<SimAudioSystem> sim;
  std::shared_ptr<RealAudioEngine> realEngine;
  std::shared_ptr<AppStore> store;
  HouseholdWiring wiring;
  std::size_t marker = 0;
  std::set<std::string> playing;
};

// An outage of two minutes, in and out of video mode: the speakers keep their places through
// it (the seat clock does not run while the system is gone), no speaker gets a drop notice of
// its own, and when the system is back the array plays again by itself with both speakers and
// one notice about it.
TEST_F(HouseholdOutage, AfterALongOutageTheArrayPlaysAgainWithOneNotice) {
  for (bool video : {false, true}) {
    SCOPED_TRACE(video ? "video mode" : "no video mode");
    playOverTwo(video);
    sim->loseService();
    ASSERT_TRUE(settle([&] { return store->audioSystemGone.get(); }));
    EXPECT_FALSE(stateLive());
    wait(120);
    ASSERT_EQ(store->speakers->size() >= 2, true);
    EXPECT_NE(findDevice(*store, SimAudioSystem::kSpeakerUID), nullptr) << "its place was released during the outage";
    EXPECT_NE(findDevice(*store, SimAudioSystem::kUSBUID), nullptr) << "its place was released during the outage";
    auto during = since();
    EXPECT_EQ(count(during, "leave"), 0) << "the outage's notice covers the speakers it takes";
    EXPECT_EQ(count(during, "audio"), 1);

    const uint64_t ioStarts = sim->ioStartCalls();
    const std::size_t back = events().size();
    const auto before = shown();
    // The system comes back before its sinks do (as a real daemon lists them a moment later).
    sim->restoreService();
    std::vector<SimDeviceSpec> sinks;
    for (const auto& device : SimAudioSystem::standardDeviceSpecs(2)) {
      if (device.uid == SimAudioSystem::kSpeakerUID || device.uid == SimAudioSystem::kUSBUID) sinks.push_back(device);
    }
    ASSERT_EQ(sinks.size(), 2u);
    for (const auto& device : sinks) sim->removeDevice(device.uid);
    ASSERT_TRUE(settle([&] { return !store->audioSystemGone.get(); }));
    turn(0.3);
    for (const auto& device : sinks) sim->addDevice(device);
    ASSERT_TRUE(settle([&] { return store->arrayPlays(); })) << "the array does not play again";
    wait(3);
    expectPlaysAgain(ioStarts);
    auto after = events();
    std::vector<LifeEvent> tail(after.begin() + long(back), after.end());
    const auto notices = toldSince(before);
    EXPECT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    EXPECT_EQ(count(tail, "release"), 0);
    EXPECT_EQ(count(tail, "queue"), 0);
    // 90 s after its return the seat clock has not released anyone who is back.
    wait(95);
    EXPECT_TRUE(store->arrayPlays());
    store->videoMode.set(false);
    store->stopEngine(false);
    turn(0.5);
  }
}

// A restart of the audio system that the store never sees as an outage (it is back before the
// device list is read again): the array's streams are gone with the old server, so the array is
// started again, with one notice, in and out of video mode.
TEST_F(HouseholdOutage, AQuickRestartStartsTheArrayAgain) {
  for (bool video : {false, true}) {
    SCOPED_TRACE(video ? "video mode" : "no video mode");
    playOverTwo(video);
    const uint64_t ioStarts = sim->ioStartCalls();
    sim->loseService();
    sim->restoreService();
    ASSERT_TRUE(settle([&] { return sim->ioStartCalls() > ioStarts && store->arrayPlays(); }))
        << "the array was not started again";
    wait(3);
    expectPlaysAgain(ioStarts);
    const auto notices = toldSince(playing);
    EXPECT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    store->videoMode.set(false);
    store->stopEngine(false);
    turn(0.5);
  }
}

// In video mode a member that drops out and comes back is told one true thing: it joins at the
// next start. It is not told that it is back in the array while it stays silent.
TEST_F(HouseholdOutage, AMemberBackInVideoModeGetsOneTrueNotice) {
  playOverTwo(true);
  sim->removeDevice(SimAudioSystem::kUSBUID);
  ASSERT_TRUE(settle([&] { return findDevice(*store, SimAudioSystem::kUSBUID)->status == DeviceStatus::lost; }));
  const std::size_t back = events().size();
  const auto before = shown();
  SimDeviceSpec usb;
  for (const auto& device : SimAudioSystem::standardDeviceSpecs(2)) {
    if (device.uid == SimAudioSystem::kUSBUID) usb = device;
  }
  ASSERT_EQ(usb.uid, SimAudioSystem::kUSBUID);
  sim->addDevice(usb);
  ASSERT_TRUE(settle([&] { return findDevice(*store, SimAudioSystem::kUSBUID)->status != DeviceStatus::lost; }));
  wait(2);
  auto after = events();
  std::vector<LifeEvent> tail(after.begin() + long(back), after.end());
  const auto notices = toldSince(before);
  ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
  EXPECT_EQ(tail.back().kind, "queue");
  EXPECT_FALSE(store->liveMemberUIDs->count(SimAudioSystem::kUSBUID)) << "video mode keeps the array as it is";
}

// The phone's Start/Stop follows what the state document shows: through an outage and the
// array's return, pressing it while the state says the array does not play never stops the
// array; while it plays it stops it.
TEST_F(HouseholdOutage, StartStopNeverStopsAnArrayShownAsNotPlaying) {
  playOverTwo(false);
  int stopsByPress = 0;
  // Presses startstop when the state says the array does not play; an array the store held
  // live must not be stopped by it.
  auto press = [&](const char* step) {
    SCOPED_TRACE(step);
    if (stateLive()) return;
    const bool heldLive = store->live.get();
    store->remoteCommand("startstop", nlohmann::json::object());
    turn(0.05);
    if (heldLive && !store->live.get() && !store->starting.get()) ++stopsByPress;
    EXPECT_FALSE(heldLive && !store->live.get() && !store->starting.get()) << "startstop stopped the array";
  };
  sim->loseService();
  ASSERT_TRUE(settle([&] { return store->audioSystemGone.get(); }));
  press("gone");
  wait(5);
  press("still gone");
  sim->restoreService();
  for (int i = 0; i < 40 && !store->arrayPlays(); ++i) {
    turn(0.1);
    press("coming back");
  }
  ASSERT_TRUE(settle([&] { return store->arrayPlays(); }));
  EXPECT_EQ(stopsByPress, 0);
  // Shown as playing: it stops.
  ASSERT_TRUE(stateLive());
  EXPECT_TRUE(store->remoteCommand("startstop", nlohmann::json::object()));
  EXPECT_FALSE(store->live.get());
}

}  // namespace
