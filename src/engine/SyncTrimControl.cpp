// Sync trim control: a cycle's measurements turned into the per-speaker delay trims and trim
// velocities the next render plan applies. Corrections are measured against the latest speaker,
// so trims delay the earlier ones and the smallest routed trim stays 0. Large confirmed offsets
// are stepped at once; small ones and clock drift are followed by a velocity steered by each
// speaker's clock filter. The trim upkeep keeps stale trims, velocities and pilot levels in check.
//
// Runs on the sync cycle's utility thread under buildLock after the generation check; the plan
// rebuild and the persist follow once the lock is released.
#include <algorithm>
#include <cmath>

#include "engine/RealAudioEngine.hpp"
#include "engine/SyncValues.hpp"
#include "platform/Text.hpp"

namespace {

using SyncValues::kHostTicksPerSecond;
using SyncValues::valueOr;
constexpr double kMaxTrimMs = 700;
// Missed speakers lose their trim after this many cycles without a measurement or content lag.
constexpr int kMissedCycles = 5;
constexpr double kMaxFoldSeconds = 120;
// Pilot levels: a weak pilot is raised, a very strong one lowered, a step of 3 dB each.
constexpr double kGainStep = 1.414;
constexpr double kMinGain = 0.35, kMaxGain = 2.83, kBluetoothGainCeiling = 1.0;
constexpr double kWeakPilotSNR = 15, kStrongPilotSNR = 120;
constexpr int kUnheardBoostAfter = 2;
// Rear-only speakers sound this much later than the front.
constexpr double kRearOffsetMs = 12.0;
// The clock filter: dropped after a long gap, predicted over 0.5 ... 180 s.
constexpr double kFilterGapSeconds = 180, kMinPredictSeconds = 0.5;
// Large steps: above 8 ms, at most 400 ms at once and one per 60 s per speaker.
constexpr double kBigStepMs = 8, kMaxStepMs = 400, kBigStepSeconds = 60;
constexpr double kStepTransitSeconds = 0.06;
// Velocities: the phase pulled in at 5 % per second plus the drift, within +-0.25 ms/s, once the
// filter is sure enough.
constexpr double kVelocityGain = 0.05, kMaxVelocity = 0.25, kMinVelocity = 0.002, kSureFilter = 16;
// The front pair: a median left-right difference above 0.7 ms of at least 3 pilot cycles is
// nudged by at most 3 ms, with one second of transit per ms.
constexpr size_t kPairHistory = 5, kPairMinReadings = 3;
constexpr double kPairNudgeMs = 0.7, kMaxPairNudgeMs = 3.0;

RoleSet rolesOf(const DeviceRenderState& d) {
  RoleSet roles;
  for (const auto& c : d.channels) {
    for (Role r : allRoles) {
      if (c.roles.contains(r)) roles.insert(r);
    }
  }
  return roles;
}

uint64_t afterSeconds(uint64_t host, double seconds) { return host + uint64_t(seconds * kHostTicksPerSecond); }

}  // namespace

bool RealAudioEngine::syncTrimUpkeepLocked(const SyncHeard& found) {
  bool changed = false;
  const uint64_t now = hostNow();
  // 1. A speaker unheard for 5 cycles loses its trim.
  for (auto& [uid, streak] : anyMissStreak_) {
    if (streak < kMissedCycles || found.measuredUIDs.count(uid)) continue;
    auto trim = syncTrimMs_.find(uid);
    if (trim == syncTrimMs_.end() || trim->second <= 0) continue;
    appliedSinceMs_[uid] -= trim->second;
    trimVelocityMsPerSec_[uid] = 0;
    trim->second = 0;
    pilotFails_[uid] = 0;
    streak = 0;
    changed = true;
  }
  // 2. The velocities so far folded into the trims.
  if (lastVelFoldHost_ != 0 && !trimVelocityMsPerSec_.empty()) {
    const double dt = double(int64_t(now - lastVelFoldHost_)) / kHostTicksPerSecond;
    if (dt > 0 && dt < kMaxFoldSeconds) {
      for (const auto& [uid, velocity] : trimVelocityMsPerSec_) {
        if (velocity == 0) continue;
        const double old = valueOr(syncTrimMs_, uid, 0.0);
        const double next = std::clamp(old + dt * velocity, 0.0, kMaxTrimMs);
        syncTrimMs_[uid] = next;
        appliedSinceMs_[uid] += next - old;
        changed = changed || next != old;
      }
    }
  }
  lastVelFoldHost_ = now;
  // 3. Pilot levels by their SNR (Bluetooth speakers start low and stay at or below 1).
  for (const auto& [uid, snr] : found.pilotSNR) {
    const bool bluetooth = valueOr(btIsBluetooth_, uid, false);
    const double ceiling = bluetooth ? kBluetoothGainCeiling : kMaxGain;
    const double gain = valueOr(pilotGainMul_, uid, bluetooth ? kMinGain : 1.0);
    double next = gain;
    if (snr < kWeakPilotSNR && gain < ceiling - 0.01) {
      next = std::min(ceiling, gain * kGainStep);
    } else if (snr > kStrongPilotSNR && gain > kMinGain + 0.01) {
      next = std::max(kMinGain, gain / kGainStep);
    }
    if (next != gain) {
      pilotGainMul_[uid] = next;
      changed = true;
    }
  }
  // 4. Pilots not heard for two cycles are raised.
  for (const auto& uid : found.unheard) {
    if (valueOr(pilotFails_, uid, 0) < kUnheardBoostAfter) continue;
    const double gain = valueOr(pilotGainMul_, uid, 1.0);
    if (gain >= kMaxGain - 0.01) continue;
    pilotGainMul_[uid] = std::min(kMaxGain, gain * kGainStep);
    changed = true;
  }
  return changed;
}

std::optional<RealAudioEngine::SyncAlignOutcome> RealAudioEngine::syncCorrect(const SyncHeard& found, uint64_t gen) {
  std::optional<EngineState> state;
  {
    BuildLockGuard l(buildLock_);
    state = lastState_;
  }
  if (!state) return std::nullopt;
  // 2. Rear-only speakers are aimed 12 ms behind the front.
  std::map<std::string, double> heard = found.heard;
  std::set<std::string> routed;
  for (const auto& d : state->devices) {
    if (d.channels.empty()) continue;
    routed.insert(d.uid);
    const RoleSet roles = rolesOf(d);
    const bool rear = roles.contains(Role::RL) || roles.contains(Role::RR);
    const bool front = roles.contains(Role::L) || roles.contains(Role::C) || roles.contains(Role::R);
    if (rear && !front) {
      if (auto it = heard.find(d.uid); it != heard.end()) it->second -= kRearOffsetMs;
    }
  }
  SyncAlignOutcome outcome;
  if (heard.size() < 2) return outcome;
  // 3. Corrections against the latest speaker.
  auto refIt = std::max_element(heard.begin(), heard.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::string refUID = refIt->first;
  std::map<std::string, double> corrections;
  for (const auto& [uid, lag] : heard) corrections[uid] = refIt->second - lag;

  std::vector<std::pair<std::string, double>> pulled;  // (uid, step) for the notices
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen) return std::nullopt;
    const uint64_t now = hostNow();
    const uint64_t T = found.micStartHost;
    std::erase_if(syncTrimMs_, [&](const auto& e) { return !routed.count(e.first); });
    std::optional<double> refSkew;
    if (auto it = clockSkewMsPerSec_.find(refUID); it != clockSkewMsPerSec_.end()) refSkew = it->second;
    const bool refOK = valueOr(phaseSkewOK_, refUID, false);
    std::set<std::string> stepped;
    for (const auto& [uid, correction] : corrections) {
      // 3.3.1-3 The filter, predicted to now (or new).
      double dt = 0;
      if (auto last = lastKFHost_.find(uid); last != lastKFHost_.end()) {
        dt = double(int64_t(now - last->second)) / kHostTicksPerSecond;
      }
      if (dt > kFilterGapSeconds) {
        clockKF_.erase(uid);
        appliedSinceMs_[uid] = 0;
      }
      ClockKF kf;
      if (auto existing = clockKF_.find(uid); existing != clockKF_.end()) {
        kf = existing->second;
        kf.predict(std::clamp(dt, kMinPredictSeconds, kFilterGapSeconds), valueOr(appliedSinceMs_, uid, 0.0));
      } else {
        kf.phase = correction;
      }
      appliedSinceMs_[uid] = 0;
      lastKFHost_[uid] = now;
      // 3.3.4 Measurements taken while a trim change was in transit do not update it.
      auto transit = trimTransitUntil_.find(uid);
      if (transit == trimTransitUntil_.end() || transit->second < T) {
        double r = 1.0;
        if (valueOr(found.via, uid, std::string()) == "pilot") {
          const double snr = valueOr(found.pilotSNR, uid, 10.0);
          r = std::clamp(4.0 / (snr * snr), 0.001, 0.04);
        }
        kf.updatePhase(correction, r);
        auto skew = clockSkewMsPerSec_.find(uid);
        if (refSkew && skew != clockSkewMsPerSec_.end() && uid != refUID) {
          const double a = refOK ? 4e-6 : 4e-4;
          const double b = valueOr(phaseSkewOK_, uid, false) ? 4e-6 : 4e-4;
          kf.updateFreq(*refSkew - skew->second, a + b);
        }
      }
      outcome.maxdevMs = std::max(outcome.maxdevMs, std::fabs(kf.phase));
      // 3.3.6 A large confirmed offset is stepped at once.
      const bool accepted = found.pilotAccepted.count(uid) || found.contentAccepted.count(uid);
      auto lastBig = lastBigTrim_.find(uid);
      const bool waited =
          lastBig == lastBigTrim_.end() || double(int64_t(now - lastBig->second)) / kHostTicksPerSecond >= kBigStepSeconds;
      if (kf.phase > kBigStepMs && accepted && waited) {
        lastBigTrim_[uid] = now;
        const double old = valueOr(syncTrimMs_, uid, 0.0);
        const double next = std::min(old + std::min(kf.phase, kMaxStepMs), kMaxTrimMs);
        if (next != old) {
          syncTrimMs_[uid] = next;
          kf.phase -= next - old;
          stepped.insert(uid);
          trimTransitUntil_[uid] = afterSeconds(now, kStepTransitSeconds);
          pulled.emplace_back(uid, next - old);
          outcome.trimStep = true;
        }
      }
      // 3.3.7 The velocity.
      const double v = std::clamp(kf.phase * kVelocityGain + kf.freq, -kMaxVelocity, kMaxVelocity);
      const double velocity = kf.pPP < kSureFilter && std::fabs(v) > kMinVelocity ? v : 0.0;
      if (std::fabs(velocity - valueOr(trimVelocityMsPerSec_, uid, 0.0)) > 0.001) outcome.velocitiesChanged = true;
      trimVelocityMsPerSec_[uid] = velocity;
      clockKF_[uid] = kf;
    }
    // 3.4 Velocities of speakers not corrected this cycle decay.
    for (auto& [uid, velocity] : trimVelocityMsPerSec_) {
      if (corrections.count(uid) || velocity == 0) continue;
      velocity /= 2;
      if (std::fabs(velocity) < kMinVelocity) velocity = 0;
      outcome.velocitiesChanged = true;
    }
    // 3.5 The front pair, both measured by pilot and neither stepped: a steady left-right
    // difference delays the earlier one a little.
    std::optional<std::string> left, right;
    for (const auto& d : state->devices) {
      if (d.channels.empty() || !d.audible) continue;
      const RoleSet roles = rolesOf(d);
      if (!left && roles.contains(Role::L) && !roles.contains(Role::R)) left = d.uid;
      if (!right && roles.contains(Role::R) && !roles.contains(Role::L)) right = d.uid;
    }
    auto viaPilot = [&](const std::string& uid) { return valueOr(found.via, uid, std::string()) == "pilot"; };
    if (left && right && *left != *right && heard.count(*left) && heard.count(*right) && viaPilot(*left) &&
        viaPilot(*right) && !stepped.count(*left) && !stepped.count(*right)) {
      pairSkewHist_.push_back(heard[*left] - heard[*right]);
      if (pairSkewHist_.size() > kPairHistory) pairSkewHist_.erase(pairSkewHist_.begin());
      if (pairSkewHist_.size() >= kPairMinReadings) {
        const double m = SyncValues::upperMedian(pairSkewHist_);
        if (std::fabs(m) > kPairNudgeMs) {
          const std::string& target = m > 0 ? *right : *left;
          const double step = std::min(std::fabs(m), kMaxPairNudgeMs);
          syncTrimMs_[target] = std::min(valueOr(syncTrimMs_, target, 0.0) + step, kMaxTrimMs);
          appliedSinceMs_[target] += step;
          trimTransitUntil_[target] = afterSeconds(now, step);
          pairSkewHist_.clear();
          outcome.trimStep = true;
        }
      }
    }
    // 3.6 The smallest routed trim is 0.
    double smallest = routed.empty() ? 0.0 : kMaxTrimMs;
    for (const auto& uid : routed) smallest = std::min(smallest, valueOr(syncTrimMs_, uid, 0.0));
    if (smallest > 0) {
      for (auto& [uid, trim] : syncTrimMs_) trim = std::max(0.0, trim - smallest);
    }
    lastSyncResiduals_ = corrections;
  }
  for (const auto& [uid, pulledMs] : pulled) {
    const double step = pulledMs;
    notifyNamed(uid, [step](const std::string& name) {
      return Text::format("Sync pulled %s %+.0f ms \u2014 re-aligning.", name.c_str(), step);
    });
  }
  return outcome;
}
