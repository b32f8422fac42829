// The sync tracker's frame: the schedule (a repeating 23 s trigger on the main loop and a chain
// of cycles rescheduled after each finish), one cycle's order of work, the routed-set change with
// the restore of the stored trims, the status sentence and the per-cycle debug file.
//
// Cycles run on the utility work pool, one at a time (syncBusy under buildLock). buildLock is
// never held across the capture, the measurement or a plan rebuild; a reset raises syncGen and a
// cycle whose generation went stale drops its results.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "engine/RealAudioEngine.hpp"
#include "measure/MicCapture.hpp"
#include "measure/SyncMath.hpp"
#include "model/Pilot.hpp"
#include "model/RoomEQLoader.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"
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
  // Three speakers give 3 + 1.3 = 4.3 s. Four would give 5.3 s, so from there on the cap decides
  // and the recording stays at 5.2 s.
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
  // A delay set in clock_ replaces the main loop here. The repeating trigger in startSyncTracker
  // does not pass through this choice.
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
  // The queued jobs hold only a weak reference, so a waiting trigger does not keep the engine
  // alive.
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak] {
    auto self = weak.lock();
    // syncTimer_ is tested and set on the main loop, so a second start finds the timer and leaves
    // the running schedule alone.
    if (!self || self->syncTimer_) return;
    {
      BuildLockGuard l(self->buildLock_);
      // Read again here because the wish for syncing may have changed between the post and this
      // job.
      if (!self->syncWanted_) return;
      self->syncLockStreak_ = 0;
      self->lockNoticePending_ = true;
    }
    {
      std::lock_guard<std::mutex> l(self->reportLock_);
      self->syncStatus_ = "listening\u2026";
    }
    // A trigger that comes while a cycle runs is dropped in syncCycle by syncBusy_, so the trigger
    // and the chain can overlap without two captures at once.
    self->syncTimer_ = MainLoop::main().every(kSyncTimerSeconds, [weak] { dispatchSyncCycle(weak); });
    self->syncAfter(kFirstCycleSeconds, [weak] { dispatchSyncCycle(weak); });
  });
}

void RealAudioEngine::stopSyncTracker(bool clearTrims) {
  {
    BuildLockGuard l(buildLock_);
    trackerStops_.push_back(clearTrims);
    syncTimerRunning_ = false;
    // Without clearTrims the trims, filters and generation stay. A running cycle then stops only
    // where it reads syncWanted_.
    if (clearTrims) {
      syncTrimMs_.clear();
      lastSyncResiduals_.clear();
      syncMissStreak_ = 0;
      lastLockStatus_.reset();
      syncLockStreak_ = 0;
      // With an empty signature the next cycle with routed speakers sees a changed set, and the
      // stored trims can be restored.
      lastRoutedSig_.clear();
      trimVelocityMsPerSec_.clear();
      appliedSinceMs_.clear();
      trimTransitUntil_.clear();
      clockKF_.clear();
      lastKFHost_.clear();
      // Zero means that no fold has happened yet. The trim upkeep then only records the time
      // instead of adding velocity over the stopped period.
      lastVelFoldHost_ = 0;
      failedOverUIDs_.clear();
      probationUIDs_.clear();
      linkHealthySince_.clear();
      failoverCount_.clear();
      btReconnecting_.clear();
      btLostPending_.clear();
      // Raised under the same lock as the clearing, so a cycle still holding the old number fails
      // its next check and does not refill the emptied maps.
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
    // The saved rate is taken and cleared in one locked step, so two stops cannot both restore it.
    // The device call follows after the lock is released.
    std::lock_guard<std::mutex> l(MicCapture::rateLock());
    saved = MicCapture::savedRate();
    MicCapture::savedRate().reset();
  }
  if (saved) {
    if (auto system = sharedAudioSystem()) MicCapture::trySetRate(*system, saved->id, saved->rate);
  }
}

void RealAudioEngine::setSyncStatus(const std::string& text) {
  // Once the timer is gone only "off" gets through, so a late cycle cannot replace it with its own
  // status.
  if (!syncTimer_ && text != kOff) return;
  std::lock_guard<std::mutex> l(reportLock_);
  syncStatus_ = text;
}

void RealAudioEngine::syncCycle() {
  {
    BuildLockGuard l(buildLock_);
    // Returning here skips syncFinish, so the dropped trigger neither clears the running cycle's
    // flag nor schedules a follow-up.
    if (syncBusy_) return;
    syncBusy_ = true;
  }
  if (syncStubForTesting_) {
    syncStubForTesting_();
  } else {
    syncCycleBody();
  }
  // Called after the body whichever early return it took. Without it syncBusy_ would stay set and
  // no later cycle could start.
  syncFinish();
}

void RealAudioEngine::syncFinish() {
  double delay = kBackToBackSeconds;
  bool wanted = false;
  {
    BuildLockGuard l(buildLock_);
    syncBusy_ = false;
    wanted = syncWanted_;
    // The eleventh miss in a row or the fourth failed recording stretches the pause from 0.6 to 8
    // s. The lock test comes second and wins: a failed recording leaves syncLockStreak_ alone, so
    // after three locked cycles the pause stays 20 s.
    if (syncMissStreak_ > 10 || micFailStreak_ > 3) delay = kSlowSeconds;
    if (syncLockStreak_ > 2) delay = kLockedSeconds;
  }
  // The chain ends here when syncing is no longer wanted; startSyncTracker begins a new one.
  if (!wanted) return;
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  syncAfter(delay, [weak] { dispatchSyncCycle(weak); });
}

// ---- One cycle ---------------------------------------------------------------------------------

bool RealAudioEngine::syncRoutedSetChangedLocked(const std::vector<std::string>& routedUIDs,
                                                  const std::string& signature) {
  // The result tells whether trims were restored, not whether the set changed. The caller rebuilds
  // the plan only on true.
  if (signature == lastRoutedSig_) return false;
  lastRoutedSig_ = signature;
  const std::set<std::string> routed(routedUIDs.begin(), routedUIDs.end());
  contentAgree_.clear();
  anyMissStreak_.clear();
  pilotAgree_.clear();
  // Residuals and filter phases are measured against the latest speaker of the set. Another set
  // can have another reference, so the old values no longer compare.
  lastSyncResiduals_.clear();
  pilotFails_.clear();
  pairSkewHist_.clear();
  btLagBaseline_.clear();
  btOverStreak_.clear();
  trimVelocityMsPerSec_.clear();
  trimTransitUntil_.clear();
  clockKF_.clear();
  appliedSinceMs_.clear();
  lastKFHost_.clear();
  syncLockStreak_ = 0;
  lastVelFoldHost_ = 0;
  // These values belong to one speaker each, so they survive for those still routed and are
  // dropped for the rest.
  keepOnly(failedOverUIDs_, routed);
  keepOnly(probationUIDs_, routed);
  keepOnly(btIsBluetooth_, routed);
  keepOnly(lagHistory_, routed);
  keepOnly(phaseSkewHist_, routed);
  keepOnly(clockSkewMsPerSec_, routed);
  // Trims are restored only for a set none of whose speakers has one yet.
  for (const auto& uid : routedUIDs) {
    // An entry of 0 also counts as a trim. Mixing stored values with live ones would combine
    // delays from two different alignments.
    if (syncTrimMs_.count(uid)) return false;
  }
  // Each combination of speakers has its own stored trims, found by the sorted signature.
  const auto stored = loadDoubleMap("sync.trims." + signature);
  std::map<std::string, double> found;
  for (const auto& uid : routedUIDs) {
    auto it = stored.find(uid);
    if (it != stored.end()) found[uid] = std::clamp(it->second, 0.0, kMaxRestoredTrimMs);
  }
  if (found.empty()) return false;
  // A routed speaker without a stored trim counts as 0, so the set is then not shifted.
  double smallest = found.size() < routed.size() ? 0.0 : found.begin()->second;
  // Stored trims of 120 and 150 ms for a two-speaker set become 0 and 30, which keeps their
  // difference and removes needless delay. If a third routed speaker has none, smallest is 0 and
  // they stay 120 and 150.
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
    // Layout, state and generation are copied under one lock, so the whole cycle works from one
    // consistent moment and can later tell whether a reset came in between.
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
    // A device without channels takes no part in the routed set. A silent one with channels does,
    // but is not expected to be heard.
    if (d.channels.empty()) continue;
    routedUIDs.push_back(d.uid);
    if (d.audible) routedAudible.push_back(d.uid);
  }
  std::vector<std::string> sortedUIDs = routedUIDs;
  std::sort(sortedUIDs.begin(), sortedUIDs.end());
  // Sorting and removing duplicates makes the signature independent of device order: b, a, b gives
  // "a|b".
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
  // Done before the recording, so the restored trims are handed to the plan ahead of the
  // measurement.
  if (restored) rebuildPlan();
  // 6.
  auto recording = MicCapture::record(captureSeconds(acoustic.size()), layout->sampleRate);
  if (!recording) {
    {
      BuildLockGuard l(buildLock_);
      // A failed recording changes only this streak; trims, misses and the lock streak stay as
      // they were.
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
    // The recording took seconds. The generation catches a reset in that time, syncWanted_ a stop
    // that kept the trims.
    if (syncGen_ != gen || !syncWanted_) return;
  }
  std::map<std::string, bool> bluetooth;
  for (const auto& uid : routedAudible) bluetooth[uid] = isBTUID(uid);
  std::vector<std::string> routedAudibleLocalUIDs;
  for (const auto& uid : routedAudible) {
    if (uid.rfind("net:", 0) != 0) routedAudibleLocalUIDs.push_back(uid);
  }
  // 8.
  std::vector<std::string> lines;
  const int worstRSSI = syncRadioCheck(routedAudible, bluetooth, lines);
  // 9-10.
  SyncHeard found = syncMeasureStub_ ? syncMeasureStub_()
                                     : syncMeasure(recording.recording->samples, recording.recording->startHost, gen);
  // syncCorrect compares this time with the end of each trim's transit. With 0, a speaker that
  // once had a transit would no longer update its filter.
  if (!found.micStartHost) found.micStartHost = recording.recording->startHost;
  lines.insert(lines.end(), found.lines.begin(), found.lines.end());
  // 11.
  std::optional<std::string> flushCandidate;
  {
    BuildLockGuard l(buildLock_);
    // Measuring ran without the lock, so the generation is checked again before shared state is
    // written.
    if (syncGen_ == gen) {
      syncSkewsLocked(found, lines);
      // Only noted here. The link is flushed after the debug file and the trim upkeep, with the
      // lock released.
      flushCandidate = btDriftCheckLocked(found, lines);
    }
  }
  // 12.
  syncLinkGuard(gen, lines);
  // 13.
  writeSyncDebug(lines, found.measured, routedAudibleLocal);
  // 14.
  bool trimsChanged = false;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ == gen) {
      syncBookkeepingLocked(found, routedAudibleLocalUIDs);
      // Runs before syncCorrect because it folds the old velocities into the trims and into
      // appliedSinceMs_, which the clock filter's prediction then needs.
      trimsChanged = syncTrimUpkeepLocked(found);
    }
  }
  if (trimsChanged) {
    rebuildPlan();
    persistSyncTrims();
  }
  // 15.
  if (flushCandidate) flushBTLink(*flushCandidate, gen);

  // 16.
  if (found.heard.size() >= 2) {
    // No outcome means a stale generation or no state, and the status then stays as it was.
    const auto outcome = syncCorrectStub_ ? syncCorrectStub_() : syncCorrect(found, gen);
    if (outcome) syncAligningStatus(found, *outcome, routedAudibleLocal, worstRSSI, gen);
    return;
  }
  std::string status;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen) return;
    // Shared content and a single speaker are tested first and leave the streaks alone. Only a
    // missing speaker among two or more counts as a miss.
    if (!found.shared.empty()) {
      status = "shared content \u2014 can't verify sync";
    } else if (routedAudibleLocal < 2) {
      status = "single speaker \u2014 nothing to align";
    } else {
      ++syncMissStreak_;
      syncLockStreak_ = 0;
      // After a lock, the first two misses keep showing it as "holding"; the third switches to the
      // retry text.
      status = lastLockStatus_ && syncMissStreak_ < 3 ? *lastLockStatus_ + " \u00b7 holding"
                                                      : "a speaker wasn't heard \u2014 retrying\u2026";
    }
  }
  postSyncStatus(status);
}

void RealAudioEngine::syncAligningStatus(const SyncHeard& found, const SyncAlignOutcome& outcome,
                                         int routedAudibleLocal, int worstRSSI, uint64_t gen) {
  // Only new velocities: the plan takes them before the status says anything.
  if (!outcome.trimStep && outcome.velocitiesChanged) rebuildPlan();
  double maxLag = 0;
  for (const auto& [uid, ms] : found.heard) maxLag = std::max(maxLag, ms);
  const std::string note = syncNote(int(found.shared.size()), found.keptViaPilot, routedAudibleLocal,
                                    int(found.heard.size()), found.keptBeyondSlots, found.sharedBeyondSlots,
                                    maxLag, worstRSSI);
  // Taken before any step was subtracted, so "correcting" names the offset found and not what
  // remains.
  const double maxdev = outcome.maxdevMs;
  std::string status, notice;
  // The follow-up is chosen under the lock but carried out after its release.
  enum class After { none, rebuild, locked } after = After::none;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen) return;
    syncMissStreak_ = 0;
    // Tested before the deviation, because the front pair can be nudged while every phase is
    // within 1 ms. Such a cycle does not count as locked.
    if (outcome.trimStep) {
      syncLockStreak_ = 0;
      lockNoticePending_ = true;
      status = Text::format("correcting %.0f ms\u2026", maxdev) + note;
      after = After::rebuild;
    } else if (maxdev <= 1.0) {
      ++syncLockStreak_;
      if (lockNoticePending_ && syncLockStreak_ >= 2) {
        // Cleared even when the 120 s pause suppresses the notice, so that lock is not announced
        // later. A new trim step arms it again.
        lockNoticePending_ = false;
        const uint64_t now = hostNow();
        if (now - lastLockNoticeHost_ > uint64_t(kLockNoticeSeconds * 1e9)) {
          lastLockNoticeHost_ = now;
          notice = Text::format("Sync locked \u00b1%.1f ms across the array.", std::max(maxdev, 0.1));
        }
      }
      // The floor of 0.01 keeps a tiny deviation such as 0.004 from printing as ±0.00.
      status = Text::format("locked \u00b1%.2f ms", std::max(maxdev, 0.01)) + note;
      lastLockStatus_ = status;
      after = After::locked;
    } else {
      // Offsets above 1 ms without a step end here: small ones the velocity follows, and large
      // ones not yet accepted or still inside the 60 s wait.
      syncLockStreak_ = 0;
      status = Text::format("drift %.0f ms \u2014 confirming\u2026", maxdev) + note;
    }
  }
  if (after == After::rebuild) rebuildPlan();
  if (after == After::locked) {
    if (!notice.empty()) notify(notice);
    // Trims are stored from here only once a cycle confirmed them; a fresh step waits for its
    // lock.
    persistSyncTrims();
  }
  postSyncStatus(status);
}
