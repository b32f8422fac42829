/*
 * Runs the process's start-up as a table of functions called in one fixed order, each handing its
 * result to later ones. The engine and discovery move into the store, a single environment reading
 * serves both the store's ports and the launch dispatch, and the store then goes to the household
 * and crash notice steps. The standard functions also share state through the app object:
 * makeEngine leaves the concrete engine there for startHousehold, and makeStore picks up the
 * capture source from it.
 */
#include "app/QuillaryApp.hpp"

#include <unistd.h>

#include "app/StartupPorts.hpp"
#include "appservices/AppStoreHousehold.hpp"
#include "appservices/CrashNotice.hpp"
#include "appservices/CrashReports.hpp"
#include "appservices/HouseholdMonitor.hpp"
#include "appservices/UpdateController.hpp"
#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "model/EventLog.hpp"
#include "platform/MainLoop.hpp"
#include "platform/ProcessExit.hpp"
#include "store/AppStore.hpp"

// The functions keep a reference to app, so they must not be called after it is gone.
QuillaryApp::Steps QuillaryApp::Steps::standard(QuillaryApp& app) {
  Steps s;
  s.migrate = [] { Migration::runAtLaunch(); };
  s.crashTestHook = [] { CrashReports::testHookIfRequested(); };
  s.yieldToRunningInstance = [] { HouseholdMonitor::yieldToRunningInstance(); };
  s.makeEngine = [&app]() -> std::shared_ptr<AudioEngine> {
    // Construction puts back the output volumes an earlier run left raised; the household
    // monitor's recovery of an unclean end uses the same engine.
    app.realEngine_ = RealAudioEngine::make();
    return app.realEngine_;
  };
  s.makeDiscovery = []() -> std::shared_ptr<DeviceDiscovery> {
    auto discovery = std::make_shared<AudioSystemDiscovery>();
    discovery->installDeviceListListener();
    return discovery;
  };
  s.makeStore = [&app](std::shared_ptr<AudioEngine> engine, std::shared_ptr<DeviceDiscovery> discovery,
                       const Environment& env) {
    AppStore::Options options;
    options.windowCapture = app.windowCapture_;
    options.remotePort = StartupPorts::remotePort(env);
    options.returnPort = StartupPorts::returnPort(env);
    return AppStore::make(std::move(engine), std::move(discovery), false, options);
  };
  s.environment = [] { return LaunchDispatcher::processEnvironment(); };
  s.dispatch = [](const LaunchDispatcher::Context& context) {
    // With no mode selected this returns and run() goes on to the normal start.
    if (const auto* mode = LaunchDispatcher::select(context.env)) platform::exitNow(mode->run(context));
  };
  s.openEventLog = [] {
    EventLog::setShared(std::make_shared<EventLog>(EventLog::appSupportDir(), EventLog::kStandardCapBytes));
  };
  s.appendLaunchEvent = [] { QuillaryApp::appendLaunchEvent(int(::getpid())); };
  s.appendMigrationEvent = [] { QuillaryApp::appendMigrationEvent(Migration::launchReport()); };
  s.startHousehold = [&app](const std::shared_ptr<AppStore>& store) { QuillaryApp::startHousehold(store, app.realEngine_); };
  s.launchUpdateCheck = [] { UpdateController::shared()->checkAtLaunchIfEnabled(); };
  s.installCrashReports = [] { CrashReports::install(); };
  s.startCrashNotice = [](const std::shared_ptr<AppStore>& store) {
    CrashNotice::shared()->setStore(store);
    CrashNotice::shared()->refresh();
  };
  return s;
}

// steps_ is the first member, so standard() receives an app whose other members are not
// constructed yet. That works because its functions only store the reference and read the members
// when run() calls them.
QuillaryApp::QuillaryApp(std::optional<Steps> steps) : steps_(steps ? std::move(*steps) : Steps::standard(*this)) {}

void QuillaryApp::run() {
  // 2. The store.
  steps_.migrate();
  steps_.crashTestHook();
  steps_.yieldToRunningInstance();
  auto engine = steps_.makeEngine();
  auto discovery = steps_.makeDiscovery();
  // 3. One reading of the environment (the store's ports come from it too).
  const Environment env = steps_.environment();
  // Made before the dispatch because a launch mode gets the store in its context. Both pointers
  // are moved from here, so run() must not use them again.
  store_ = steps_.makeStore(std::move(engine), std::move(discovery), env);
  // 4. A launch mode ends the process here.
  steps_.dispatch(LaunchDispatcher::Context{env, store_});
  // 5. The normal start.
  steps_.openEventLog();
  // Needs the log opened just before; without a shared log the two append steps write nothing.
  steps_.appendLaunchEvent();
  steps_.appendMigrationEvent();
  steps_.startHousehold(store_);
  steps_.launchUpdateCheck();
  steps_.installCrashReports();
  steps_.startCrashNotice(store_);
}

void QuillaryApp::appendLaunchEvent(int pid) {
  auto log = EventLog::shared();
  if (!log) return;
  // Process id 4321 gives the text "launched pid 4321" and the value 4321.0; a double holds every
  // 32-bit id exactly.
  log->append(LifeEvent(MainLoop::main().wallNow(), "lifecycle", std::nullopt, "launched pid " + std::to_string(pid),
                        {{"pid", double(pid)}}));
}

void QuillaryApp::appendMigrationEvent(const std::optional<Migration::Report>& report) {
  auto log = EventLog::shared();
  // No report means no line in the log, rather than an empty event.
  if (!log || !report) return;
  log->append(LifeEvent(MainLoop::main().wallNow(), "lifecycle", std::nullopt, report->line(), report->counts()));
}

void QuillaryApp::startHousehold(const std::shared_ptr<AppStore>& store, const std::shared_ptr<RealAudioEngine>& engine) {
  // One monitor per process: a later call returns here and wires nothing.
  if (HouseholdMonitor::shared) return;
  // The adapter lives as long as the store: the monitor holds it through the store's ownership.
  HouseholdWiring wiring = wireHousehold(store, engine);
  // Nothing removes entries from this list, so an adapter stays alive until the process's statics
  // are destroyed.
  static std::vector<std::shared_ptr<AppStoreHousehold>> adapters;  // one per normal start
  adapters.push_back(wiring.adapter);
  // Set before the two calls below, so code they reach finds the monitor and a nested start stops
  // at the check above.
  HouseholdMonitor::shared = wiring.monitor;
  HouseholdMonitor::shared->recoverOrphanIfNeeded();
  HouseholdMonitor::shared->observe();
}
