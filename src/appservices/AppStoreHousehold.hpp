#pragma once
// AppStoreHousehold: the store as the household monitor sees it, and the wiring of the monitor
// over a store as the windowed app makes it (the tests wire it the same way).
#include <memory>

#include "appservices/HouseholdMonitor.hpp"

class AppStore;
class RealAudioEngine;

// The store's side of the monitor. It refers to the store, which outlives it: the monitor reaches
// it only through a pointer that shares the store's lifetime (see wireHousehold).
class AppStoreHousehold final : public HouseholdStore {
 public:
  // engine: the real engine for the recovery after an unclean end, none over a simulated one.
  AppStoreHousehold(AppStore& store, std::shared_ptr<RealAudioEngine> engine);
  ~AppStoreHousehold() override;

  bool live() const override;
  bool starting() const override;
  bool canStart() const override;
  bool busy() const override;
  int routedCount() const override;
  std::vector<SpeakerDevice> speakers() const override;
  void startStop() override;
  void stopForRestart() override;
  void releaseOutput() override;
  void refreshDevices() override;
  void notice(const std::string& text, const std::map<std::string, double>& numbers) override;
  void restartWaiting(std::optional<RestartWait> wait) override;
  bool tapPresent() override;
  std::optional<std::string> lastStartFailure() const override;
  std::optional<std::string> tapUID() override;
  HouseholdEngine* realEngine() override;

 private:
  AppStore& store_;
  std::unique_ptr<HouseholdEngine> engine_;
};

// A monitor over the store and the adapter it goes through. The monitor holds the adapter weakly,
// through the store's own lifetime: once the store is gone it does nothing. The adapter must be
// kept as long as the store may live. The store leaves the restart of an array that a restart of
// the audio system interrupted to this monitor.
struct HouseholdWiring {
  std::shared_ptr<AppStoreHousehold> adapter;
  std::shared_ptr<HouseholdMonitor> monitor;
};
HouseholdWiring wireHousehold(const std::shared_ptr<AppStore>& store, std::shared_ptr<RealAudioEngine> engine);
