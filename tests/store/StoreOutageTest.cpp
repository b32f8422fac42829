// Devices that go and come back while the array plays, and an outage of the audio system: who
// carries a lost device's sound, the re-admission of a member that is back, and what the store
// says (state, status, notices) while the audio system is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DeviceStoreFixture.hpp"
#include "engine/RealAudioEngine.hpp"
#include "model/CoreAudioDiscovery.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "store/rules/StartBlock.hpp"

namespace {

class StoreOutage : public DeviceStoreFixture {
 protected:
  // A live store over a, b and c, each routed.
  std::shared_ptr<AppStore> liveOverThree() {
    discovery->devices = {output("a", "Alpha"), output("b", "Bravo"), output("c", "Charlie")};
    discovery->tapIsPresent = true;
    auto store = makeStore();
    store->toggleRole("a", 1, Role::L);
    store->toggleRole("b", 1, Role::R);
    store->toggleRole("c", 1, Role::C);
    store->startStop();
    loop.drain();
    EXPECT_TRUE(store->live.get());
    return store;
  }
  int starts() const {
    int n = 0;
    for (const auto& c : engine->calls()) n += c.name == "start";
    return n;
  }
};

// Only devices still present after the refresh carry a lost one's sound: two devices lost in
// one refresh cannot carry each other.
TEST_F(StoreOutage, OthersCountOnlyDevicesStillPresent) {
  auto store = liveOverThree();
  const std::vector<RealOutputDevice> all = discovery->devices;
  struct Case {
    std::vector<RealOutputDevice> remaining;
    std::vector<std::string> lost;
    bool others;
  };
  const Case cases[] = {
      {{all[2]}, {"Alpha", "Bravo"}, true},
      {{}, {"Alpha", "Bravo", "Charlie"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.others);
    const std::size_t before = eventsOfKind("leave").size();
    discovery->devices = c.remaining;
    store->refreshDevices();
    auto leave = eventsOfKind("leave");
    ASSERT_EQ(leave.size(), before + c.lost.size());
    for (std::size_t i = 0; i < c.lost.size(); ++i) {
      EXPECT_EQ(leave[before + i].text, Lifecycle::dropNotice(c.lost[i], true, c.others, std::nullopt));
    }
    discovery->devices = all;
    store->refreshDevices();
  }
}

// A member lost while live is no longer played; when it is back, the array restarts to take it
// in, without Stop and Start.
TEST_F(StoreOutage, AMemberThatIsBackIsPlayedAgain) {
  auto store = liveOverThree();
  const int startsBefore = starts();
  discovery->devices = {output("b", "Bravo"), output("c", "Charlie")};
  store->refreshDevices();
  EXPECT_FALSE(store->liveMemberUIDs->count("a"));
  loop.advance(1);
  EXPECT_EQ(starts(), startsBefore) << "a lost member starts nothing";

  discovery->devices = {output("a", "Alpha"), output("b", "Bravo"), output("c", "Charlie")};
  store->refreshDevices();
  loop.advance(0.3);
  loop.drain();
  EXPECT_EQ(starts(), startsBefore + 1);
  EXPECT_TRUE(store->live.get());
  EXPECT_TRUE(store->liveMemberUIDs->count("a"));
  EXPECT_EQ(device(*store, "a")->status, DeviceStatus::connected);
  ASSERT_FALSE(eventsOfKind("join").empty());
}

// While the audio system is gone the array is not reported live (the remote state, its tap
// object, the status pill) and the state says why; it is reported live again once the array
// has started again.
TEST_F(StoreOutage, WhileTheAudioSystemIsGoneTheArrayIsNotReportedLive) {
  auto store = liveOverThree();
  discovery->audioRunning = false;
  discovery->tapIsPresent = false;
  discovery->devices.clear();
  store->refreshDevices();

  EXPECT_TRUE(store->audioSystemGone.get());
  EXPECT_FALSE(store->arrayPlays());
  auto state = store->remoteSnapshot(false);
  EXPECT_EQ(state["live"], false);
  EXPECT_EQ(state["tap"]["live"], false);
  EXPECT_EQ(state["startHelp"], std::string(StartBlock::kNoAudioSystem));
  EXPECT_EQ(store->statusLabel(), "Waiting \u00B7 the audio system is gone");
  auto audio = eventsOfKind("audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_NE(audio[0].text.find("audio system stopped"), std::string::npos);
  store->refreshDevices();  // told once per outage
  EXPECT_EQ(eventsOfKind("audio").size(), 1u);

  // Back: the members return and the array starts again to take them in.
  discovery->audioRunning = true;
  discovery->tapIsPresent = true;
  discovery->devices = {output("a", "Alpha"), output("b", "Bravo"), output("c", "Charlie")};
  store->refreshDevices();
  EXPECT_FALSE(store->audioSystemGone.get());
  EXPECT_FALSE(store->arrayPlays()) << "not live until it plays again";
  loop.advance(0.3);
  loop.drain();
  EXPECT_TRUE(store->arrayPlays());
  EXPECT_EQ(store->remoteSnapshot(false)["live"], true);

  // Stopped, gone: the pill and the Start help say so.
  store->stopEngine(false);
  discovery->audioRunning = false;
  discovery->devices.clear();
  store->refreshDevices();
  EXPECT_EQ(store->statusLabel(), "Idle \u00B7 the audio system is not running");
  EXPECT_EQ(store->startBlockedReason(), StartBlock::kNoAudioSystem);
}

// The same over the real engine and discovery on the simulated audio system, whose daemon
// goes away and comes back: the array is not reported live meanwhile and plays again after.
TEST_F(StoreOutage, TheSimulatedDaemonGoesAndComesBack) {
  auto sim = std::make_shared<SimAudioSystem>();
  setSharedAudioSystem(sim);
  auto realDiscovery = std::make_shared<CoreAudioDiscovery>(sim);
  realDiscovery->installDeviceListListener();
  auto store = makeStore(false, RealAudioEngine::make(), realDiscovery);
  // Work from the audio system's threads arrives on the loop; its timers run as time passes.
  auto settle = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      sim->flushNotifications();
      loop.advance(0.05);
      loop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  store->toggleRole(SimAudioSystem::kSpeakerUID, 1, Role::L);
  store->toggleRole(SimAudioSystem::kUSBUID, 1, Role::R);
  store->startStop();
  ASSERT_TRUE(settle([&] { return store->arrayPlays(); }));

  sim->loseService();
  ASSERT_TRUE(settle([&] { return store->audioSystemGone.get(); }));
  EXPECT_FALSE(store->arrayPlays());
  auto state = store->remoteSnapshot(false);
  EXPECT_EQ(state["live"], false);
  EXPECT_EQ(state["startHelp"], std::string(StartBlock::kNoAudioSystem));
  EXPECT_EQ(store->statusLabel(), "Waiting \u00B7 the audio system is gone");

  sim->restoreService();
  EXPECT_TRUE(settle([&] { return store->arrayPlays(); }))
      << "the array does not play again once the audio system is back";
  EXPECT_FALSE(store->audioSystemGone.get());
  EXPECT_EQ(store->remoteSnapshot(false)["live"], true);
  store->stopEngine(false);
  store.reset();
  setSharedAudioSystem(nullptr);
}

}  // namespace
