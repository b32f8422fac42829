// The start-up order with recording stand-ins for each step, an end in the crash-test hook or
// the single-instance hand-over, the household monitor made once, the launch and migration
// events, and the ports read from the environment.
#include "app/QuillaryApp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "app/StartupPorts.hpp"
#include "appservices/HouseholdMonitor.hpp"
#include "model/EventLog.hpp"
#include "platform/Paths.hpp"
#include "store/StoreFixture.hpp"
#include "support/TempDir.hpp"

namespace {

// Drives the app through replaceable steps that add a label to a shared vector instead of doing
// the work, so a run leaves its order behind as data. A step picked as the end throws this type,
// which unwinds out of run() and so keeps the later steps from running. The event tests further
// down call the real static functions instead, against an event log in a temporary folder that has
// to be closed before it is read.
struct Ended {};  // stands for a step that ends the process

// The returned steps keep a reference to order, so the vector must outlive the app that runs them.
// endAt works only for labels made by the step helper; the steps with lambdas of their own (2.4,
// 2.5, 2.6, 3, 4, 5.4, 5.7) record but cannot end the run.
QuillaryApp::Steps recording(std::vector<std::string>& order, const std::string& endAt = "") {
  auto step = [&order, endAt](std::string name) {
    return [&order, endAt, name] {
      // Recorded before the throw, so the step that ends the run is itself the last entry.
      order.push_back(name);
      if (name == endAt) throw Ended{};
    };
  };
  QuillaryApp::Steps s;
  s.migrate = step("2.1");
  s.crashTestHook = step("2.2");
  s.yieldToRunningInstance = step("2.3");
  s.makeEngine = [&order] {
    order.push_back("2.4");
    return std::shared_ptr<AudioEngine>();
  };
  s.makeDiscovery = [&order] {
    order.push_back("2.5");
    return std::shared_ptr<DeviceDiscovery>();
  };
  s.makeStore = [&order](auto, auto, const QuillaryApp::Environment& env) {
    // at() throws when the key is absent, so the label "2.6 env" can only appear if the
    // environment made in step 3 reached this step. The dispatch step proves the same with "4
    // env".
    order.push_back("2.6 " + env.at("SEEN"));
    return std::shared_ptr<AppStore>();
  };
  s.environment = [&order] {
    order.push_back("3");
    return QuillaryApp::Environment{{"SEEN", "env"}};
  };
  s.dispatch = [&order](const LaunchDispatcher::Context& c) { order.push_back("4 " + c.env.at("SEEN")); };
  s.openEventLog = step("5.1");
  s.appendLaunchEvent = step("5.2");
  s.appendMigrationEvent = step("5.3");
  s.startHousehold = [&order](const std::shared_ptr<AppStore>&) { order.push_back("5.4"); };
  s.launchUpdateCheck = step("5.5");
  s.installCrashReports = step("5.6");
  s.startCrashNotice = [&order](const std::shared_ptr<AppStore>&) { order.push_back("5.7"); };
  return s;
}

// The whole vector is compared, so a step left out or run twice fails the test just as a swapped
// pair does.
TEST(StartupOrder, StepsRunInTheirFixedOrder) {
  std::vector<std::string> order;
  QuillaryApp app(recording(order));
  app.run();
  // The environment is read once, before the store (whose ports come from it) and the dispatch.
  EXPECT_EQ(order, (std::vector<std::string>{"2.1", "2.2", "2.3", "2.4", "2.5", "3", "2.6 env", "4 env", "5.1", "5.2",
                                             "5.3", "5.4", "5.5", "5.6", "5.7"}));
}

TEST(StartupOrder, AnEndInTheCrashHookOrTheHandOverBuildsNothingAfter) {
  for (const std::string end : {"2.2", "2.3"}) {
    std::vector<std::string> order;
    QuillaryApp app(recording(order, end));
    // run() has to let the exception through; catching it inside would fail here.
    EXPECT_THROW(app.run(), Ended);
    EXPECT_EQ(order.back(), end);
    // The check on the last entry alone would miss an engine built earlier in the run, so the
    // whole record is searched.
    EXPECT_EQ(std::find(order.begin(), order.end(), "2.4"), order.end()) << end;
  }
}

TEST(StartupOrder, PortsFromTheEnvironment) {
  EXPECT_EQ(StartupPorts::remotePort({}), 41110);
  EXPECT_EQ(StartupPorts::returnPort({}), 41103);
  // Zero is a valid setting and must not be taken for "not set", which would give 41110 here and
  // 41103 below.
  EXPECT_EQ(StartupPorts::remotePort({{"QUILLARY_REMOTE_PORT", "0"}}), 0);
  EXPECT_EQ(StartupPorts::returnPort({{"QUILLARY_RETURN_PORT", "0"}}), 0);
  // Values outside 16 bits must fall back, not wrap: 70000 would wrap to 4464 and -1 to 65535, yet
  // both give 41999.
  const std::vector<std::pair<std::optional<std::string>, uint16_t>> face = {
      {std::nullopt, 41999}, {"", 41999}, {"x", 41999}, {"70000", 41999}, {"-1", 41999}, {"5", 5}};
  for (const auto& [value, port] : face) {
    StartupPorts::Environment env;
    // Leaves the key out for nullopt, so a missing variable is tested apart from one with an
    // unusable value.
    if (value) env["TWK_REMOTE_PORT"] = *value;
    EXPECT_EQ(StartupPorts::faceSmokePort(env), port) << value.value_or("(absent)");
  }
}

class StartupOrderEvents : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    EventLog::setShared(std::make_shared<EventLog>(dir.path(), EventLog::kStandardCapBytes));
  }
  // Lets go of the log while the temporary folder still exists; the folder is a member and is
  // removed only when the fixture is destroyed, after this.
  void TearDown() override {
    EventLog::setShared(nullptr);
    StoreFixture::TearDown();
  }
  // Closes the shared log through readLog(), so call it once, after the last append. Lines that do
  // not parse are dropped, so the sizes checked by the tests count parsed events only.
  std::vector<LifeEvent> events() {
    std::vector<LifeEvent> out;
    for (const auto& line : Household::logLines(readLog(), false)) {
      if (auto e = EventLog::parse(line)) out.push_back(*e);
    }
    return out;
  }
  std::string readLog() {
    EventLog::setShared(nullptr);  // flushes its queue
    std::string text;
    // The iteration order of a directory is unspecified, so events keep their order only within
    // one file.
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      std::string part;
      Paths::readFile(f.path(), part);
      text += part;
    }
    return text;
  }
  TempDir dir;
};

TEST_F(StartupOrderEvents, LaunchEventThenTheMigrationEventWithItsCounts) {
  Migration::Report report;
  report.ran = true;
  report.keysCopied = 4;
  QuillaryApp::appendLaunchEvent(4242);
  QuillaryApp::appendMigrationEvent(report);
  const auto logged = events();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].kind, "lifecycle");
  EXPECT_EQ(logged[0].uid, std::nullopt);
  EXPECT_EQ(logged[0].text, "launched pid 4242");
  // Compares the whole map, so an extra number beside the pid would fail too.
  EXPECT_EQ(logged[0].n, (std::map<std::string, double>{{"pid", 4242}}));
  EXPECT_EQ(logged[1].text, report.line());
  EXPECT_EQ(logged[1].n, report.counts());
}

TEST_F(StartupOrderEvents, WithoutAMigrationOnlyTheLaunchEvent) {
  QuillaryApp::appendLaunchEvent(int(::getpid()));
  QuillaryApp::appendMigrationEvent(std::nullopt);
  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text, "launched pid " + std::to_string(::getpid()));
  EXPECT_EQ(logged[0].n.at("pid"), double(::getpid())) << "the number equals the one in the text";
}

TEST_F(StartupOrderEvents, ASecondNormalStartMakesNoSecondMonitor) {
  // The shared monitor is static and outlives a test; one left by an earlier test would make the
  // first start below prove nothing.
  HouseholdMonitor::shared.reset();
  auto store = makeStore();
  // Points at a socket that does not exist, so the sleep signals of the host's real system bus
  // cannot reach the test.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  QuillaryApp::startHousehold(store, nullptr);
  auto first = HouseholdMonitor::shared;
  ASSERT_TRUE(first);
  QuillaryApp::startHousehold(store, nullptr);
  EXPECT_EQ(HouseholdMonitor::shared, first);
  HouseholdMonitor::shared.reset();
  store.reset();
  loop.drain();
}

TEST_F(StartupOrderEvents, TheMonitorStopsTheLiveArrayThroughTheStore) {
  HouseholdMonitor::shared.reset();
  auto store = liveStore({makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("b", {RoleSet{Role::R}})});
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  QuillaryApp::startHousehold(store, nullptr);
  ASSERT_TRUE(HouseholdMonitor::shared);
  auto stops = [&] {
    return std::count_if(engine->calls().begin(), engine->calls().end(), [](const auto& c) { return c.name == "stop"; });
  };
  // Taken as a baseline, so stops recorded while the live store was being set up do not count.
  const auto stopsBefore = stops();
  HouseholdMonitor::shared->willSleep();
  loop.drain();
  EXPECT_FALSE(store->live.get()) << "sleep stops the array through the store's start and stop";
  EXPECT_EQ(stops(), stopsBefore + 1);
  EXPECT_TRUE(HouseholdMonitor::shared->pending()) << "the resume after the wake waits";
  HouseholdMonitor::shared.reset();
  store.reset();
  loop.drain();
}

}  // namespace
