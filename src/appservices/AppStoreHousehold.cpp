/*
 * Translates the monitor's questions and orders into calls on the store, and passes the recovery
 * calls to the real engine where there is one. Apart from that engine wrapper the adapter keeps no
 * state of its own, so what it tells about the store is current. wireHousehold() joins store,
 * adapter and monitor and settles which of them keeps which alive.
 */
#include "appservices/AppStoreHousehold.hpp"

#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "store/AppStore.hpp"

namespace {

// The real engine's calls the monitor's recovery makes.
class RealHouseholdEngine final : public HouseholdEngine {
 public:
  explicit RealHouseholdEngine(std::shared_ptr<RealAudioEngine> engine) : engine_(std::move(engine)) {}
  std::optional<std::string> systemDefaultOutputUID() override { return RealAudioEngine::systemDefaultOutputUID(); }
  std::optional<std::string> findTapUID() override { return RealEngineHAL::findTapUID(); }
  std::optional<std::string> restoreOrphanedOutput(const std::set<std::string>& owned) override {
    return engine_->restoreOrphanedOutput(owned);
  }

 private:
  std::shared_ptr<RealAudioEngine> engine_;
};

}  // namespace

// Given no engine, engine_ stays null and realEngine() returns null, so its caller has to check.
AppStoreHousehold::AppStoreHousehold(AppStore& store, std::shared_ptr<RealAudioEngine> engine)
    : store_(store), engine_(engine ? std::make_unique<RealHouseholdEngine>(std::move(engine)) : nullptr) {}

AppStoreHousehold::~AppStoreHousehold() = default;

bool AppStoreHousehold::live() const { return store_.live.get(); }
bool AppStoreHousehold::starting() const { return store_.starting.get(); }
bool AppStoreHousehold::canStart() const { return store_.canStart(); }
bool AppStoreHousehold::busy() const { return store_.task->has_value(); }
int AppStoreHousehold::routedCount() const { return store_.routedCount(); }
std::vector<SpeakerDevice> AppStoreHousehold::speakers() const { return store_.speakers.get(); }
void AppStoreHousehold::startStop() { store_.startStop(); }
void AppStoreHousehold::stopForRestart() {
  if (store_.live.get()) store_.stopEngine(true);
}
void AppStoreHousehold::releaseOutput() { store_.releaseHeldOutput(); }
void AppStoreHousehold::refreshDevices() { store_.refreshDevices(); }
void AppStoreHousehold::notice(const std::string& text, const std::map<std::string, double>& numbers) {
  store_.showToast(text, "lifecycle", std::nullopt, numbers);
}
void AppStoreHousehold::restartWaiting(std::optional<RestartWait> wait) { store_.restartWait.set(std::move(wait)); }
bool AppStoreHousehold::tapPresent() { return store_.discovery->tapPresent(); }
std::optional<std::string> AppStoreHousehold::tapUID() { return store_.discovery->tapUID(); }
HouseholdEngine* AppStoreHousehold::realEngine() { return engine_.get(); }
std::optional<std::string> AppStoreHousehold::lastStartFailure() const {
  const auto failure = store_.lastFailure.get();
  // A failure that carries a kind is withheld; only one without a kind gives its message.
  if (!failure || failure->kind) return std::nullopt;
  return failure->message;
}

HouseholdWiring wireHousehold(const std::shared_ptr<AppStore>& store, std::shared_ptr<RealAudioEngine> engine) {
  HouseholdWiring wiring;
  wiring.adapter = std::make_shared<AppStoreHousehold>(*store, std::move(engine));
  // This pointer shares ownership of the store but points at the adapter. A weak pointer made from
  // it can be locked for as long as the store lives, yet it does not keep the adapter alive;
  // wiring.adapter does that. The strong reference to the store ends when this function returns.
  std::shared_ptr<HouseholdStore> tied(store, wiring.adapter.get());
  wiring.monitor = HouseholdMonitor::make(tied);
  store->householdRestartsArray = true;
  return wiring;
}
