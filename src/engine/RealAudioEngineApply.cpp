// RealAudioEngine's apply and live apply (the store's changes of the request while the array
// plays or not) and the tap-volume poll that lets the array follow the system volume. Main
// thread; the Bluetooth reconnect attempt runs on the utility queue.
#include <algorithm>
#include <cmath>

#include "engine/RealAudioEngine.hpp"
#include "engine/EngineSelection.hpp"
#include "engine/RealEngineHAL.hpp"
#include "platform/Settings.hpp"
#include "platform/WorkPool.hpp"

namespace {

// The sync status while a routed Bluetooth speaker is being reconnected.
constexpr char kBTLostStatus[] = "bluetooth link lost \u2014 reconnecting\u2026";
// The first reconnect attempt follows the loss by this much.
constexpr double kBTReconnectDelaySeconds = 5.0;
constexpr double kVolumePollSeconds = 2.0;
// The plan follows the tap volume in steps of at most this much; smaller moves are ignored.
constexpr double kVolumeStep = 0.04;
constexpr double kVolumeDeadBand = 0.005;

}  // namespace

void RealAudioEngine::applyLiveSettings(RenderFrontEnd& front, const EngineState& state) {
  front.levelerEnabled.store(state.levelerOn, std::memory_order_relaxed);
  front.levelerMasterIntent.store(float(state.master), std::memory_order_relaxed);
  front.intentUnlimited.store(state.levelerFullLoud, std::memory_order_relaxed);
  front.dialogEnhance.store(float(state.dialogEnhance), std::memory_order_relaxed);
  // Turning spare-mid ambience on starts its band-pass from silence; the render thread zeroes
  // the state at its next block (this thread never writes it).
  if (!front.ambSpareMid.exchange(state.heightVirtual, std::memory_order_relaxed) && state.heightVirtual) {
    front.ambBPResetRequested.store(true, std::memory_order_release);
  }
}

void RealAudioEngine::applyLive(const EngineState& state) {
  masterVolume_.store(state.master);
  // Taking the front end copies a reference under the plan lock (no allocation).
  if (auto front = core_.currentFront()) applyLiveSettings(*front, state);
}

void RealAudioEngine::apply(const EngineState& state) {
  // 1.
  const std::vector<std::string> routed = EngineSelection::routedDevices(state);
  const std::string sig = EngineSelection::routedSetSignature(routed);
  const std::set<std::string> routedSet(routed.begin(), routed.end());
  std::vector<std::string> lost;
  // 2.
  {
    BuildLockGuard l(buildLock_);
    lastState_ = state;
    masterVolume_.store(state.master);
    noteAcousticCeiling(state);
    if (sig != lastRoutedSig_ && (syncTimerRunning_ || syncWanted_)) {
      ++syncGen_;
      reportedMsCache_.clear();
    }
    std::set<std::string> knownBluetooth;
    for (const auto& [uid, bluetooth] : btIsBluetooth_) {
      if (bluetooth) knownBluetooth.insert(uid);
    }
    const auto vanished = EngineSelection::vanishedBluetooth(
        std::vector<std::string>(lastRoutedSet_.begin(), lastRoutedSet_.end()), routed, knownBluetooth);
    for (const auto& uid : routed) {
      if (lastRoutedSet_.count(uid)) continue;
      if (bluetoothLocked(uid).value_or(false) && state.syncTracking) {
        failedOverUIDs_.insert(uid);
        probationUIDs_.insert(uid);
        linkHealthySince_.erase(uid);
      }
    }
    lastRoutedSet_ = routedSet;
    for (const auto& uid : vanished) {
      if (!btReconnecting_.insert(uid).second) continue;  // already being reconnected
      btLostPending_.insert(uid);
      lost.push_back(uid);
    }
  }
  // 3.
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  for (const auto& uid : lost) {
    MainLoop::main().post([weak] {
      if (auto self = weak.lock()) self->setSyncStatus(kBTLostStatus);
    });
    auto attempt = [weak, uid] {
      WorkPool::utility().async([weak, uid] {
        if (auto self = weak.lock()) self->scheduleBTReconnect(uid, 0);
      });
    };
    if (clock_.after) {
      clock_.after(kBTReconnectDelaySeconds, attempt);
    } else {
      MainLoop::main().schedule(kBTReconnectDelaySeconds, 0, attempt);
    }
  }
  // 4.
  const bool running = isRunning();
  if (running) {
    installAudioSystemWatchers(state);
    pinDefaultInputAwayFromBT();
  }
  // 5.
  bool changed = false;
  {
    BuildLockGuard l(buildLock_);
    changed = state.syncTracking != syncWanted_;
    if (changed) syncWanted_ = state.syncTracking;
  }
  if (changed && running) {
    if (state.syncTracking) {
      startSyncTracker();
    } else {
      stopSyncTracker(true);
    }
  }
  // 6.
  if (auto front = core_.currentFront()) applyFrontEndSettings(*front, state);
  // 7.
  rebuildPlan();
}

// ---- Volume polling ----------------------------------------------------------------------------

void RealAudioEngine::startVolumePolling(const std::string& tapUID) {
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak, tapUID] {
    auto self = weak.lock();
    if (!self) return;
    if (self->volTimer_) MainLoop::main().cancel(*self->volTimer_);
    self->volTimer_ = MainLoop::main().every(kVolumePollSeconds, [weak, tapUID] {
      if (auto engine = weak.lock()) engine->pollVolume(tapUID);
    });
    self->pollVolume(tapUID);
  });
}

void RealAudioEngine::stopVolumePolling() {
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak] {
    auto self = weak.lock();
    if (!self || !self->volTimer_) return;
    MainLoop::main().cancel(*self->volTimer_);
    self->volTimer_.reset();
  });
}

void RealAudioEngine::pollVolume(const std::string& tapUID) {
  pollTapVolume(tapUID, core_);
  noteVolumeScalar(tapUID);
}

void RealAudioEngine::noteVolumeScalar(const std::string& tapUID) {
  auto id = RealEngineHAL::deviceID(tapUID);
  if (!id) return;
  auto scalar = RealEngineHAL::volumeScalar(*id);
  if (!scalar) return;
  {
    BuildLockGuard l(buildLock_);
    const double d = double(*scalar) - lastVolumeScalar_;
    double step = d;
    if (d <= -kVolumeStep) {
      step = -kVolumeStep;
    } else if (d > kVolumeStep) {
      step = kVolumeStep;
    } else if (std::fabs(d) <= kVolumeDeadBand) {
      return;
    }
    lastVolumeScalar_ += step;
  }
  rebuildPlan();
}
