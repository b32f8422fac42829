#pragma once
// QuillaryApp: the start-up order and the one store of the process. run() makes the store
// (migration, crash-test hook, single-instance hand-over, engine, discovery, store), reads the
// environment once, dispatches a launch mode, and otherwise completes the normal start (event
// log, launch and migration events, household monitor, launch update check, crash hooks, crash
// notice). Every step is a replaceable function so the order is tested with recording stand-ins.
//
// Main thread. No step is wrapped in a catch-all: the crash hooks must see an uncaught exception.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/LaunchDispatcher.hpp"
#include "appservices/Migration.hpp"
#include "model/AudioEngine.hpp"
#include "model/DeviceDiscovery.hpp"

class AppStore;
class RealAudioEngine;
class WindowCapture;

class QuillaryApp {
 public:
  using Environment = LaunchDispatcher::Environment;

  struct Steps {
    // 2.1 to 2.6.
    std::function<void()> migrate, crashTestHook, yieldToRunningInstance;
    std::function<std::shared_ptr<AudioEngine>()> makeEngine;
    std::function<std::shared_ptr<DeviceDiscovery>()> makeDiscovery;
    std::function<std::shared_ptr<AppStore>(std::shared_ptr<AudioEngine>, std::shared_ptr<DeviceDiscovery>,
                                            const Environment&)>
        makeStore;
    // 3 and 4: the environment, then the dispatch (ends the process when a mode runs).
    std::function<Environment()> environment;
    std::function<void(const LaunchDispatcher::Context&)> dispatch;
    // 5.1 to 5.7.
    std::function<void()> openEventLog, appendLaunchEvent, appendMigrationEvent;
    std::function<void(const std::shared_ptr<AppStore>&)> startHousehold;
    std::function<void()> launchUpdateCheck, installCrashReports;
    std::function<void(const std::shared_ptr<AppStore>&)> startCrashNotice;

    // The program's own steps.
    static Steps standard(QuillaryApp& app);
  };

  explicit QuillaryApp(std::optional<Steps> steps = std::nullopt);
  // Steps 2 to 5; returns after the normal start (a launch mode ends the process instead).
  void run();

  const std::shared_ptr<AppStore>& store() const { return store_; }
  // The window stream's capture source the standard store is made with (before run(); none:
  // the default source, which lists no window).
  void setWindowCapture(std::shared_ptr<WindowCapture> capture) { windowCapture_ = std::move(capture); }

  // The normal start's steps that tests also call directly.
  static void appendLaunchEvent(int pid);
  static void appendMigrationEvent(const std::optional<Migration::Report>& report);
  static void startHousehold(const std::shared_ptr<AppStore>& store, const std::shared_ptr<RealAudioEngine>& engine);

 private:
  Steps steps_;
  std::shared_ptr<AppStore> store_;
  std::shared_ptr<RealAudioEngine> realEngine_;
  std::shared_ptr<WindowCapture> windowCapture_;
};
