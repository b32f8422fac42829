// The household monitor's state table over a fake store and a fake engine on the manual main
// loop: sleep, wake, audio-server restart, the resume poll and the recovery after an unclean end.
#include "appservices/HouseholdMonitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "model/LifecycleNote.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/Paths.hpp"

namespace {

using Numbers = std::map<std::string, double>;

// Plays the system, store and engine around the household monitor, so each test sets plain fields,
// sends a sleep, wake or restart, and moves the clock one poll at a time. The monitor reads the
// fake store at each poll and acts through it. The fakes count starts, stops, refreshes and
// releases and keep the notices, which are what the tests check. The recovery tests also write a
// lifecycle log, from which the monitor learns how the previous run ended.
struct FakeEngine : HouseholdEngine {
  std::optional<std::string> defaultOutput;
  std::optional<std::string> tap;
  std::optional<std::string> restoreTo;
  // One entry for each call with the identifiers passed in, so an empty vector means that no
  // restore was tried.
  std::vector<std::set<std::string>> restored;
  std::optional<std::string> systemDefaultOutputUID() override { return defaultOutput; }
  std::optional<std::string> findTapUID() override { return tap; }
  std::optional<std::string> restoreOrphanedOutput(const std::set<std::string>& owned) override {
    restored.push_back(owned);
    return restoreTo;
  }
};

// Holds the array's state as plain fields that a test may change between polls, standing for the
// user or the devices. Starts and stops take effect at once unless startGoesLive is false.
struct FakeStore : HouseholdStore {
  bool isLive = false, isStarting = false, startable = true, isBusy = false, tap = true;
  bool startGoesLive = true;  // false: a start leaves the store starting
  std::vector<SpeakerDevice> devices;
  int starts = 0, stops = 0, refreshes = 0, releases = 0;
  bool outputHeld = false;
  std::vector<std::pair<std::string, Numbers>> notices;
  FakeEngine* engine = nullptr;
  std::optional<std::string> discoveryTap;

  bool live() const override { return isLive; }
  bool starting() const override { return isStarting; }
  bool canStart() const override { return startable; }
  bool busy() const override { return isBusy; }
  // Leaves out lost speakers but counts those asleep. With the fixture's three devices this gives
  // 2, as the third has no role.
  int routedCount() const override {
    int n = 0;
    for (const auto& d : devices) n += d.isRouted() && d.status != DeviceStatus::lost ? 1 : 0;
    return n;
  }
  std::vector<SpeakerDevice> speakers() const override { return devices; }
  // One toggle, as in the interface: called while live it stops, otherwise it counts a start, even
  // if one is already under way. This stop does not hold the output; only stopForRestart() does.
  void startStop() override {
    if (isLive) {
      isLive = false;
      ++stops;
    } else {
      ++starts;
      (startGoesLive ? isLive : isStarting) = true;
      // A start that succeeds takes over the held output, so nothing is left to release. A start
      // that stays pending or fails keeps it held.
      if (startGoesLive) outputHeld = false;
    }
  }
  // A restart's stop: the output stays on the tap until a start or a release.
  void stopForRestart() override {
    // A second stop of an array already stopped neither counts nor marks the output as held.
    if (!isLive) return;
    isLive = false;
    ++stops;
    outputHeld = true;
  }
  void releaseOutput() override {
    // Counts only releases that had something to hand back, so the tests can tell a real release
    // from a harmless extra call.
    if (outputHeld) ++releases;
    outputHeld = false;
  }
  void refreshDevices() override { ++refreshes; }
  void notice(const std::string& text, const Numbers& numbers) override { notices.emplace_back(text, numbers); }
  // Keeps the last value told; nullopt means that no wait is shown.
  void restartWaiting(std::optional<RestartWait> wait) override { waiting = std::move(wait); }
  std::optional<RestartWait> waiting;
  bool tapPresent() override { return tap; }
  std::optional<std::string> startFailure;  // why each start fails, in the engine's words
  std::optional<std::string> lastStartFailure() const override { return startFailure; }
  std::optional<std::string> tapUID() override { return discoveryTap; }
  HouseholdEngine* realEngine() override { return engine; }

  void setStatus(const std::string& id, DeviceStatus status) {
    for (auto& d : devices) {
      if (d.id == id) d.status = status;
    }
  }
};

SpeakerDevice speaker(const std::string& id, const std::string& name, bool routed = true) {
  SpeakerDevice d;
  d.id = id;
  d.name = name;
  d.status = DeviceStatus::connected;
  ChannelState channel;
  // A speaker counts as routed through a role on a channel; without one it must not appear among
  // the members.
  if (routed) channel.roles = RoleSet{Role::L};
  d.chans = {channel};
  return d;
}

class HouseholdMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop has to be the main one before the monitor is made, since the monitor's timers and
    // posted work run on it.
    MainLoop::setMain(&loop);
    // The flag lives in the settings and outlasts a test, so one left set by an earlier test is
    // cleared here.
    Settings::standard().setBool(HouseholdMonitor::kWasLiveKey, false);
    store = std::make_shared<FakeStore>();
    store->devices = {speaker("a", "Alpha"), speaker("b", "Flip 7"), speaker("c", "Unrouted", false)};
    monitor = HouseholdMonitor::make(store);
  }
  void TearDown() override {
    // The monitor goes first and the drain then runs what it had posted, while the loop is still
    // the main one.
    monitor.reset();
    loop.drain();
    MainLoop::setMain(nullptr);
  }
  bool wasLive() { return Settings::standard().boolForKey(HouseholdMonitor::kWasLiveKey); }
  // One poll: the timer fires and its posted tick runs.
  void poll() {
    loop.advance(HouseholdMonitor::kPollSeconds);
    // The advance only makes the timer post its tick; without the drain the tick would run one
    // poll late.
    loop.drain();
  }
  void sleepWhileLive() {
    store->isLive = true;
    monitor->willSleep();
  }

  // Declared first so that it is destroyed last, after the monitor and the store.
  RunLoop loop{RunLoop::ClockKind::manual};
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<HouseholdMonitor> monitor;
};

TEST_F(HouseholdMonitorTest, SleepWhileLiveStopsAndTellsTheMembers) {
  sleepWhileLive();
  EXPECT_EQ(store->stops, 1);
  EXPECT_FALSE(store->isLive);
  EXPECT_TRUE(wasLive());
  ASSERT_EQ(store->notices.size(), 1u);
  EXPECT_EQ(store->notices[0].first, Household::kSleepPauseNotice);
  // Two members, since the third speaker has no role.
  EXPECT_EQ(store->notices[0].second, (Numbers{{"members", 2}}));
  EXPECT_TRUE(monitor->pending());
  EXPECT_FALSE(monitor->polling());
}

TEST_F(HouseholdMonitorTest, SleepWhileStoppedAndIdleDoesNothing) {
  monitor->willSleep();
  EXPECT_EQ(store->stops, 0);
  EXPECT_FALSE(monitor->pending());
  EXPECT_TRUE(store->notices.empty());
}

TEST_F(HouseholdMonitorTest, WakeWithAllMembersBackStartsOnTheFirstPoll) {
  sleepWhileLive();
  monitor->didWake();
  EXPECT_TRUE(monitor->polling());
  // Keeps the store in its starting state after the first poll, so the second poll can be seen to
  // wait.
  store->startGoesLive = false;
  poll();
  EXPECT_EQ(store->starts, 1);
  EXPECT_EQ(store->refreshes, 1);
  // Starting: the next poll waits; then the array is live.
  poll();
  // Still only the pause notice: success is told when the array is live, not when the start is
  // issued.
  EXPECT_EQ(store->notices.size(), 1u);
  store->isStarting = false;
  store->isLive = true;
  loop.advance(0.4);  // waited 2.4 s in all: rounds to 2 at the third poll's 3 s
  poll();
  ASSERT_EQ(store->notices.size(), 2u);
  EXPECT_EQ(store->notices[1].first, "Resumed after sleep.");
  EXPECT_EQ(store->notices[1].second, (Numbers{{"members", 2}, {"missing", 0}, {"waited_s", 3}}));
  EXPECT_FALSE(monitor->pending());
  EXPECT_FALSE(monitor->polling());
}

TEST_F(HouseholdMonitorTest, OneMemberNeverBackStartsAfterTwentySecondsAndNamesIt) {
  sleepWhileLive();
  // A speaker that is asleep is still routed but not back, so the resume waits for it up to the
  // limit.
  store->setStatus("b", DeviceStatus::asleep);
  monitor->didWake();
  for (int i = 0; i < 19; ++i) poll();
  EXPECT_EQ(store->starts, 0) << "waits for the missing member";
  poll();  // 20 s
  EXPECT_EQ(store->starts, 1);
  // The start came at 20 s, but the notice waits for a poll that finds the array live, so it says
  // 21 s waited.
  poll();
  ASSERT_EQ(store->notices.size(), 2u);
  EXPECT_EQ(store->notices[1].first,
            "Resumed after sleep. Not back yet: Flip 7 \u2014 it rejoins when it returns.");
  EXPECT_EQ(store->notices[1].second, (Numbers{{"members", 2}, {"missing", 1}, {"waited_s", 21}}));
}

TEST_F(HouseholdMonitorTest, RefreshesOnOddTicksOnlyUntilTheStartIsIssued) {
  sleepWhileLive();
  store->setStatus("b", DeviceStatus::lost);
  monitor->didWake();
  std::vector<int> refreshesAfter;
  for (int i = 0; i < 6; ++i) {
    poll();
    refreshesAfter.push_back(store->refreshes);
  }
  // Ticks 1, 3 and 5 refresh the devices and the even ones do not.
  EXPECT_EQ(refreshesAfter, (std::vector<int>{1, 1, 2, 2, 3, 3}));
  store->setStatus("b", DeviceStatus::ready);
  store->startGoesLive = false;
  poll();  // 7th: refreshes, then issues the start
  EXPECT_EQ(store->refreshes, 4);
  EXPECT_EQ(store->starts, 1);
  poll();
  poll();  // 9th: odd, but the start is issued
  EXPECT_EQ(store->refreshes, 4);
}

TEST_F(HouseholdMonitorTest, CannotStartWithoutTheTapGivesUpWithTheReason) {
  sleepWhileLive();
  store->startable = false;
  // With every member back, the missing tap is what decides the reason given in the notice.
  store->tap = false;
  monitor->didWake();
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_EQ(store->starts, 0);
  ASSERT_EQ(store->notices.size(), 2u);
  EXPECT_EQ(store->notices[1].first,
            "Could not resume after sleep: the system-audio tap is not available. Press Start when it is ready.");
  EXPECT_EQ(store->notices[1].second, (Numbers{{"members", 2}, {"missing", 0}}));
  // Giving up clears the stored flag too, so it no longer says that an array was playing.
  EXPECT_FALSE(wasLive());
  EXPECT_FALSE(monitor->pending());
}

TEST_F(HouseholdMonitorTest, SleepDuringAWaitStopsThePollAndTheNextWakeWaitsAnew) {
  sleepWhileLive();
  store->setStatus("b", DeviceStatus::asleep);
  store->startable = false;
  monitor->didWake();
  // Uses 15 of the 20 seconds. The 30 polls after the sleep would pass the limit if the old wait
  // were still running.
  for (int i = 0; i < 15; ++i) poll();
  monitor->willSleep();  // not live: re-arms the pending resume
  EXPECT_FALSE(monitor->polling());
  EXPECT_TRUE(monitor->pending());
  for (int i = 0; i < 30; ++i) poll();
  EXPECT_EQ(store->notices.size(), 1u) << "nothing while asleep";
  monitor->didWake();
  for (int i = 0; i < 19; ++i) poll();
  EXPECT_EQ(store->notices.size(), 1u) << "the 20 s run from the new wake";
  poll();
  ASSERT_EQ(store->notices.size(), 2u);
  EXPECT_EQ(store->notices[1].first.rfind("Could not resume after sleep: ", 0), 0u);
}

TEST_F(HouseholdMonitorTest, SecondWakeWhileWaitingChangesNothing) {
  sleepWhileLive();
  store->setStatus("b", DeviceStatus::asleep);
  monitor->didWake();
  for (int i = 0; i < 10; ++i) poll();
  // Comes 10 s into the wait. Had it begun a new wait, the next 10 polls would reach only half the
  // limit and no start would be issued.
  monitor->didWake();
  for (int i = 0; i < 10; ++i) poll();
  EXPECT_EQ(store->starts, 1) << "20 s from the first wake";
}

TEST_F(HouseholdMonitorTest, UserStartDuringAWaitEndsItSilently) {
  sleepWhileLive();
  store->setStatus("b", DeviceStatus::asleep);
  monitor->didWake();
  poll();
  // The monitor has issued no start yet, so on finding the array live it ends the wait without
  // claiming a resume.
  store->isLive = true;  // the user pressed Start
  poll();
  EXPECT_EQ(store->starts, 0);
  EXPECT_EQ(store->notices.size(), 1u);
  EXPECT_FALSE(monitor->pending());
}

// Each failed try is held back (the next may mend it); the give-up alone is told, in the last
// failure's own words where the engine gave some.
TEST_F(HouseholdMonitorTest, IssuedStartThatFailsIsTriedAgainThenGivesUp) {
  const std::string engineWords = "Could not start the audio engine: Could not set default output to tap: status -5";
  for (const std::optional<std::string>& failure : {std::optional<std::string>(), std::optional<std::string>(engineWords)}) {
    SCOPED_TRACE(failure.value_or("no reason given"));
    if (failure) {  // a fresh monitor and store
      // Runs the fixture's own steps by hand, since the first pass used up the monitor and its
      // notices. The failure text is set after this because SetUp() makes a new store.
      TearDown();
      SetUp();
    }
    store->startFailure = failure;
    sleepWhileLive();
    monitor->didWake();
    store->startGoesLive = false;
    std::vector<int> startsAfter;
    for (int i = 0; i < 6; ++i) {
      poll();
      startsAfter.push_back(store->starts);
      store->isStarting = false;  // each start fails
    }
    // A start goes out on ticks 1, 3 and 5, and the tick after each finds that it failed. The
    // third failure, found on tick 6, ends the tries well before 20 s.
    EXPECT_EQ(startsAfter, (std::vector<int>{1, 1, 2, 2, 3, 3}));
    ASSERT_EQ(store->notices.size(), 2u);
    // Finding the text at position 0 checks the beginning only, so the advice that follows the
    // reason is left open.
    EXPECT_EQ(store->notices[1].first.rfind("Could not resume after sleep: " + failure.value_or("the array is not ready") + ".", 0),
              0u)
        << store->notices[1].first;
    // The output was held from the stop at sleep, and no start took it over, so giving up must
    // hand it back once.
    EXPECT_EQ(store->releases, 1);
    EXPECT_FALSE(monitor->pending());
  }
}

TEST_F(HouseholdMonitorTest, IssuedStartThatFailsIsTriedAgain) {
  sleepWhileLive();
  monitor->didWake();
  store->startGoesLive = false;
  poll();
  store->isStarting = false;  // the store's start failed
  poll();
  EXPECT_TRUE(monitor->pending());
  store->startGoesLive = true;
  poll();
  EXPECT_EQ(store->starts, 2) << "the start is tried again";
  poll();
  ASSERT_EQ(store->notices.size(), 2u);
  EXPECT_EQ(store->notices[1].first, "Resumed after sleep.");
  // The second start went live and took over the held output, so there was nothing to hand back.
  EXPECT_EQ(store->releases, 0);
}

// Every stop the monitor makes keeps the system output on the tap for its start.
TEST_F(HouseholdMonitorTest, AnOutageRestartKeepsStereo) {
  // Both causes run on the same monitor, so the second pass also shows that the first left nothing
  // pending.
  for (const bool sleep : {false, true}) {
    SCOPED_TRACE(sleep ? "sleep" : "audio restart");
    store->isLive = true;
    if (sleep) {
      monitor->willSleep();
      monitor->didWake();
    } else {
      monitor->serviceRestarted();
    }
    EXPECT_TRUE(store->outputHeld) << "the output was handed back for the restart";
    // The first poll issues the start and the second finds the array live and ends the wait.
    poll();
    poll();
    EXPECT_TRUE(store->isLive);
    EXPECT_EQ(store->releases, 0);
    EXPECT_FALSE(monitor->pending());
  }
}

// No speaker back within the wait: the output stays on the tap while the resume waits and goes
// back to the user's device when it gives up, with a notice that says why.
TEST_F(HouseholdMonitorTest, NeverLeavesTheComputerSilent) {
  store->isLive = true;
  store->setStatus("a", DeviceStatus::lost);
  store->setStatus("b", DeviceStatus::lost);
  store->startable = false;
  // Unlike a sleep, a restart is not followed by a wake, so the wait of 20 s begins right here.
  monitor->serviceRestarted();
  // Said from the moment the array stops: it waits, for whom, and how long at most.
  EXPECT_EQ(store->waiting, (RestartWait{20, {"Alpha", "Flip 7"}}));
  store->setStatus("b", DeviceStatus::connected);
  for (int i = 0; i < 19; ++i) poll();
  // After 19 polls one of the 20 seconds is left, and only the speaker still away is named.
  EXPECT_EQ(store->waiting, (RestartWait{1, {"Alpha"}}));
  // Lost again just before the limit, so that no routed speaker is there when the monitor gives
  // up; that picks the reason checked below.
  store->setStatus("b", DeviceStatus::lost);
  EXPECT_TRUE(store->outputHeld);
  EXPECT_EQ(store->releases, 0);
  poll();
  EXPECT_EQ(store->waiting, std::nullopt) << "the wait is still shown after the monitor gave up";
  EXPECT_EQ(store->releases, 1) << "the system output stays on a stopped array";
  // The stop for a restart gives no notice of its own, so the only one is that of giving up.
  ASSERT_EQ(store->notices.size(), 1u);
  EXPECT_EQ(store->notices[0].first,
            "The computer\u2019s audio system restarted and the array could not start again: every routed speaker is "
            "still away. Press Start when it is ready.");
  EXPECT_FALSE(monitor->pending());
}

TEST_F(HouseholdMonitorTest, AudioRestartWhileLiveStopsRefreshesPollsAndTellsOnce) {
  store->isLive = true;
  monitor->serviceRestarted();
  EXPECT_EQ(store->stops, 1);
  EXPECT_EQ(store->refreshes, 1);
  EXPECT_TRUE(wasLive());
  EXPECT_TRUE(monitor->polling());
  EXPECT_TRUE(store->notices.empty());
  // Every member is present, so the wait names nobody.
  EXPECT_EQ(store->waiting, (RestartWait{20, {}}));
  poll();
  EXPECT_EQ(store->starts, 1);
  poll();
  EXPECT_EQ(store->waiting, std::nullopt) << "the wait is still shown once the array plays";
  ASSERT_EQ(store->notices.size(), 1u);
  EXPECT_EQ(store->notices[0].first, "The computer\u2019s audio system restarted \u2014 the array was restarted.");
  EXPECT_EQ(store->notices[0].second, (Numbers{{"members", 2}, {"missing", 0}, {"waited_s", 2}}));
}

TEST_F(HouseholdMonitorTest, AudioRestartWhileStoppedOnlyRefreshes) {
  monitor->serviceRestarted();
  EXPECT_EQ(store->refreshes, 1);
  EXPECT_EQ(store->stops + store->starts, 0);
  EXPECT_FALSE(monitor->pending());
  EXPECT_FALSE(monitor->polling());
}

TEST_F(HouseholdMonitorTest, SleepDuringARestartWaitTurnsTheCauseIntoSleep) {
  store->isLive = true;
  store->setStatus("b", DeviceStatus::lost);
  monitor->serviceRestarted();
  // The array is already stopped by the restart, so this sleep stops nothing and gives no pause
  // notice. It only changes the cause of the pending resume, and with it the wording at the end.
  monitor->willSleep();
  monitor->didWake();
  store->setStatus("b", DeviceStatus::connected);
  poll();
  poll();
  ASSERT_EQ(store->notices.size(), 1u);
  EXPECT_EQ(store->notices[0].first, "Resumed after sleep.");
}

TEST_F(HouseholdMonitorTest, StoreGoneStopsEverything) {
  sleepWhileLive();
  monitor->didWake();
  store.reset();
  poll();
  EXPECT_FALSE(monitor->polling());
  // These last calls have no checks of their own: each must simply return when the store is gone.
  monitor->willSleep();
  monitor->serviceRestarted();
  monitor->recoverOrphanIfNeeded();
}

TEST_F(HouseholdMonitorTest, ObserveWiresTheSourcesToTheMainLoop) {
  std::function<void()> sleepHandler, wakeHandler, restartHandler;
  HouseholdMonitor::Sources sources;
  sources.watchSleep = [&](std::function<void()> s, std::function<void()> w) {
    sleepHandler = std::move(s);
    wakeHandler = std::move(w);
    // Any non-null pointer will do as the handle of a watch. The other source returns null to show
    // that a failed watch is tolerated.
    return std::make_shared<int>(0);
  };
  sources.watchRestart = [&](std::function<void()> r) {
    restartHandler = std::move(r);
    return nullptr;  // cannot watch: nothing kept, nothing fails
  };
  monitor->observe(sources);
  store->isLive = true;
  sleepHandler();
  // Checked without draining: called on the main loop, the handler acts at once.
  EXPECT_EQ(store->stops, 1);
  wakeHandler();
  EXPECT_TRUE(monitor->polling());
  restartHandler();
  // No poll has run since the wake, so this one refresh comes from the restart handler.
  EXPECT_EQ(store->refreshes, 1);
}

// Sets the scene of a run that ended while playing: the stored flag is on and the system's default
// output is still the app's own array. Each test then writes the log that tells how that run
// ended.
class HouseholdMonitorRecovery : public HouseholdMonitorTest {
 protected:
  void SetUp() override {
    HouseholdMonitorTest::SetUp();
    store->engine = &engine;
    engine.tap = "QuillaryTap_UID";
    engine.defaultOutput = "com.quillary.array";
    // Must follow the base SetUp(), which clears this flag.
    Settings::standard().setBool(HouseholdMonitor::kWasLiveKey, true);
  }
  // Replaces the whole log at each call, so the facts given are the full history the monitor sees,
  // oldest first.
  void writeLog(const std::vector<std::string>& facts) {
    std::string text;
    for (const auto& f : facts) text += LifecycleNote::line(f, std::chrono::system_clock::now());
    ASSERT_TRUE(Paths::writeFileAtomically(LifecycleNote::fileURL(), text, 0600));
  }
  // The line of the current run. It marks where the previous run's lines end, so the launch before
  // it is the previous one.
  std::string ownLaunch() { return "launched pid " + std::to_string(::getpid()); }
  FakeEngine engine;
};

TEST_F(HouseholdMonitorRecovery, UncleanEndOnOwnOutputRestoresToANamedDevice) {
  writeLog({"launched pid 4242", "crash: SIGSEGV", ownLaunch()});
  engine.restoreTo = "MacBook Pro Speakers";
  store->discoveryTap = "SimTap";
  monitor->recoverOrphanIfNeeded();
  ASSERT_EQ(engine.restored.size(), 1u);
  // The set joins the tap known to discovery and the one found by the engine with fixed
  // identifiers of taps and arrays, so an output left on one of these counts as the app's own.
  EXPECT_EQ(engine.restored[0], (std::set<std::string>{"SimTap", "QuillaryTap_UID", "TarnwickTap_UID",
                                                       "QuillaryTap_2_UID", "TarnwickTap_2_UID",
                                                       "com.quillary.array", "com.speaker.arraytwk"}));
  EXPECT_FALSE(wasLive());
  ASSERT_EQ(store->notices.size(), 1u);
  EXPECT_EQ(store->notices[0].first, Household::recoveredNotice("MacBook Pro Speakers"));
  EXPECT_EQ(store->notices[0].second, (Numbers{{"previous_pid", 4242}, {"restored", 1}}));
}

TEST_F(HouseholdMonitorRecovery, RestoredToNoDeviceLeavesTheNameOut) {
  // No crash line is needed: a launch with no clean end before the next launch is enough to count
  // as an unclean end.
  writeLog({"launched pid 4242", ownLaunch()});
  monitor->recoverOrphanIfNeeded();
  ASSERT_EQ(store->notices.size(), 1u);
  EXPECT_EQ(store->notices[0].first,
            "Recovered from a crash: output restored. The array is stopped \u2014 press Start to play through it.");
  // restored is 0 because the engine named no device, though the notice still goes out.
  EXPECT_EQ(store->notices[0].second, (Numbers{{"previous_pid", 4242}, {"restored", 0}}));
}

// Takes away one condition at a time. First the log shows a clean end, as the line for signal 15
// counts as one; then the end is unclean but the output belongs to another device; last, both fit
// but there is no real engine.
TEST_F(HouseholdMonitorRecovery, NothingHappensAfterACleanRunOnAForeignOutputOrOverTheMockEngine) {
  writeLog({"launched pid 4242", "signal 15 (kill/logout)", ownLaunch()});
  monitor->recoverOrphanIfNeeded();
  EXPECT_TRUE(engine.restored.empty());

  writeLog({"launched pid 4242", ownLaunch()});
  engine.defaultOutput = "BuiltInSpeakerDevice";
  monitor->recoverOrphanIfNeeded();
  EXPECT_TRUE(engine.restored.empty());

  engine.defaultOutput = "com.quillary.array";
  store->engine = nullptr;  // the simulated engine
  monitor->recoverOrphanIfNeeded();
  EXPECT_TRUE(engine.restored.empty());
  EXPECT_TRUE(store->notices.empty());
  // None of the three early returns touches the stored flag; only an actual recovery clears it.
  EXPECT_TRUE(wasLive());
}

}  // namespace
