// The array's start and stop, the wait for a freshly installed tap, the per-device status after
// an edit and the manual rescan.
#include "model/TapInstaller.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "store/AppStore.hpp"
#include "store/rules/StartBlock.hpp"

namespace {

// The tap wait's first check, and the checks after it.
constexpr double kTapFirstCheckSeconds = 0.5;
constexpr double kTapCheckSeconds = 0.25;
// The manual rescan runs this long after it is asked for.
constexpr double kRescanDelaySeconds = 2.2;

}  // namespace

bool AppStore::canStart() const {
  // Nothing can start while the audio system is gone (a start would fall on the devices it
  // dropped); an array it interrupted is started again once the system is back.
  if (audioSystemGone) return false;
  if (routedCount() < 1) return false;
  if (starting) return false;
  if (task.get()) return false;
  if (!discovery->tapPresent()) return false;
  return !routeProblem();
}

std::optional<std::string> AppStore::routeProblem() const {
  // The routes the start request carries: present speakers with at least one routed channel.
  std::vector<std::string> routed;
  for (const auto& speaker : speakers.get()) {
    if (speaker.status != DeviceStatus::lost && speaker.isRouted()) routed.push_back(speaker.id);
  }
  // Routed speakers that are all away (unplugged, or not back after an outage): the routing is
  // there, the speakers are not.
  if (routed.empty() && routedCount() > 0) return std::string(StartBlock::kRoutedAway);
  return engine->startRefusal(routed);
}

std::string AppStore::startBlockedReason() const {
  if (audioSystemGone) return std::string(StartBlock::kNoAudioSystem);
  // The array starts again by itself: the help says what it waits for, not what to do.
  if (restartWait.get()) return RestartWaitText::help(*restartWait.get());
  const bool routed = routedCount() >= 1;
  std::string reason(StartBlock::reason(discovery->tapPresent(), task.get().has_value(), routed));
  if (reason.empty() && routed) reason = routeProblem().value_or("");
  return reason;
}

void AppStore::startStop() {
  if (live) {
    stopEngine(false);
    return;
  }
  if (!canStart()) {
    settleFailedRestart();
    return;
  }
  starting.set(true);
  soundReturnedTo.set(std::nullopt);
  // Built as if the array played: a device's audibility needs a playing array.
  EngineState request = engineState(true);
  IdSet members;
  for (const auto& speaker : speakers.get()) {
    if (speaker.isRouted() && speaker.status != DeviceStatus::lost) members.insert(speaker.id);
  }
  liveMemberUIDs.set(std::move(members));
  queuedJoiners.set({});
  if (!lastFailure.get() || !lastFailure.get()->kind) lastFailure.set(std::nullopt);
  // While the array restarts by itself, a failed start is tried again: the players stay on the
  // tap meanwhile, and only a give-up hands the output back (releaseHeldOutput).
  engine->holdThroughFailedStarts(restartWait.get().has_value());
  std::weak_ptr<AppStore> weak = weak_from_this();
  engine->start(request, [weak](std::optional<EngineError> error) {
    auto store = weak.lock();
    if (!store) return;
    if (error) {
      store->startFailed(*error);
    } else {
      store->startSucceeded();
    }
  });
}

void AppStore::startSucceeded() {
  live.set(true);
  liveInterrupted.set(false);
  pendingRestartClear.set(false);
  Settings::standard().setBool("wasLive", true);
  startMeterClock();
  pushEngineState(false);
  restartToAdmitNewMembers();
  starting.set(false);
}

void AppStore::startFailed(const EngineError& error) {
  std::string message = error.localizedDescription();
  lastFailure.set(TaskFailure{std::nullopt, message, wallNow()});
  // While the array restarts by itself the start is tried again (the audio server's session
  // manager may be seconds from ready): a failure that stands is told when the restart gives up,
  // with this reason; one the next try mends is never told.
  if (!restartWait.get()) showToast(message, "failure");  // the notice shows line breaks as blanks
  if (!restartWait.get()) settleFailedRestart();
  starting.set(false);
}

void AppStore::stopEngine(bool forRestart) {
  clearAudition();
  levelerHistory.set({});
  syncTrimHistory.set({});
  if (forRestart) {
    engine->stopForRestart();
  } else {
    engine->stop();
  }
  live.set(false);
  liveInterrupted.set(false);
  starting.set(false);
  liveMemberUIDs.set({});
  resumeDeadline.set(std::nullopt);
  // A restart keeps the memory that the array plays: a relaunch after a crash before the array
  // is back resumes it. Only the user's stop, or a restart that gives up, clears it.
  if (!forRestart) Settings::standard().setBool("wasLive", false);
  if (meterTimer && loop_) loop_->cancel(*meterTimer);
  meterTimer.reset();
  nowPollGen.mutate([](int64_t& gen) { ++gen; });
  if (forRestart) {
    pendingRestartClear.set(true);
    return;
  }
  clearNowState();
  sendBeacon(true);
}

void AppStore::settleFailedRestart() {
  if (!pendingRestartClear) return;
  pendingRestartClear.set(false);
  Settings::standard().setBool("wasLive", false);
  engine->releaseHeldOutput();
  nowPollGen.mutate([](int64_t& gen) { ++gen; });
  clearNowState();
  sendBeacon(true);
}

void AppStore::releaseHeldOutput() {
  settleFailedRestart();
  soundReturnedTo.set(defaultOutputName());
}

std::optional<std::string> AppStore::defaultOutputName() {
  const auto system = sharedAudioSystem();
  const auto id = system ? system->defaultOutputDevice() : std::nullopt;
  const auto info = id ? system->deviceInfo(*id) : std::nullopt;
  if (!info) return std::nullopt;
  return info->name.empty() ? info->uid : info->name;
}

void AppStore::waitForOwnTap(double timeoutSeconds, std::function<void(bool)> done) {
  auto self = shared_from_this();
  if (!loop_) {
    bool found = TapInstaller::isCurrentTap(discovery->tapName(), discovery->tapUID());
    refreshDevices();
    done(found);
    return;
  }
  double deadline = loop_->now() + timeoutSeconds;
  loop_->after(kTapFirstCheckSeconds,
               [self, deadline, done = std::move(done)]() mutable { checkOwnTap(self, deadline, std::move(done)); });
}

void AppStore::checkOwnTap(const std::shared_ptr<AppStore>& store, double deadline, std::function<void(bool)> done) {
  if (TapInstaller::isCurrentTap(store->discovery->tapName(), store->discovery->tapUID())) {
    store->refreshDevices();
    done(true);
    return;
  }
  if (store->loop_->now() >= deadline) {
    store->refreshDevices();
    done(false);
    return;
  }
  store->loop_->after(kTapCheckSeconds, [store, deadline, done = std::move(done)]() mutable {
    checkOwnTap(store, deadline, std::move(done));
  });
}

void AppStore::recomputeStatus(std::size_t index) {
  const SpeakerDevice& speaker = speakers->at(index);
  if (speaker.status == DeviceStatus::lost) return;
  if (speaker.status == DeviceStatus::asleep && speaker.id.starts_with("net:") &&
      !NetNodeProbe::forNode(speaker.id)->seen()) {
    return;
  }
  DeviceStatus status = speaker.isRouted() ? DeviceStatus::connected : DeviceStatus::ready;
  if (status == speaker.status) return;
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { list[index].status = status; });
}

void AppStore::rescan() {
  if (scanning) return;
  scanning.set(true);
  if (!loop_) {
    refreshDevices();
    scanning.set(false);
    return;
  }
  std::weak_ptr<AppStore> weak = weak_from_this();
  loop_->after(kRescanDelaySeconds, [weak] {
    auto store = weak.lock();
    if (!store) return;
    store->refreshDevices();
    store->scanning.set(false);
  });
}
