// Bluetooth link upkeep, as stages of the sync cycle and from it: the radio check (worst signal
// strength), the drift check that flushes a link whose lag has grown, the link guard that takes a
// vanished speaker out of the plan and fades it back in once its link stayed healthy, the
// reconnect loop, and the notice when more speakers are routed than the pilot can tell apart.
//
// The radio check, drift check, link guard and flush run on the cycle's utility thread (the drift
// check and guard under buildLock, the flush's rate writes and waits outside it); reconnect
// attempts run on the utility pool and take buildLock only to read or change their sets.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "engine/SyncValues.hpp"
#include "model/Pilot.hpp"
#include "platform/Text.hpp"
#include "platform/WorkPool.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "platform/system/BluetoothLinks.hpp"

namespace {

using SyncValues::secondsBetween;
constexpr int kWeakRSSI = -70;
// Drift: a lag this far over its baseline (or less with a clear skew) on two cycles in a row.
constexpr double kOverMs = 120, kOverWithSkewMs = 90, kOverSkewMsPerSec = 0.05;
constexpr int kOverCycles = 2;
constexpr double kSpeakerFlushSeconds = 300, kAnyFlushSeconds = 120;
// The flush: a rate switch to 44.1 kHz and back, then up to three corrections 250 ms apart.
constexpr double kFlushRate = 44100, kArrayRate = 48000;
constexpr auto kFlushHold = std::chrono::milliseconds(400);
constexpr auto kFlushRecheck = std::chrono::milliseconds(250);
constexpr int kFlushRechecks = 3;
// The guard: below 44.1 kHz a link is in the headset mode; waits before a fade-in.
constexpr double kHeadsetRateBelow = 44100;
constexpr double kProbationSeconds = 8, kWaitPerLossSeconds = 25, kMaxWaitSeconds = 120;
// Reconnects: attempts 0 ... 23, 5 s apart.
constexpr int kLastAttempt = 23;
constexpr double kReconnectSeconds = 5.0;
constexpr size_t kAcousticCeiling = 8;


// A device's nominal rate; a failed read counts as the array's rate (healthy).
double nominalRateOr48k(AudioDeviceId id) {
  auto sys = sharedAudioSystem();
  return sys ? sys->nominalSampleRate(id).value_or(kArrayRate) : kArrayRate;
}

}  // namespace

std::optional<std::string> RealAudioEngineShared::bluetoothAddress(const std::string& uid) {
  // The uid itself begins with the address ("AA-BB-CC-DD-EE-FF...").
  if (uid.size() >= 17) {
    const std::string head = uid.substr(0, 17);
    const bool plain = head.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
    if (plain) {
      if (auto address = canonicalBluetoothAddress(head)) return address;
    }
  }
  // A name with a prefix: "bluez_output.AA_BB_CC_DD_EE_FF.1" or "BT-00-11-22-33-44-55".
  const size_t mark = uid.find_first_of(".-");
  if (mark != std::string::npos && uid.size() >= mark + 1 + 17) {
    const std::string rest = uid.substr(mark + 1, 17);
    if (uid.size() == mark + 1 + 17 || uid[mark + 1 + 17] == '.') return canonicalBluetoothAddress(rest);
  }
  return std::nullopt;
}

int RealAudioEngine::syncRadioCheck(const std::vector<std::string>& routedAudible,
                                    const std::map<std::string, bool>& bluetooth, std::vector<std::string>& lines) {
  int worst = 0;
  auto links = sharedBluetoothLinks();
  for (const auto& uid : routedAudible) {
    auto blue = bluetooth.find(uid);
    if (blue == bluetooth.end() || !blue->second || !links) continue;
    auto address = bluetoothAddress(uid);
    if (!address) continue;
    auto link = links->device(*address);
    if (!link || !link->connected || !link->rssiDBm) continue;
    if (*link->rssiDBm < 0) worst = std::min(worst, *link->rssiDBm);
  }
  if (worst != 0) {
    std::string line = "radio: worst BT RSSI " + std::to_string(worst) + " dBm";
    if (worst < kWeakRSSI) line += " (WEAK - expect drops)";
    lines.push_back(line);
  }
  return worst;
}

std::optional<std::string> RealAudioEngine::btDriftCheckLocked(const SyncHeard& found, std::vector<std::string>& lines) {
  std::optional<std::string> candidate;
  const uint64_t now = hostNow();
  for (const auto& k : found.kept) {
    if (!k.viaPilot) continue;
    if (auto blue = btIsBluetooth_.find(k.uid); blue == btIsBluetooth_.end() || !blue->second) continue;
    const double trim = syncTrimMs_.count(k.uid) ? syncTrimMs_[k.uid] : 0.0;
    const double x = k.lag - trim;
    auto stored = btLagBaseline_.find(k.uid);
    const double baseline = stored == btLagBaseline_.end() ? x : std::min(stored->second, x);
    btLagBaseline_[k.uid] = baseline;
    const double d = x - baseline;
    auto skew = clockSkewMsPerSec_.find(k.uid);
    const bool over =
        d > kOverMs || (skew != clockSkewMsPerSec_.end() && d > kOverWithSkewMs && skew->second > kOverSkewMsPerSec);
    int& streak = btOverStreak_[k.uid];
    streak = over ? streak + 1 : 0;
    auto last = btLastFlush_.find(k.uid);
    if (streak >= kOverCycles && (last == btLastFlush_.end() || secondsBetween(last->second, now) > kSpeakerFlushSeconds)) {
      lines.push_back(
          Text::format("BT DRIFT %s: lag %.0f ms (baseline %.0f) \u2014 flushing link", k.uid.c_str(), x, baseline));
      candidate = k.uid;
    }
  }
  return candidate;
}

void RealAudioEngine::flushBTLink(const std::string& uid, uint64_t gen) {
  // 1-2.
  auto id = RealEngineHAL::deviceID(uid);
  if (!id) return;
  {
    BuildLockGuard l(buildLock_);
    const uint64_t now = hostNow();
    if (lastAnyFlush_ != 0 && secondsBetween(lastAnyFlush_, now) < kAnyFlushSeconds) return;
    lastAnyFlush_ = now;
  }
  // 3-4. A rate switch makes the link renegotiate and drop what it had buffered.
  postSyncStatus("refreshing bluetooth link\u2026");
  if (auto sys = sharedAudioSystem()) {
    (void)sys->setNominalSampleRate(*id, kFlushRate);
    std::this_thread::sleep_for(kFlushHold);
    (void)sys->setNominalSampleRate(*id, kArrayRate);
    for (int i = 0; i < kFlushRechecks; ++i) {
      const double rate = nominalRateOr48k(*id);
      if (!(rate > 0 && std::fabs(rate - kArrayRate) > 1)) continue;
      std::this_thread::sleep_for(kFlushRecheck);
      (void)sys->setNominalSampleRate(*id, kArrayRate);
    }
  }
  // 5. The link starts a new baseline and a new clock filter; its trim stays.
  BuildLockGuard l(buildLock_);
  if (gen == syncGen_) {
    lastSyncResiduals_.clear();
    syncLockStreak_ = 0;
  }
  btLagBaseline_.erase(uid);
  lagHistory_.erase(uid);
  clockSkewMsPerSec_.erase(uid);
  phaseSkewHist_.erase(uid);
  phaseSkewOK_.erase(uid);
  clockKF_.erase(uid);
  appliedSinceMs_.erase(uid);
  lastKFHost_.erase(uid);
  reportedMsCache_.erase(uid);
  trimVelocityMsPerSec_.erase(uid);
  btOverStreak_[uid] = 0;
  btLastFlush_[uid] = hostNow();
}

void RealAudioEngine::syncLinkGuard(uint64_t gen, std::vector<std::string>& lines) {
  bool rebuild = false;
  std::optional<std::string> reconnect;
  std::vector<std::string> fadedIn;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen || !lastState_ || lastState_->devices.empty()) return;
    const uint64_t now = hostNow();
    for (const auto& d : lastState_->devices) {
      if (d.channels.empty() || !d.audible) continue;
      const std::string& uid = d.uid;
      if (auto blue = btIsBluetooth_.find(uid); blue == btIsBluetooth_.end() || !blue->second) continue;
      const auto id = RealEngineHAL::deviceID(uid);
      if (!failedOverUIDs_.count(uid)) {
        if (id) continue;
        // The link is gone: out of the plan, and reconnected.
        failedOverUIDs_.insert(uid);
        ++failoverCount_[uid];
        linkHealthySince_.erase(uid);
        lines.push_back("GUARD " + uid.substr(0, 8) + ": link gone - rerouting + reconnecting");
        reconnect = uid;
        rebuild = true;
        continue;
      }
      const bool probation = probationUIDs_.count(uid) > 0;
      const auto count = failoverCount_.find(uid);
      const double wait = probation ? kProbationSeconds
                                    : std::min(kMaxWaitSeconds, kWaitPerLossSeconds * (count == failoverCount_.end()
                                                                                           ? 1
                                                                                           : count->second));
      const double rate = id ? nominalRateOr48k(*id) : 0;
      const bool healthy = id && !(rate > 0 && rate < kHeadsetRateBelow);
      if (!healthy) {
        linkHealthySince_.erase(uid);
        if (!id) reconnect = uid;
        continue;
      }
      auto since = linkHealthySince_.find(uid);
      if (since == linkHealthySince_.end()) {
        linkHealthySince_[uid] = now;
      } else if (secondsBetween(since->second, now) > wait) {
        failedOverUIDs_.erase(uid);
        probationUIDs_.erase(uid);
        linkHealthySince_.erase(since);
        lines.push_back("GUARD " + uid.substr(0, 8) + ": " +
                        (probation ? "probation passed - fading in" : "transport healthy - fading in"));
        fadedIn.push_back(uid);
        rebuild = true;
      }
    }
  }
  for (const auto& uid : fadedIn) {
    notifyNamed(uid, [](const std::string& name) {
      return name + "'s link is healthy again \u2014 fading it back in.";
    });
  }
  if (rebuild) rebuildPlan();
  if (!reconnect) return;
  {
    BuildLockGuard l(buildLock_);
    if (!btReconnecting_.insert(*reconnect).second) return;
  }
  scheduleBTReconnect(*reconnect, 0);
}

void RealAudioEngine::scheduleBTReconnect(const std::string& uid, int attempt) {
  if (attempt > kLastAttempt) {
    BuildLockGuard l(buildLock_);
    reconnectCalls_.emplace_back(uid, attempt);
    btReconnecting_.erase(uid);
    btLostPending_.erase(uid);
    return;
  }
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  syncAfter(kReconnectSeconds, [weak, uid, attempt] {
    WorkPool::utility().async([weak, uid, attempt] {
      auto self = weak.lock();
      if (!self) return;
      {
        BuildLockGuard l(self->buildLock_);
        if (!self->btReconnecting_.count(uid) && !self->btLostPending_.count(uid)) return;
      }
      if (!self->isRunning()) {
        BuildLockGuard l(self->buildLock_);
        self->btReconnecting_.erase(uid);
        self->btLostPending_.erase(uid);
        return;
      }
      if (!RealEngineHAL::deviceID(uid)) {
        auto links = sharedBluetoothLinks();
        if (auto address = bluetoothAddress(uid); address && links) {
          if (auto link = links->device(*address); link && !link->connected) links->openConnection(*address);
        }
        self->scheduleBTReconnect(uid, attempt + 1);
        return;
      }
      std::string status;
      {
        BuildLockGuard l(self->buildLock_);
        self->btReconnecting_.erase(uid);
        self->btLostPending_.erase(uid);
        if (!self->lastLayout_) return;
        status = self->lastLayout_->channelOffset.count(uid) ? "speaker rejoined \u2014 re-locking\u2026"
                                                              : "rejoined, but array bindings are stale \u2014 Stop, then Rebuild";
      }
      self->postSyncStatus(status);
    });
  });
  // Recorded once the attempt is scheduled.
  BuildLockGuard l(buildLock_);
  reconnectCalls_.emplace_back(uid, attempt);
}

void RealAudioEngine::noteAcousticCeiling(const EngineState& state) {
  const size_t count = Pilot::acousticUIDs(state.devices).size();
  if (count < kAcousticCeiling) {
    acousticCeilingNoticed_ = false;
    return;
  }
  if (acousticCeilingNoticed_) return;
  acousticCeilingNoticed_ = true;
  notify(std::to_string(count) + " speakers routed \u2014 the pilot tracker identifies " +
         std::to_string(Pilot::kCodeCount) + "; a member past the seventh is timed " +
         "by content correlation (slower to lock, \u00b13 ms) only " + "while its program differs from every tracked " +
         "speaker's \u2014 one sharing a role with another speaker " +
         "stays unaligned; give it a distinct role or free a " + "pilot slot.");
}
