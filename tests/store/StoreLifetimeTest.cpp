/*
 * Checks a store from construction to its end: how it reads saved settings, what it starts for
 * sample, simulated and real setups, how its timed work is gated, and what it writes when it
 * closes. Most tests prepare settings, engine or host overrides first and call makeStore
 * afterwards, because the effects under test begin during construction. Time moves only where a
 * test advances the fixture's loop or passes a date to the tick. Signal handling and the smoke
 * node are tested in a child process, whose exit status and written text are read back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>

#include "StoreFixture.hpp"
#include "model/EventLog.hpp"
#include "model/LifecycleNote.hpp"
#include "model/MockAudioEngine.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

namespace {

using StoreLifetime = StoreFixture;

// Drops a single trailing newline and returns what follows the last one left: "a\nb\n" gives "b".
// Text with no newline comes back whole, and empty text stays empty.
std::string lastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  auto at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

// Runs the store probe in a folder of its own; returns its pid.
pid_t startProbe(const TempDir& dir, const std::string& mode) {
  return ChildProcess::start({QUILLARY_STORE_PROBE_EXE, dir.path().string(), mode}, dir / "out.txt");
}

using ChildProcess::readText;
using ChildProcess::waitExit;

}  // namespace

TEST_F(StoreLifetime, ReadingsFollowTheTypedAndPlainRules) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> store;
    std::function<void(const AppStore&)> check;
  };
  // Related keys fall back on one another. With tv.mode unset, tv.dashboard false gives "off" and
  // no key at all gives "poster"; a set tv.mode wins over the dashboard key. An unset sync.autoarm
  // follows syncTracking, but reads it more loosely: the text "no" is ignored by the typed
  // syncTracking, which stays true, yet turns auto-arm off.
  std::vector<Case> cases = {
      {"tv.mode unset, tv.dashboard false", [](Settings& s) { s.setBool("tv.dashboard", false); },
       [](const AppStore& a) { EXPECT_EQ(a.tvMode.get(), "off"); EXPECT_FALSE(a.tvDashboard.get()); }},
      {"tv keys unset", [](Settings&) {},
       [](const AppStore& a) {
         EXPECT_EQ(a.tvMode.get(), "poster");
         EXPECT_TRUE(a.syncTracking.get());
         EXPECT_TRUE(a.syncAutoArm.get());
         EXPECT_EQ(a.separation.get(), 1.0);
         EXPECT_EQ(a.tuneTarget.get(), "neutral");
         EXPECT_EQ(a.tapLayoutChoice.get(), std::nullopt);
         EXPECT_EQ(a.mode.get(), ConsoleMode::listen);
       }},
      {"tv.mode set", [](Settings& s) { s.setString("tv.mode", "mirror"); s.setBool("tv.dashboard", false); },
       [](const AppStore& a) { EXPECT_EQ(a.tvMode.get(), "mirror"); }},
      {"syncTracking false, sync.autoarm unset", [](Settings& s) { s.setBool("syncTracking", false); },
       [](const AppStore& a) { EXPECT_FALSE(a.syncTracking.get()); EXPECT_FALSE(a.syncAutoArm.get()); }},
      {"syncTracking as text", [](Settings& s) { s.setString("syncTracking", "no"); },
       [](const AppStore& a) { EXPECT_TRUE(a.syncTracking.get()); EXPECT_FALSE(a.syncAutoArm.get()); }},
      {"separation as text, tap.layout 5.1", [](Settings& s) { s.setString("separation", "0.4"); s.setString("tap.layout", "5.1"); },
       [](const AppStore& a) { EXPECT_EQ(a.separation.get(), 1.0); EXPECT_EQ(a.tapLayoutChoice.get(), std::nullopt); }},
      {"plain readings", [](Settings& s) {
         // Plain readings convert between types: the text "12.5" becomes a number, "YES" becomes
         // true and the integer 3 becomes "3". separation is stricter, so it is stored as a real
         // double here; the text "0.4" in the case above leaves it at 1.0.
         s.setString("tap.layout", "7.1.4");
         s.setString("lipsync.trim.ms", "12.5");
         s.setString("extraction.b31OutsideLoop", "YES");
         s.setInteger("ab.gen", 7);
         s.setInteger("tune.target", 3);
         s.setDouble("separation", 0.25);
         s.set("excludedDevices", nlohmann::json::array({"x", "y"}));
         s.set("excludedNames", nlohmann::json{{"x", "Kitchen"}});
       },
       [](const AppStore& a) {
         EXPECT_EQ(a.tapLayoutChoice.get(), TapLayout::atmos714);
         EXPECT_EQ(a.lipsyncTrimMs.get(), 12.5);
         EXPECT_TRUE(a.b31OutsideLoop.get());
         EXPECT_EQ(a.abGen.get(), 7);
         EXPECT_EQ(a.tuneTarget.get(), "3");
         EXPECT_EQ(a.separation.get(), 0.25);
         EXPECT_EQ(a.excludedDevices.get(), (AppStore::IdSet{"x", "y"}));
         EXPECT_EQ(a.excludedNames.get(), (AppStore::NameMap{{"x", "Kitchen"}}));
       }},
      {"excludedNames with a number", [](Settings& s) {
         // One element of the wrong type discards the whole collection, so the valid "x" entries
         // are lost too.
         s.set("excludedNames", nlohmann::json{{"x", "Kitchen"}, {"y", 3}});
         s.set("excludedDevices", nlohmann::json::array({"x", 1}));
       },
       [](const AppStore& a) { EXPECT_TRUE(a.excludedNames->empty()); EXPECT_TRUE(a.excludedDevices->empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets empty settings, so keys from an earlier case can't leak in. They are
    // installed as the standard settings and filled before the store is built.
    settings = Settings::inMemory();
    Settings::setStandard(settings);
    c.store(*settings);
    auto store = makeStore(true);
    c.check(*store);
  }
}

TEST_F(StoreLifetime, SampleDataShowsTheSampleSpeakersWithoutScanOrHook) {
  settings->setBool("extraction.b31OutsideLoop", true);
  auto store = makeStore(true);
  EXPECT_EQ(store->speakers.get(), sampleSpeakers());
  EXPECT_EQ(store->selected.get(), AppStore::IdSet{"jbl"});
  EXPECT_EQ(discovery->scanCount(), 0);
  EXPECT_FALSE(discovery->onDevicesChanged());
  // With no hook installed, a device change must leave the sample speakers as they are.
  discovery->fireDevicesChanged();
  EXPECT_EQ(store->speakers.get(), sampleSpeakers());
  // The saved engine switches reach the engine before anything else.
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"b31OutsideLoop", "layoutRenderOn"}));
  EXPECT_TRUE(engine->b31OutsideLoop());

  auto scanned = makeStore(false);
  EXPECT_TRUE(discovery->onDevicesChanged());  // the device hook is installed without sample data
  EXPECT_TRUE(scanned->selected->empty());      // no speakers: nothing selected
}

TEST_F(StoreLifetime, SimulatedPairingHasNoRemoteNoPulseAndNoNodeTimer) {
  // A host is configured so that the missing probe below shows that nodes weren't kicked, not
  // merely that there were none to kick.
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "den.local", "Den")});
  auto store = makeStore(false, std::make_shared<MockAudioEngine>(), std::make_shared<NullDiscovery>());
  // Twenty seconds would cover two rounds of the eight-second node timer if it were running.
  loop.advance(20);
  EXPECT_TRUE(factoryPorts.empty());
  EXPECT_FALSE(store->remote);
  EXPECT_FALSE(NetNodeProbe::existing("net:den"));  // never kicked
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*store), AppStore::kDistantPast);
}

TEST_F(StoreLifetime, RealEnginePairingStartsTheRemoteAndPulsesEverySecond) {
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "den.local", "Den")});
  // Must be set before makeStore, since the remote is already created and started when it returns.
  engine->script.simulated = false;
  auto store = makeStore(false);
  ASSERT_EQ(factoryPorts, std::vector<uint16_t>{0});
  // Stops the test here on a wrong count, because servers[0] is used below.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(store->remote, servers[0]);
  EXPECT_EQ(servers[0]->calls, std::vector<std::string>{"start"});
  loop.advance(3.0);
  EXPECT_EQ(servers[0]->calls, (std::vector<std::string>{"start", "broadcast", "broadcast", "broadcast"}));
  EXPECT_TRUE(NetNodeProbe::existing("net:den"));  // kicked by the first device refresh
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*store), AppStore::kDistantPast);
  // 3 + 5 seconds reaches the first firing; at 3 seconds the tick was still unset.
  loop.advance(5.0);  // the eight-second timer: nodes kicked, lifecycle tick run
  EXPECT_TRUE(NetNodeProbe::existing("net:den"));
  // On the steady clock, not the wall clock.
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*store), AppStoreTestAccess::steadyTime(*store));
  // Both clocks yield the same kind of value, so a mix-up would compile; only this comparison
  // shows it.
  EXPECT_NE(AppStoreTestAccess::lastLifecycleTick(*store), loop.wallNow());
  // The polls finish first, then the loop is drained, so that anything they queued runs while the
  // store still exists.
  NetNodeProbe::existing("net:den")->waitForPolls();
  loop.drain();
}

TEST_F(StoreLifetime, LifecycleTickPassesAtMostOnceInNineTenthsOfASecond) {
  using namespace std::chrono;
  auto store = makeStore(true);
  AppStore::Time t0 = loop.wallNow();
  AppStoreTestAccess::lifecycleTick(*store, t0);
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*store), t0);
  // A refused tick leaves the stored time alone, so the next one is still measured from t0.
  AppStoreTestAccess::lifecycleTick(*store, t0 + milliseconds(500));
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*store), t0);
  // The limit is inclusive: exactly 900 ms passes. Counted from the refused try at 500 ms, it
  // would be only 400 ms and fail.
  AppStoreTestAccess::lifecycleTick(*store, t0 + milliseconds(900));
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*store), t0 + milliseconds(900));
  // A date before the last tick is a wall clock set back: the tick passes rather than waiting
  // for the clock to catch up, and the gate then counts from the new date.
  AppStoreTestAccess::lifecycleTick(*store, t0 - seconds(10));
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*store), t0 - seconds(10));
  // Refused because the gate now counts from t0 - 10 s. Had it kept t0 + 900 ms, this date would
  // again look like a clock set back and pass.
  AppStoreTestAccess::lifecycleTick(*store, t0 - seconds(10) + milliseconds(500));
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*store), t0 - seconds(10));

  // With NullDiscovery the tick records nothing, even for calls five seconds apart.
  auto nullStore = makeStore(true, engine, std::make_shared<NullDiscovery>());
  AppStoreTestAccess::lifecycleTick(*nullStore, t0);
  AppStoreTestAccess::lifecycleTick(*nullStore, t0 + seconds(5));
  EXPECT_EQ(AppStoreTestAccess::lastLifecycleTick(*nullStore), AppStore::kDistantPast);
}

TEST_F(StoreLifetime, EngineNoticesBecomeNoticesWhileTheStoreExists) {
  TempDir dir;
  auto log = std::make_shared<EventLog>(dir.path(), EventLog::kStandardCapBytes);
  EventLog::setShared(log);
  auto store = makeStore(true);
  // The line break must become a space, keeping the notice on one line in all four places checked
  // below.
  engine->notice("a\nb");
  EXPECT_EQ(store->lastNotice.get(), "a b");
  EXPECT_EQ(store->toast.get(), "a b");
  ASSERT_EQ(store->activityLog->size(), 1u);
  EXPECT_EQ(store->activityLog->front().text, "a b");
  auto events = log->tail(5);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "engine");
  EXPECT_EQ(events.back().text, "a b");
  // The shared log is detached before the flush, while the local pointer keeps it alive and its
  // folder still exists.
  EventLog::setShared(nullptr);
  log->flush();

  // The engine outlives the store, so a late notice must not reach the destroyed object. Finishing
  // without a crash is the check.
  store.reset();
  engine->notice("after the store");  // dropped
}

TEST_F(StoreLifetime, ConstructionWritesTheLaunchLineAndQuitWritesTheCleanEnd) {
  auto store = makeStore(true);
  std::string launched = lastLine(readText(LifecycleNote::fileURL()));
  // The pattern fixes the date layout, a +0000 offset and this process's own pid.
  std::regex form("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000 launched pid " + std::to_string(::getpid()) + "$");
  EXPECT_TRUE(std::regex_match(launched, form)) << launched;
  EXPECT_EQ(store->signalSources, (std::vector<int>{SIGTERM, SIGINT}));

  // Forgets the calls made during construction, so that "stop" must be the only one caused by
  // quitting.
  engine->clearCalls();
  loop.notifyWillTerminate();  // the application's normal quit
  EXPECT_TRUE(lastLine(readText(LifecycleNote::fileURL()))
                  .ends_with(" clean terminate (Ctrl+Q / window closed / system quit)"));
  EXPECT_EQ(engine->callNames(), std::vector<std::string>{"stop"});
}

// The signal ends the whole process, so a child takes it instead of the test runner. Each signal
// has its own folder, which keeps the logs apart.
TEST_F(StoreLifetime, TerminationSignalsWriteTheirLineStopTheEngineAndExitZero) {
  for (auto [signal, named] : {std::pair{SIGINT, " (interrupt, Ctrl-C)"}, std::pair{SIGTERM, " (kill/logout)"}}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    pid_t pid = startProbe(dir, "signals");
    ASSERT_GT(pid, 0);
    // Signalling before the probe reports "ready" could hit the default action, which would kill
    // it instead of letting it exit with 0.
    ASSERT_TRUE(ChildProcess::waitForText(dir / "out.txt", "ready")) << readText(dir / "out.txt");
    ASSERT_EQ(::kill(pid, signal), 0);
    int status = waitExit(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = readText(dir.path() / "data" / "Quillary" / "lifecycle.log");
    // The newline in the search text ends the pid, so 123 can't match a line for 1234.
    EXPECT_NE(log.find(" launched pid " + std::to_string(pid) + "\n"), std::string::npos) << log;
    // For SIGINT, number 2, the line must end in " signal 2 (interrupt, Ctrl-C)".
    EXPECT_TRUE(lastLine(log).ends_with(" signal " + std::to_string(signal) + named)) << log;
    // Fresh settings: the first refresh finds no Bluetooth-class member and disarms sync
    // tracking, which applies the engine state once more.
    EXPECT_NE(readText(dir / "out.txt").find(
                  "engine calls: b31OutsideLoop layoutRenderOn applyLive apply applyLive apply stop\n"),
              std::string::npos)
        << readText(dir / "out.txt");
  }
}

TEST_F(StoreLifetime, FaceSmokeSetsTheOneSmokeNodeOnceAndASecondStoreLeavesIt) {
  TempDir dir;
  pid_t pid = startProbe(dir, "smoke");
  ASSERT_GT(pid, 0);
  int status = waitExit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string entry = "entry net:smoke 127.0.0.1 smoke 41199 zone=0 lag=400 full=0 jitter=none\n";
  // The whole output must match: the same count of one and the same entry are printed twice, so a
  // second store neither adds a node nor alters the first.
  EXPECT_EQ(readText(dir / "out.txt"), "override 1\n" + entry + "override 1\n" + entry);
}
