// The sync tracker's frame: the schedule (a repeating 23 s trigger on the main loop and a chain
// of cycles rescheduled after each finish), one cycle's order of work, the routed-set change with
// the restore of the stored trims, the status sentence and the per-cycle debug file.
//
// Cycles run on the utility work pool, one at a time (syncBusy under buildLock). buildLock is
// never held across the capture, the measurement or a plan rebuild; a reset raises syncGen and a
// cycle whose generation went stale drops its results.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "engine/RealAudioEngine.hpp"
#include "measure/MicCapture.hpp"
#include "measure/SyncMath.hpp"
#include "model/Pilot.hpp"
#include "model/RoomEQLoader.hpp"
#include "platform/Paths.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace {

constexpr double kSyncTimerSeconds = 23.0;
constexpr double kFirstCycleSeconds = 5.0;
constexpr double kBackToBackSeconds = 0.6;
constexpr double kSlowSeconds = 8.0;
constexpr double kLockedSeconds = 20.0;
constexpr double kMaxCaptureSeconds = 5.2;
constexpr double kMaxRestoredTrimMs = 700.0;
constexpr double kLockNoticeSeconds = 120.0;

const char* const kOff = "off";

// The recording length: the pilot cycle (2 s for one speaker, n s for 2 to 6, 7 s above) plus
// 1.3 s, at most 5.2 s.
double captureSeconds(size_t n) {
  const double s = n <= 1 ? 2.0 : n <= 6 ? double(n) : 7.0;
  return std::min(s + 1.3, kMaxCaptureSeconds);
}

template <typename Map>
void keepOnly(Map& map, const std::set<std::string>& keep) {
  for (auto it = map.begin(); it != map.end();) {
    it = keep.count(it->first) ? std::next(it) : map.erase(it);
  }
}

void keepOnly(std::set<std::string>& set, const std::set<std::string>& keep) {
  for (auto it = set.begin(); it != set.end();) {
    it = keep.count(*it) ? std::next(it) : set.erase(it);
  }
}

}  // namespace

// ---- Schedule ----------------------------------------------------------------------------------

void RealAudioEngine::syncAfter(double seconds, std::function<void()> job) {
  if (clock_.after) {
    clock_.after(seconds, std::move(job));
  } else {
    MainLoop::main().schedule(seconds, 0, std::move(job));
  }
}

void RealAudioEngine::startSyncTracker() {
  {
    BuildLockGuard l(buildLock_);
    ++trackerStarts_;
    syncTimerRunning_ = true;
  }
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak] {
    auto self = weak.lock();
    if (!self || self->syncTimer_) return;
    {
      BuildLockGuard l(self->buildLock_);
      if (!self->syncWanted_) return;
      self->syncLockStreak_ = 0;
      self->lockNoticePending_ = true;
    }
    {
      std::lock_guard<std::mutex> l(self->reportLock_);
      self->syncStatus_ = "listening\u2026";
    }
    self->syncTimer_ = MainLoop::main().every(kSyncTimerSeconds, [weak] { dispatchSyncCycle(weak); });
    self->syncAfter(kFirstCycleSeconds, [weak] { dispatchSyncCycle(weak); });
  });
}

void RealAudioEngine::stopSyncTracker(bool clearTrims) {
  {
    BuildLockGuard l(buildLock_);
    trackerStops_.push_back(clearTrims);
    syncTimerRunning_ = false;
    if (clearTrims) {
      syncTrimMs_.clear();
      lastSyncResiduals_.clear();
      syncMissStreak_ = 0;
      lastLockStatus_.reset();
      syncLockStreak_ = 0;
      lastRoutedSig_.clear();
      trimVelocityMsPerSec_.clear();
      appliedSinceMs_.clear();
      trimTransitUntil_.clear();
      lastVelFoldHost_ = 0;
      failedOverUIDs_.clear();
      probationUIDs_.clear();
      linkHealthySince_.clear();
      btReconnecting_.clear();
      btLostPending_.clear();
      ++syncGen_;
    }
  }
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->syncTimer_) MainLoop::main().cancel(*self->syncTimer_);
    self->syncTimer_.reset();
    std::lock_guard<std::mutex> l(self->reportLock_);
    self->syncStatus_ = kOff;
  });
  // The microphone goes back to the nominal rate it had before the tracker changed it.
  std::optional<MicCapture::SavedRate> saved;
  {
    std::lock_guard<std::mutex> l(MicCapture::rateLock());
    saved = MicCapture::savedRate();
    MicCapture::savedRate().reset();
  }
  if (saved) {
    if (auto system = sharedAudioSystem()) MicCapture::trySetRate(*system, saved->id, saved->rate);
  }
}

void RealAudioEngine::setSyncStatus(const std::string& text) {
  if (!syncTimer_ && text != kOff) return;
  std::lock_guard<std::mutex> l(reportLock_);
  syncStatus_ = text;
}

void RealAudioEngine::syncCycle() {
  {
    BuildLockGuard l(buildLock_);
    if (syncBusy_) return;
    syncBusy_ = true;
  }
  if (syncStubForTesting_) {
    syncStubForTesting_();
  } else {
    syncCycleBody();
  }
  syncFinish();
}

void RealAudioEngine::syncFinish() {
  double delay = kBackToBackSeconds;
  bool wanted = false;
  {
    BuildLockGuard l(buildLock_);
    syncBusy_ = false;
    wanted = syncWanted_;
    if (syncMissStreak_ > 10 || micFailStreak_ > 3) delay = kSlowSeconds;
    if (syncLockStreak_ > 2) delay = kLockedSeconds;
  }
  if (!wanted) return;
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  syncAfter(delay, [weak] { dispatchSyncCycle(weak); });
}

// ---- One cycle ---------------------------------------------------------------------------------

bool RealAudioEngine::syncRoutedSetChangedLocked(const std::vector<std::string>& routedUIDs,
                                                  const std::string& signature) {
  if (signature == lastRoutedSig_) return false;
  lastRoutedSig_ = signature;
  const std::set<std::string> routed(routedUIDs.begin(), routedUIDs.end());
  pilotAgree_.clear();
  pilotFails_.clear();
  lastSyncResiduals_.clear();
  trimVelocityMsPerSec_.clear();
  trimTransitUntil_.clear();
  appliedSinceMs_.clear();
  syncLockStreak_ = 0;
  lastVelFoldHost_ = 0;
  keepOnly(failedOverUIDs_, routed);
  keepOnly(probationUIDs_, routed);
  keepOnly(btIsBluetooth_, routed);
  keepOnly(clockSkewMsPerSec_, routed);
  // Trims are restored only for a set none of whose speakers has one yet.
  for (const auto& uid : routedUIDs) {
    if (syncTrimMs_.count(uid)) return false;
  }
  const auto stored = loadDoubleMap("sync.trims." + signature);
  std::map<std::string, double> found;
  for (const auto& uid : routedUIDs) {
    auto it = stored.find(uid);
    if (it != stored.end()) found[uid] = std::clamp(it->second, 0.0, kMaxRestoredTrimMs);
  }
  if (found.empty()) return false;
  // A routed speaker without a stored trim counts as 0, so the set is then not shifted.
  double smallest = found.size() < routed.size() ? 0.0 : found.begin()->second;
  for (const auto& [uid, ms] : found) smallest = std::min(smallest, ms);
  for (const auto& [uid, ms] : found) syncTrimMs_[uid] = std::max(0.0, ms - smallest);
  return true;
}

void RealAudioEngine::writeSyncDebug(const std::vector<std::string>& lines, size_t measured, int routedAudibleLocal) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  text += "\nmeasured " + std::to_string(measured) + "/" + std::to_string(routedAudibleLocal) + "\n";
  const auto path = std::filesystem::path(RoomEQLoader::v2Path()).parent_path() / "sync_debug.log";
  Paths::writeFileAtomically(path, text, 0644);
}

void RealAudioEngine::syncCycleBody() {
  // 2.
  std::optional<AggregateLayout> layout;
  std::optional<EngineState> state;
  uint64_t gen = 0;
  bool wanted = false;
  {
    BuildLockGuard l(buildLock_);
    layout = lastLayout_;
    state = lastState_;
    gen = syncGen_;
    wanted = syncWanted_;
  }
  // 3.
  if (!isRunning() || !wanted || !layout || !state) return;
  // 4.
  std::vector<std::string> routedUIDs;
  std::vector<std::string> routedAudible;
  for (const auto& d : state->devices) {
    if (d.channels.empty()) continue;
    routedUIDs.push_back(d.uid);
    if (d.audible) routedAudible.push_back(d.uid);
  }
  std::vector<std::string> sortedUIDs = routedUIDs;
  std::sort(sortedUIDs.begin(), sortedUIDs.end());
  sortedUIDs.erase(std::unique(sortedUIDs.begin(), sortedUIDs.end()), sortedUIDs.end());
  std::string signature;
  for (size_t i = 0; i < sortedUIDs.size(); ++i) signature += (i ? "|" : "") + sortedUIDs[i];
  const auto acoustic = Pilot::acousticUIDs(state->devices);
  int routedAudibleLocal = 0;
  for (const auto& uid : routedAudible) {
    if (uid.rfind("net:", 0) != 0) ++routedAudibleLocal;
  }
  // 5.
  bool restored = false;
  {
    BuildLockGuard l(buildLock_);
    restored = syncRoutedSetChangedLocked(sortedUIDs, signature);
  }
  if (restored) rebuildPlan();
  // 6.
  auto recording = MicCapture::record(captureSeconds(acoustic.size()), layout->sampleRate);
  if (!recording) {
    {
      BuildLockGuard l(buildLock_);
      ++micFailStreak_;
    }
    postSyncStatus("mic unavailable");
    return;
  }
  {
    BuildLockGuard l(buildLock_);
    micFailStreak_ = 0;
  }
  // 7.
  if (!isRunning()) return;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen || !syncWanted_) return;
  }
  for (const auto& uid : routedAudible) isBTUID(uid);

  // 10.
  const SyncHeard found = syncMeasureStub_ ? syncMeasureStub_()
                                           : syncMeasure(recording.recording->samples,
                                                         recording.recording->startHost, gen);
  // 13.
  writeSyncDebug(found.lines, found.measured, routedAudibleLocal);

  // 16.
  if (found.heard.size() >= 2) {
    const auto outcome = syncCorrectStub_ ? syncCorrectStub_() : syncCorrect(found, gen);
    if (outcome) syncAligningStatus(found, *outcome, routedAudibleLocal, gen);
    return;
  }
  std::string status;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen) return;
    if (!found.shared.empty()) {
      status = "shared content \u2014 can't verify sync";
    } else if (routedAudibleLocal < 2) {
      status = "single speaker \u2014 nothing to align";
    } else {
      ++syncMissStreak_;
      syncLockStreak_ = 0;
      status = lastLockStatus_ && syncMissStreak_ < 3 ? *lastLockStatus_ + " \u00b7 holding"
                                                      : "a speaker wasn't heard \u2014 retrying\u2026";
    }
  }
  postSyncStatus(status);
}

RealAudioEngine::SyncHeard RealAudioEngine::syncMeasure(const std::vector<float>& mic, uint64_t micStartHost,
                                                         uint64_t gen) {
  SyncHeard out;
  std::optional<EngineState> state;
  std::optional<AggregateLayout> layout;
  CarriedStates carried;
  std::map<std::string, double> trims;
  std::map<std::string, bool> bluetooth;
  std::map<std::string, std::vector<double>> pilotAgree;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen) return out;
    state = lastState_;
    layout = lastLayout_;
    carried = carriedStates_;
    trims = syncTrimMs_;
    bluetooth = btIsBluetooth_;
    pilotAgree = pilotAgree_;
  }
  if (!state || !layout) return out;
  const double fs = layout->sampleRate;
  const double ticks = 1e9;  // host time is in nanoseconds
  const auto acoustic = Pilot::acousticUIDs(state->devices);
  const auto slots = Pilot::slotMap(state->devices);
  const int n = int(acoustic.size());
  const int64_t cycle = Pilot::cycleSamples(n, fs);
  auto isBT = [&](const std::string& uid) {
    auto it = bluetooth.find(uid);
    return it != bluetooth.end() && it->second;
  };
  // 1. The two microphone bands.
  struct Band {
    double lo, hi;
  };
  const Band standard{16800, 20200}, bt{16400, 19200};
  auto bandOf = [&](const Band& b, double above) {
    return fs / 2 > above ? SyncMath::bandPass(mic, fs, b.lo, b.hi) : SyncMath::biquadPass(mic, fs, b.lo, true);
  };
  const auto micStandard = bandOf(standard, 21000);
  const auto micBT = bandOf(bt, 20000);
  auto filtered = [&](const std::vector<float>& w, const Band& b) {
    return fs / 2 > b.hi + 800 ? SyncMath::bandPass(w, fs, b.lo, b.hi) : SyncMath::biquadPass(w, fs, b.lo, true);
  };
  std::map<std::string, int> pilotFailUpdates;
  for (const auto& d : state->devices) {
    if (d.channels.empty() || !d.audible || d.uid.rfind("net:", 0) == 0) continue;
    auto ds = carried.find(d.uid);
    auto slotIt = slots.find(d.uid);
    if (ds == carried.end() || !ds->second || slotIt == slots.end()) continue;
    const int slot = slotIt->second;
    uint64_t anchorHost = 0;
    int64_t anchorPos = 0;
    ds->second->anchorLock.lock();
    anchorHost = ds->second->syncAnchorHost;
    anchorPos = ds->second->syncAnchorPos;
    ds->second->anchorLock.unlock();
    const bool blue = isBT(d.uid);
    const double carrier = blue ? Pilot::kBluetoothCarrierHz : Pilot::kCarrierHz;
    const Band& band = blue ? bt : standard;
    const auto& micBand = blue ? micBT : micStandard;
    if (slot >= Pilot::kCodeCount) continue;  // content path not built yet
    // 2.2.1
    const double sinceAnchor = (double(micStartHost) - double(anchorHost)) / ticks;
    const int64_t startPos = anchorPos + int64_t(fs * sinceAnchor);
    const int64_t offset = Pilot::offsetSamples(slot, n, fs);
    // 2.2.2
    const auto pilot = filtered(Pilot::waveform(slot, fs, carrier, false), band);
    const auto quad = filtered(Pilot::waveform(slot, fs, carrier, true), band);
    std::vector<std::vector<float>> rivals;
    for (int i = 0; i < std::min(n, Pilot::kCodeCount); ++i) {
      if (acoustic[size_t(i)] == d.uid) continue;
      const double rc = isBT(acoustic[size_t(i)]) ? Pilot::kBluetoothCarrierHz : Pilot::kCarrierHz;
      rivals.push_back(filtered(Pilot::waveform(i, fs, rc, false), band));
    }
    // 2.2.3
    const int64_t k = (startPos - offset) / cycle;
    std::vector<SyncMath::PilotReading> readings;
    for (int64_t b = std::max<int64_t>(0, k - 1); b <= k + 2; ++b) {
      const std::string prefix = "d" + std::to_string(slot) + " n" + std::to_string(b) + ": ";
      auto r = SyncMath::pilotLag(micBand, micStartHost, pilot, b * cycle + offset, anchorPos, anchorHost, ticks, fs,
                                  Pilot::maxLagMs(n), 6.0, rivals, &quad, carrier,
                                  [&](const std::string& t) { out.lines.push_back(prefix + t); });
      if (r) readings.push_back(*r);
    }
    // 2.2.4
    if (readings.empty()) {
      pilotFailUpdates[d.uid] = 1;
      continue;
    }
    SyncMath::PilotReading chosen = readings[0];
    bool agrees = false;
    if (readings.size() >= 2) {
      const auto& r0 = readings[0];
      const auto& r1 = readings[1];
      if (std::fabs(r0.lag - r1.lag) <= 2.0) {
        agrees = true;
        chosen.lag = (r0.lag + r1.lag) / 2;
        chosen.snr = std::max(r0.snr, r1.snr);
        chosen.phase = r1.snr > r0.snr ? r1.phase : r0.phase;
      } else if (r1.snr > r0.snr) {
        chosen = r1;
      }
    }
    // 2.2.6 A pilot without an agreeing pair waits for the next cycle to corroborate it.
    char line[160];
    bool accepted = agrees;
    if (agrees) {
      pilotAgree.erase(d.uid);
    } else {
      auto& held = pilotAgree[d.uid];
      const double trim = trims.count(d.uid) ? trims.at(d.uid) : 0.0;
      held.push_back(chosen.lag - trim);
      if (held.size() > 2) held.erase(held.begin());
      accepted = held.size() == 2 && std::fabs(held[0] - held[1]) < 3.0;
      if (!accepted) {
        std::snprintf(line, sizeof line, "d%d: pilot %.1f ms held for cycle corroboration (%d/2)", slot,
                      chosen.lag - trim, int(held.size()));
        out.lines.push_back(line);
      }
    }
    std::snprintf(line, sizeof line, "d%d: PILOT lag %.3f ms snr %.0f ph %+.2f (%d burst%s)", slot, chosen.lag,
                  chosen.snr, chosen.phase, int(readings.size()), readings.size() == 1 ? "" : "s");
    out.lines.push_back(line);
    pilotFailUpdates[d.uid] = -1;
    if (!accepted) continue;
    out.heard[d.uid] = chosen.lag;
    ++out.measured;
    ++out.keptViaPilot;
  }
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen) return out;
    pilotAgree_ = std::move(pilotAgree);
    for (const auto& [uid, update] : pilotFailUpdates) {
      if (update < 0) {
        pilotFails_[uid] = 0;
        lastSyncVia_[uid] = "pilot";
      } else {
        ++pilotFails_[uid];
      }
    }
  }
  return out;
}

std::optional<RealAudioEngine::SyncAlignOutcome> RealAudioEngine::syncCorrect(const SyncHeard&, uint64_t) {
  return std::nullopt;
}

void RealAudioEngine::syncAligningStatus(const SyncHeard& found, const SyncAlignOutcome& outcome,
                                         int routedAudibleLocal, uint64_t gen) {
  // Only new velocities: the plan takes them before the status says anything.
  if (!outcome.trimStep && outcome.velocitiesChanged) rebuildPlan();
  double maxLag = 0;
  for (const auto& [uid, ms] : found.heard) maxLag = std::max(maxLag, ms);
  const std::string note = syncNote(int(found.shared.size()), found.keptViaPilot, routedAudibleLocal,
                                    int(found.heard.size()), found.keptBeyondSlots, found.sharedBeyondSlots,
                                    maxLag, 0);
  const double maxdev = outcome.maxdevMs;
  char text[160];
  std::string status, notice;
  enum class After { none, rebuild, locked } after = After::none;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen) return;
    syncMissStreak_ = 0;
    if (outcome.trimStep) {
      syncLockStreak_ = 0;
      lockNoticePending_ = true;
      std::snprintf(text, sizeof text, "correcting %.0f ms\u2026", maxdev);
      status = text + note;
      after = After::rebuild;
    } else if (maxdev <= 1.0) {
      ++syncLockStreak_;
      if (lockNoticePending_ && syncLockStreak_ >= 2) {
        lockNoticePending_ = false;
        const uint64_t now = hostNow();
        if (now - lastLockNoticeHost_ > uint64_t(kLockNoticeSeconds * 1e9)) {
          lastLockNoticeHost_ = now;
          std::snprintf(text, sizeof text, "Sync locked \u00b1%.1f ms across the array.", std::max(maxdev, 0.1));
          notice = text;
        }
      }
      std::snprintf(text, sizeof text, "locked \u00b1%.2f ms", std::max(maxdev, 0.01));
      status = text + note;
      lastLockStatus_ = status;
      after = After::locked;
    } else {
      syncLockStreak_ = 0;
      std::snprintf(text, sizeof text, "drift %.0f ms \u2014 confirming\u2026", maxdev);
      status = text + note;
    }
  }
  if (after == After::rebuild) rebuildPlan();
  if (after == After::locked) {
    if (!notice.empty()) notify(notice);
    persistSyncTrims();
  }
  postSyncStatus(status);
}
