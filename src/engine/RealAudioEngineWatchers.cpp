// RealAudioEngine's audio-system watchers: listeners on the routed outputs (latency, safety
// offset, alive, nominal rate) and on the array device (its clock member, abnormal IO stops)
// answer with a debounced plan rebuild, the rate notice, the Bluetooth headset-mode guard, the
// clock guard, an IO restart or (the array's graph timing changed) a rebuild that publishes the
// tap's latency anew; a failover takes a failing device out of the plan. Handlers
// run one at a time on the process-wide watcher queue and hold the engine weakly.
#include <algorithm>
#include <cmath>

#include "engine/RealAudioEngine.hpp"
#include "platform/MainLoop.hpp"
#include "engine/EngineSelection.hpp"
#include "engine/RealEngineHAL.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace {

constexpr uint64_t kNanos = 1000000000ull;
// Per device: one rebuild within this long; the IO is restarted at most this often.
constexpr uint64_t kRebuildDebounce = 10 * kNanos;
constexpr uint64_t kIORestartDebounce = 10 * kNanos;
// One sample-rate notice within this long.
constexpr uint64_t kRateNoticeDebounce = 30 * kNanos;
constexpr double kArrayRate = 48000;
constexpr double kHeadsetRateBelow = 44100;
// Clock restores tried before the guard waits for the clock to come back by itself.
constexpr int kMaxClockRestores = 3;
// How long after a refused restore the clock is looked at again, and how long after that a clock
// still away is looked at once more before the user is told: the graph takes a moment to elect
// its driver again once another program's link into it went, and the audio system a moment to
// see it.
constexpr double kClockSettleSeconds = 3.0;
constexpr double kClockConfirmSeconds = 1.5;

SerialQueue& watcherQueue() {
  static SerialQueue queue("tarnwick.hal.watch");
  return queue;
}

// True when more than `gap` passed since `last` (none: always).
bool pastDebounce(const std::optional<uint64_t>& last, uint64_t now, uint64_t gap) {
  return !last || now - *last > gap;
}

}  // namespace

void RealAudioEngine::installAudioSystemWatchers(const EngineState& state) {
  // 1-2.
  const std::string sig = EngineSelection::routedSetSignature(EngineSelection::routedDevices(state));
  std::optional<std::string> tapUID;
  {
    std::lock_guard<std::mutex> g(guardLock_);
    tapUID = guardTapUID_;
  }
  std::lock_guard<std::mutex> l(watcherLock_);
  if (sig == lastWatcherSig_ && !coreAudioWatchers_.empty()) return;
  // 3.
  lastWatcherSig_ = sig;
  removeAudioSystemWatchersLocked();
  auto sys = sharedAudioSystem();
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  const AudioExecutor onQueue = [](std::function<void()> job) { watcherQueue().async(std::move(job)); };
  auto watch = [&](AudioObjectId object, AudioProperty property, std::function<void(RealAudioEngine&)> handler) {
    AudioListenerID id = 0;
    const AudioStatus status = sys->addListener(object, property, onQueue,
                                                [weak, handler = std::move(handler)] {
                                                  if (auto self = weak.lock()) handler(*self);
                                                },
                                                &id);
    if (status == AudioError::ok) coreAudioWatchers_.push_back(id);  // 6.
  };
  // 4.
  for (const auto& d : state.devices) {
    if (d.channels.empty()) continue;
    auto device = RealEngineHAL::deviceID(d.uid);
    if (!device) continue;
    const std::string uid = d.uid;
    const AudioDeviceId id = *device;
    auto rebuild = [uid](RealAudioEngine& e) { e.debouncedRebuild(uid); };
    watch(id, AudioProperty::latency, rebuild);
    watch(id, AudioProperty::safetyOffset, rebuild);
    watch(id, AudioProperty::deviceAlive, rebuild);
    watch(id, AudioProperty::nominalSampleRate, [uid, id](RealAudioEngine& e) {
      const uint32_t transport = RealEngineHAL::transportType(id);
      if (transport == RealEngineHAL::kTransportBluetooth || transport == RealEngineHAL::kTransportBluetoothLE) {
        e.headsetModeGuard(uid, id);
      } else {
        e.rateNotice(uid, id);
      }
    });
  }
  // 5.
  std::optional<AudioDeviceId> aggregate;
  {
    BuildLockGuard b(buildLock_);
    if (lastLayout_) aggregate = lastLayout_->aggregateID;
  }
  if (aggregate) {
    const AudioDeviceId agg = *aggregate;
    watch(agg, AudioProperty::mainMember, [agg](RealAudioEngine& e) { e.clockGuard(agg); });
    watch(agg, AudioProperty::ioStoppedAbnormally, [agg](RealAudioEngine& e) { e.restartIO(agg); });
    watch(agg, AudioProperty::latency, [](RealAudioEngine& e) { e.graphTimingChanged(); });
  }
  if (auto tap = tapUID ? RealEngineHAL::deviceID(*tapUID) : std::nullopt) {
    const AudioDeviceId id = *tap;
    watch(id, AudioProperty::feedback, [id](RealAudioEngine& e) { e.feedbackNotice(id); });
    watcherQueue().async([weak, id] {
      if (auto self = weak.lock()) self->feedbackNotice(id);
    });
  }
}

void RealAudioEngine::feedbackNotice(AudioDeviceId tap) {
  const std::vector<std::string> paths = sharedAudioSystem()->arrayFeedback(tap);
  std::string fresh;
  {
    std::lock_guard<std::mutex> l(watcherLock_);
    // A path gone is forgotten: should it form again, it is told again.
    std::set<std::string> now(paths.begin(), paths.end());
    for (const auto& p : now) {
      if (!toldFeedback_.count(p)) fresh += (fresh.empty() ? "" : ", ") + p;
    }
    toldFeedback_ = std::move(now);
  }
  if (fresh.empty()) return;
  notify("The array hears itself: " + fresh +
         " goes back into the array's input, so every sound comes round again and builds into a howl \u2014 stop "
         "it, or send it to another output (a node on this computer plays to the computer's own output).");
}

void RealAudioEngine::flushWatchersForTesting() { watcherQueue().sync([] {}); }

void RealAudioEngine::removeAudioSystemWatchersLocked() {
  auto sys = sharedAudioSystem();
  for (AudioListenerID id : coreAudioWatchers_) sys->removeListener(id);
  coreAudioWatchers_.clear();
}

void RealAudioEngine::debouncedRebuild(const std::string& uid) {
  const uint64_t now = hostNow();
  {
    std::lock_guard<std::mutex> l(watcherLock_);
    auto last = lastWatcherFire_.find(uid);
    if (!pastDebounce(last == lastWatcherFire_.end() ? std::nullopt : std::optional<uint64_t>(last->second), now,
                      kRebuildDebounce)) {
      return;
    }
    lastWatcherFire_[uid] = now;
  }
  {
    BuildLockGuard l(buildLock_);
    reportedMsCache_.erase(uid);
    syncLockStreak_ = 0;
  }
  rebuildPlan();
}

void RealAudioEngine::rateNotice(const std::string& uid, AudioDeviceId id) {
  const double rate = sharedAudioSystem()->nominalSampleRate(id).value_or(kArrayRate);
  if (rate > 0 && std::fabs(rate - kArrayRate) > 1) {
    const uint64_t now = hostNow();
    bool tell = false;
    {
      std::lock_guard<std::mutex> l(watcherLock_);
      tell = pastDebounce(lastRateNoticeHost_, now, kRateNoticeDebounce);
      if (tell) lastRateNoticeHost_ = now;
    }
    if (tell) notify("A device renegotiated its sample rate mid-session \u2014 restart the array if the sound shifted.");
  }
  debouncedRebuild(uid);
}

void RealAudioEngine::headsetModeGuard(const std::string& uid, AudioDeviceId id) {
  auto sys = sharedAudioSystem();
  const double rate = sys->nominalSampleRate(id).value_or(kArrayRate);
  if (!(rate > 0 && rate < kHeadsetRateBelow)) return;
  postSyncStatus("headset-mode drop \u2014 freeing the mic\u2026");
  pinDefaultInputAwayFromBT();
  sys->setNominalSampleRate(id, kArrayRate);
  triggerFailover(uid);
}

void RealAudioEngine::clockGuard(AudioDeviceId aggregate) {
  std::optional<std::string> intended;
  {
    BuildLockGuard l(buildLock_);
    intended = intendedMasterUID_;
  }
  if (!intended) return;
  auto sys = sharedAudioSystem();
  if (sys->mainMember(aggregate) == intended) {
    std::lock_guard<std::mutex> l(watcherLock_);
    clockGuardAttempts_ = 0;
    return;
  }
  if (!RealEngineHAL::deviceID(*intended)) return;
  {
    std::lock_guard<std::mutex> l(watcherLock_);
    if (clockGuardAttempts_ >= kMaxClockRestores) return;
    ++clockGuardAttempts_;
  }
  if (sys->setMainMember(aggregate, *intended) == AudioError::ok) {
    notify("The array clock jumped to another device \u2014 moved it back.");
  } else {
    lookAtClockLater(aggregate);
  }
}

void RealAudioEngine::lookAtClockLater(AudioDeviceId aggregate) {
  // A device another program links into the array's graph drives its clock while it stays, and
  // the clock comes home when it goes: only a clock still away a while later is told.
  {
    std::lock_guard<std::mutex> l(watcherLock_);
    if (clockLookPending_) return;
    clockLookPending_ = true;
  }
  lookAtClockAfter(aggregate, kClockSettleSeconds, false);
}

void RealAudioEngine::lookAtClockAfter(AudioDeviceId aggregate, double seconds, bool confirming) {
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  auto look = [weak, aggregate, confirming] {
    watcherQueue().async([weak, aggregate, confirming] {
      if (auto self = weak.lock()) self->clockStillAway(aggregate, confirming);
    });
  };
  afterOnMain(seconds, std::move(look));
}

void RealAudioEngine::clockStillAway(AudioDeviceId aggregate, bool confirming) {
  std::optional<std::string> intended;
  {
    BuildLockGuard l(buildLock_);
    intended = intendedMasterUID_;
  }
  auto sys = sharedAudioSystem();
  // Home by itself, or taken home now that nothing holds it away: nothing to tell.
  const bool home = !intended || !isRunning() || sys->mainMember(aggregate) == intended ||
                    sys->setMainMember(aggregate, *intended) == AudioError::ok;
  if (!home && !confirming) {
    lookAtClockAfter(aggregate, kClockConfirmSeconds, true);
    return;
  }
  {
    std::lock_guard<std::mutex> l(watcherLock_);
    clockLookPending_ = false;
  }
  if (home) return;
  notify("The array clock moved and couldn't be restored \u2014 run Rebuild (Tune) to re-anchor sync.");
}

void RealAudioEngine::restartIO(AudioDeviceId aggregate) {
  const uint64_t now = hostNow();
  {
    std::lock_guard<std::mutex> l(watcherLock_);
    if (!pastDebounce(lastIORestart_, now, kIORestartDebounce)) return;
    lastIORestart_ = now;
  }
  std::optional<AudioProcessHandle> proc;
  {
    std::lock_guard<std::mutex> l(ioLock_);
    proc = processHandle_;
  }
  if (proc && lastLayout()) sharedAudioSystem()->startProcess(aggregate, *proc);
}

void RealAudioEngine::triggerFailover(const std::string& uid) {
  // 1-2.
  {
    BuildLockGuard l(buildLock_);
    if (!syncWanted_) return;
    const bool already = !failedOverUIDs_.insert(uid).second;
    linkHealthySince_.erase(uid);
    if (already) return;
  }
  // 3-5.
  rebuildPlan();
  postSyncStatus("weak link \u2014 rerouting around it\u2026");
  notifyNamed(uid, [](const std::string& name) { return name + "'s link faltered \u2014 rerouting around it while it recovers."; });
}

bool RealAudioEngine::isBTUID(const std::string& uid) {
  BuildLockGuard l(buildLock_);
  return bluetoothLocked(uid).value_or(false);
}

void RealAudioEngine::postSyncStatus(const std::string& text) {
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak, text] {
    if (auto self = weak.lock()) self->setSyncStatus(text);
  });
}
