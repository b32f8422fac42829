// Devices that go and come back while the array plays, and an outage of the audio system: who
// carries a lost device's sound, the re-admission of a member that is back, and what the store
// says (state, status, notices) while the audio system is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "DeviceStoreFixture.hpp"
#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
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
  // A store over the real engine and discovery on the simulated audio system, its built-in
  // speaker routed L and its USB output R.
  std::shared_ptr<AppStore> overTheSimulatedSystem() {
    sim = std::make_shared<SimAudioSystem>();
    setSharedAudioSystem(sim);
    auto realDiscovery = std::make_shared<AudioSystemDiscovery>(sim);
    realDiscovery->installDeviceListListener();
    auto store = makeStore(false, RealAudioEngine::make(), realDiscovery);
    store->toggleRole(SimAudioSystem::kSpeakerUID, 1, Role::L);
    store->toggleRole(SimAudioSystem::kUSBUID, 1, Role::R);
    return store;
  }
  // Work from the audio system's threads arrives on the loop; its timers run as time passes.
  bool settle(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      sim->flushNotifications();
      loop.advance(0.05);
      loop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  std::shared_ptr<SimAudioSystem> sim;
};

// A drop notice says that the others carry the lost speaker's sound only when they do: each of
// its roles is on a speaker still playing, or folds onto a front one of them plays (centre, LFE,
// surrounds, tops); a front that no one else plays is not carried. With others that do not carry
// it, the notice claims neither that nor that it was the only speaker. Two speakers lost in one
// refresh cannot carry each other.
TEST_F(StoreOutage, ADropNoticeClaimsOnlyWhatThePlanCarries) {
  struct Case {
    const char* what;
    std::vector<RoleSet> lostRoles;
    std::vector<std::vector<RoleSet>> remaining;  // the roles of each speaker left
    bool claim;
  };
  const Case cases[] = {
      {"a lost right front, the other plays the left only", {RoleSet{Role::R}}, {{RoleSet{Role::L}}}, false},
      {"a lost stereo pair, the other plays both fronts", {RoleSet{Role::L}, RoleSet{Role::R}},
       {{RoleSet{Role::L}, RoleSet{Role::R}}}, true},
      {"a lost centre folds onto the fronts", {RoleSet{Role::C}}, {{RoleSet{Role::L}}, {RoleSet{Role::R}}}, true},
      {"a lost centre with no front left", {RoleSet{Role::C}}, {{RoleSet{Role::SUB}}}, false},
      {"a lost left front beside a centre", {RoleSet{Role::L}}, {{RoleSet{Role::C}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RealOutputDevice> scan{output("lost", "Lost")};
    std::vector<SpeakerDevice> list{makeSpeaker("lost", c.lostRoles, DeviceKind::mini, DeviceStatus::connected)};
    for (std::size_t i = 0; i < c.remaining.size(); ++i) {
      const std::string id = "keep" + std::to_string(i);
      scan.push_back(output(id, id));
      list.push_back(makeSpeaker(id, c.remaining[i], DeviceKind::mini, DeviceStatus::connected));
    }
    for (auto& d : list) {
      d.name = d.id == "lost" ? "Lost" : d.id;
    }
    auto store = liveStore(list);
    discovery->devices = scan;
    store->refreshDevices();
    const std::size_t before = eventsOfKind("leave").size();
    discovery->devices.erase(discovery->devices.begin());
    store->refreshDevices();
    auto leave = eventsOfKind("leave");
    ASSERT_EQ(leave.size(), before + 1);
    const std::string expected = c.claim ? Lifecycle::dropNotice("Lost", true, true, std::nullopt)
                                         : Lifecycle::dropNotice("Lost", false, false, std::nullopt);
    EXPECT_EQ(leave.back().text, expected);
    store->stopEngine(false);
  }
}

TEST_F(StoreOutage, OthersCountOnlyDevicesStillPresent) {
  auto store = liveOverThree();
  const std::vector<RealOutputDevice> all = discovery->devices;
  // Alpha (L) and Bravo (R) go together: Charlie plays the centre only, so neither is carried;
  // all three go: the last ones were the only speakers.
  discovery->devices = {all[2]};
  store->refreshDevices();
  auto leave = eventsOfKind("leave");
  ASSERT_EQ(leave.size(), 2u);
  EXPECT_EQ(leave[0].text, Lifecycle::dropNotice("Alpha", false, false, std::nullopt));
  EXPECT_EQ(leave[1].text, Lifecycle::dropNotice("Bravo", false, false, std::nullopt));
  discovery->devices = all;
  store->refreshDevices();
  discovery->devices = {};
  store->refreshDevices();
  leave = eventsOfKind("leave");
  ASSERT_EQ(leave.size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_NE(leave[i].text.find("it was the only speaker"), std::string::npos) << leave[i].text;
  }
  // With every speaker gone the array is not shown as playing.
  EXPECT_TRUE(store->live.get());
  EXPECT_FALSE(store->arrayPlays());
  EXPECT_EQ(store->remoteSnapshot(false)["live"], false);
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

// The array's own restart after the audio system came back, while two speakers are not back yet:
// the pill and the Start help (the window's and the phone's) say it starts again by itself and
// for whom it waits, not "Idle" and not to route; the header counts only the speaker that is
// there. Once the restart gave up, the pill and the phone's line under Start keep saying where
// the sound went, until the next start.
TEST_F(StoreOutage, WhileTheArrayRestartsByItselfEveryFaceSaysSo) {
  auto store = liveOverThree();
  store->stopEngine(true);
  discovery->devices = {output("a", "Alpha")};
  store->refreshDevices();
  store->restartWait.set(RestartWait{14, {"Bravo", "Charlie"}});
  EXPECT_EQ(store->statusLabel(), "Restarting \u00B7 waiting for Bravo and Charlie \u00B7 14 s");
  const std::string help = "The array starts again by itself once Bravo and Charlie are back (14 s left)";
  EXPECT_EQ(store->startBlockedReason(), help);
  EXPECT_EQ(store->remoteSnapshot(false)["startHelp"], help);
  EXPECT_EQ(store->nearbyCount(), 1);
  store->restartWait.set(RestartWait{3, {}});
  EXPECT_EQ(store->statusLabel(), "Restarting \u00B7 3 s");

  store->restartWait.set(std::nullopt);
  store->soundReturnedTo.set("Built-in Speakers");
  EXPECT_EQ(store->statusLabel(), "Idle \u00B7 the sound is back on Built-in Speakers");
  EXPECT_EQ(store->remoteSnapshot(false)["startFailure"],
            "The array did not start again after the audio system restarted; the sound plays on Built-in Speakers.");
  discovery->devices = {output("a", "Alpha"), output("b", "Bravo"), output("c", "Charlie")};
  store->refreshDevices();
  store->startStop();
  loop.drain();
  EXPECT_TRUE(store->live.get());
  EXPECT_EQ(store->soundReturnedTo.get(), std::nullopt);
  EXPECT_EQ(store->nearbyCount(), 3);
}

// The same over the real engine and discovery on the simulated audio system, whose daemon
// goes away and comes back: the array is not reported live meanwhile and plays again after.
TEST_F(StoreOutage, TheSimulatedDaemonGoesAndComesBack) {
  auto store = overTheSimulatedSystem();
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

// A start that fails while the array restarts by itself keeps the system output on the tap, so
// that the players do not play unprocessed on the user's device until the next try; the give-up
// hands it back. A failed start the user asked for hands it back at once.
TEST_F(StoreOutage, AFailedStartWhileTheArrayRestartsByItselfKeepsTheTap) {
  auto store = overTheSimulatedSystem();
  const auto output = [] { return RealAudioEngine::systemDefaultOutputUID(); };
  const std::optional<std::string> tap(SimAudioSystem::kTapUID), user(SimAudioSystem::kSpeakerUID);
  for (const bool byItself : {true, false}) {
    SCOPED_TRACE(byItself ? "the array restarts by itself" : "a start the user asked for");
    store->startStop();
    ASSERT_TRUE(settle([&] { return store->arrayPlays(); }));
    store->stopEngine(true);
    if (byItself) store->restartWait.set(RestartWait{20, {}});
    sim->setIOFailures(AudioError::ok, -6);
    store->startStop();
    ASSERT_TRUE(settle([&] { return !store->starting.get(); }));
    sim->setIOFailures(AudioError::ok, AudioError::ok);
    ASSERT_TRUE(store->lastFailure.get());
    EXPECT_EQ(output(), byItself ? tap : user) << "after the failed start";
    store->restartWait.set(std::nullopt);
    store->releaseHeldOutput();
    EXPECT_EQ(output(), user) << "after the give-up";
  }
  store.reset();
  setSharedAudioSystem(nullptr);
}

// While the audio system is gone the seat clock stands still: a speaker lost in a 120 s outage
// keeps its place until the system has been back for the whole seat, and then is released.
// The outage's notice covers the speakers it takes: none gets a drop notice of its own.
TEST_F(StoreOutage, TheSeatClockRunsOnlyWhileTheAudioSystemIsThere) {
  auto store = liveOverThree();
  discovery->audioRunning = false;
  discovery->tapIsPresent = false;
  discovery->devices.clear();
  store->refreshDevices();
  EXPECT_TRUE(eventsOfKind("leave").empty()) << "per-speaker drop notices during an outage";
  loop.advance(120);
  store->refreshDevices();
  EXPECT_EQ(store->speakers->size(), 3u) << "a place was released while the audio system was gone";
  EXPECT_TRUE(eventsOfKind("release").empty());

  // Back, with Charlie only: the others keep their places for 90 s from the return.
  discovery->audioRunning = true;
  discovery->tapIsPresent = true;
  discovery->devices = {output("c", "Charlie")};
  store->refreshDevices();
  EXPECT_EQ(store->speakers->size(), 3u) << "released at the first refresh after the return";
  loop.advance(60);
  store->refreshDevices();
  EXPECT_EQ(store->speakers->size(), 3u);
  loop.advance(31);
  store->refreshDevices();
  EXPECT_EQ(store->speakers->size(), 1u);
  EXPECT_EQ(eventsOfKind("release").size(), 2u);
}

// Without the household monitor (headless runs) the store itself starts an interrupted array
// again once its speakers are back, in and out of video mode, with one notice; with the monitor
// wired it leaves that to the monitor.
TEST_F(StoreOutage, AnInterruptedArrayIsStartedAgainByOneOwner) {
  for (bool household : {false, true}) {
    for (bool video : {false, true}) {
      SCOPED_TRACE(std::string(household ? "monitor wired" : "no monitor") + (video ? ", video mode" : ""));
      // Each round starts from fresh settings: the last round's store saved its routing.
      settings = Settings::inMemory();
      settings->setBool("sync.autoarm", false);
      Settings::setStandard(settings);
      auto store = liveOverThree();
      store->householdRestartsArray = household;
      if (video) store->videoMode.set(true);
      loop.drain();
      const int startsBefore = starts();
      const std::size_t before = events().size();
      discovery->audioRunning = false;
      discovery->tapIsPresent = false;
      const auto all = discovery->devices;
      discovery->devices.clear();
      store->refreshDevices();
      loop.advance(5);
      loop.drain();
      discovery->audioRunning = true;
      discovery->tapIsPresent = true;
      discovery->devices = all;
      store->refreshDevices();
      loop.advance(1);
      loop.drain();
      std::vector<LifeEvent> tail = events();
      tail.erase(tail.begin(), tail.begin() + long(before));
      std::vector<std::string> told;
      for (const auto& e : tail) told.push_back(e.kind + ": " + e.text);
      if (household) {
        EXPECT_EQ(starts(), startsBefore) << "the store restarted what the monitor restarts";
        EXPECT_EQ(told.size(), 1u) << ::testing::PrintToString(told);  // the outage's notice
      } else {
        EXPECT_EQ(starts(), startsBefore + 1);
        EXPECT_TRUE(store->arrayPlays());
        EXPECT_EQ(told.size(), 2u) << ::testing::PrintToString(told);  // gone, and back
      }
      store->videoMode.set(false);
      store->stopEngine(false);
      loop.drain();
    }
  }
}

// The phone's Start/Stop during an interrupted array: Start cannot start while the system is
// gone and does not stop the array; once the system is back it starts the array afresh.
TEST_F(StoreOutage, StartStopDuringAnOutageNeverStopsTheArray) {
  auto store = liveOverThree();
  store->householdRestartsArray = true;  // nobody restarts it by itself here
  discovery->audioRunning = false;
  discovery->tapIsPresent = false;
  const auto all = discovery->devices;
  discovery->devices.clear();
  store->refreshDevices();
  ASSERT_EQ(store->remoteSnapshot(false)["live"], false);
  EXPECT_FALSE(store->canStart());
  EXPECT_FALSE(store->remoteCommand("startstop", nlohmann::json::object()));
  EXPECT_TRUE(store->live.get()) << "startstop stopped an array shown as not playing";

  discovery->audioRunning = true;
  discovery->tapIsPresent = true;
  discovery->devices = all;
  store->refreshDevices();
  ASSERT_EQ(store->remoteSnapshot(false)["live"], false);
  const int startsBefore = starts();
  EXPECT_TRUE(store->remoteCommand("startstop", nlohmann::json::object()));
  loop.drain();
  EXPECT_EQ(starts(), startsBefore + 1);
  EXPECT_TRUE(store->arrayPlays());
}

}  // namespace
