// RealAudioEngine taken down again: stop (playing ends; the array device, the plan, the front
// end and the request stay for the next start or rebuild; a restart's stop keeps the system
// output on the tap and the published latency, any other stop withdraws both), the release of the array device, and
// the recovery of a system output an unclean end left on one of the program's own devices.
// Main thread.
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "nodes/link/TierBook.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/audio/AudioSystem.hpp"

void RealAudioEngine::stop() { stopPlaying(false); }

void RealAudioEngine::stopForRestart() { stopPlaying(true); }

void RealAudioEngine::releaseHeldOutput() {
  if (!outputHeld_.exchange(false) || isRunning()) return;
  withdrawTapLatency(RealEngineHAL::findTapUID());
  switcher_->restore();
}

void RealAudioEngine::stopPlaying(bool keepOutput) {
  // 1-4.
  NetNode::snapshotSeniority();
  stopNetSenders();
  persistSyncTrims();
  stopVolumePolling();
  // 5.
  {
    std::lock_guard<std::mutex> l(watcherLock_);
    removeAudioSystemWatchersLocked();
    lastWatcherSig_.clear();
  }
  // 6. The tap state starts again, keeping its map.
  TapMap map;
  {
    std::lock_guard<std::mutex> l(tapMapLock_);
    map = tapMap_;
  }
  setTapState(map, TapLayoutReport(), 0);
  // 7.
  {
    BuildLockGuard l(buildLock_);
    syncWanted_ = false;
  }
  stopSyncTracker(true);
  // 8.
  {
    std::lock_guard<std::mutex> l(reportLock_);
    if (latencyTimer_) MainLoop::main().cancel(*latencyTimer_);
    latencyTimer_.reset();
  }
  // 9-14 (the leveler's last debug lines once the IO has stopped).
  std::optional<std::string> tapUID;
  {
    std::lock_guard<std::mutex> l(guardLock_);
    tapUID = guardTapUID_;
  }
  removeGuard();
  stopIOBlock();
  if (debugTimer_) {
    MainLoop::main().cancel(*debugTimer_);
    debugTimer_.reset();
    drainDebugLines(true);
  }
  endDemo();
  restoreHardwareVolumes();
  {
    BuildLockGuard l(buildLock_);
    reportedMsCache_.clear();
  }
  // A restart keeps the tap as the system output: handed back for the moment between stop and
  // start, the session manager moves the players' streams to the user's device and, when that
  // device is mono, brings them back to the tap as one mono channel.
  // Players see no array latency once the array is stopped; a restart keeps the figure for
  // the start that follows.
  outputHeld_.store(keepOutput);
  if (!keepOutput) {
    withdrawTapLatency(tapUID ? tapUID : RealEngineHAL::findTapUID());
    switcher_->restore();
  }
  // The run's senders, rings and the audio system's buffers are gone: their pages go back now,
  // or the next run's differently placed blocks would raise the program's memory at each start.
  releaseFreeHeap();
}

void RealAudioEngine::releaseArrayDevice() {
  if (isRunning()) return;
  manager_->destroy();
  {
    BuildLockGuard l(buildLock_);
    lastLayout_.reset();
  }
  core_.publish(nullptr);
}

std::optional<std::string> RealAudioEngine::restoreOrphanedOutput(const std::set<std::string>& owned) {
  switcher_->restore();
  auto sys = sharedAudioSystem();
  auto nameOf = [](AudioDeviceId id, const std::string& uid) {
    return RealEngineHAL::stringProp(id, RealEngineHAL::TextProperty::name).value_or(uid);
  };
  // The default output is already someone else's: nothing to do.
  if (auto current = sys->defaultOutputDevice(); current && *current != 0) {
    if (auto uid = RealEngineHAL::stringProp(*current, RealEngineHAL::TextProperty::uid); uid && !owned.count(*uid)) {
      return nameOf(*current, *uid);
    }
  }
  std::vector<std::pair<AudioDeviceId, std::string>> candidates;
  for (AudioDeviceId id : RealEngineHAL::allDeviceIDs()) {
    auto uid = RealEngineHAL::stringProp(id, RealEngineHAL::TextProperty::uid);
    if (!uid || owned.count(*uid)) continue;
    if (RealEngineHAL::u32Prop(id, RealEngineHAL::NumberProperty::streams, AudioScope::output) == 0) continue;
    candidates.emplace_back(id, *uid);
  }
  if (candidates.empty()) return std::nullopt;
  auto chosen = candidates.front();
  for (const auto& c : candidates) {
    if (RealEngineHAL::transportType(c.first) == RealEngineHAL::kTransportBuiltIn) {
      chosen = c;
      break;
    }
  }
  if (sys->setDefaultOutputDevice(chosen.first) != AudioError::ok) return std::nullopt;
  return nameOf(chosen.first, chosen.second);
}
