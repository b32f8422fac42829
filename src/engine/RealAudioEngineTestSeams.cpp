// RealAudioEngine's test seams that read or set its state under its locks: what the tests and
// benchmarks of the tasks, the sync tracker, the alignment and the watchers look at and set.
#include "engine/RealAudioEngine.hpp"

// Returns a copy made under the build lock, so a test can go through it while the engine goes on
// changing the original.
std::map<std::string, double> RealAudioEngine::calArrivalMsForTesting() const {
  BuildLockGuard l(buildLock_);
  return calArrivalMs_;
}

std::map<std::string, double> RealAudioEngine::calLevelDBForTesting() const {
  BuildLockGuard l(buildLock_);
  return calLevelDB_;
}

std::optional<EngineState> RealAudioEngine::lastStateForTesting() const {
  BuildLockGuard l(buildLock_);
  return lastState_;
}

std::map<std::string, double> RealAudioEngine::lastSyncResidualsForTesting() const {
  BuildLockGuard l(buildLock_);
  return lastSyncResiduals_;
}

// Passing no layout makes takeBack refuse, as after releaseArrayDevice, but nothing is published
// to the render core here, so a plan already there stays.
void RealAudioEngine::setLastLayoutForTesting(std::optional<AggregateLayout> layout) {
  BuildLockGuard l(buildLock_);
  lastLayout_ = std::move(layout);
}

double RealAudioEngine::lastTuneMatchDBForTesting() const {
  BuildLockGuard l(buildLock_);
  return lastTuneMatchDB_;
}

// Each map is replaced whole, so entries left out are gone. Stopping clears reportedMsCache_, so a
// test that needs it sets it after the stop.
void RealAudioEngine::setMeasurementFiguresForTesting(std::map<std::string, double> reportedMsCache,
                                                      std::map<std::string, double> clockSkewMsPerSec,
                                                      std::map<std::string, std::string> syncVia) {
  BuildLockGuard l(buildLock_);
  reportedMsCache_ = std::move(reportedMsCache);
  clockSkewMsPerSec_ = std::move(clockSkewMsPerSec);
  lastSyncVia_ = std::move(syncVia);
}

void RealAudioEngine::setCalLevelsForTesting(std::map<std::string, double> levels) {
  BuildLockGuard l(buildLock_);
  calLevelDB_ = std::move(levels);
}

void RealAudioEngine::notifyNamedForTesting(const std::string& uid,
                                            std::function<std::string(const std::string&)> sentence) {
  notifyNamed(uid, std::move(sentence));
}

// No lock is taken, so the stub must be in place before another thread can use it.
void RealAudioEngine::setSyncCorrectStubForTesting(std::function<std::optional<SyncAlignOutcome>()> stub) {
  syncCorrectStub_ = std::move(stub);
}

// One lock covers the three streaks, so no other holder of it sees a half-set mixture.
void RealAudioEngine::setSyncStreaksForTesting(SyncStreaksForTesting s) {
  BuildLockGuard l(buildLock_);
  micFailStreak_ = s.micFail;
  syncMissStreak_ = s.miss;
  syncLockStreak_ = s.lock;
}

// Measures with the generation current at the call. The lock is released before syncMeasure runs,
// so syncGen_ can move on during the measurement.
RealAudioEngine::SyncHeard RealAudioEngine::syncMeasureForTesting(const std::vector<float>& mic,
                                                                  uint64_t micStartHost) {
  uint64_t gen = 0;
  {
    BuildLockGuard l(buildLock_);
    gen = syncGen_;
  }
  return syncMeasure(mic, micStartHost, gen);
}

// Filled by position: the order here must match the struct's fields. The single lock makes the
// values belong to the same moment.
RealAudioEngine::BluetoothBookForTesting RealAudioEngine::bluetoothBookForTesting() const {
  BuildLockGuard l(buildLock_);
  return {failoverCount_, btLastFlush_, lastAnyFlush_, btLagBaseline_};
}

void RealAudioEngine::setLastRoutedSigForTesting(std::string sig) {
  BuildLockGuard l(buildLock_);
  lastRoutedSig_ = std::move(sig);
}

// The build lock is held across the call, so validCalArrival must not wait for another thread that
// needs it.
std::optional<double> RealAudioEngine::validCalArrivalForTesting(const std::string& uid) {
  BuildLockGuard l(buildLock_);
  return validCalArrival(uid);
}

std::map<std::string, double> RealAudioEngine::effectiveAlignmentForTesting(const EngineState& state) {
  BuildLockGuard l(buildLock_);
  return effectiveAlignment(state);
}

double RealAudioEngine::lastVolumeScalarForTesting() const {
  BuildLockGuard l(buildLock_);
  return lastVolumeScalar_;
}

// Uses the lock under which a stop removes the watchers, so the list is seen before or after that
// removal, not midway.
std::vector<AudioListenerID> RealAudioEngine::watchersForTesting() {
  std::lock_guard<std::mutex> l(watcherLock_);
  return coreAudioWatchers_;
}

// Guarded by its own lock, not the build lock. A stop resets the tap report but passes the map on,
// so it can still be read afterwards.
TapMap RealAudioEngine::tapMapForTesting() const {
  std::lock_guard<std::mutex> l(tapMapLock_);
  return tapMap_;
}
