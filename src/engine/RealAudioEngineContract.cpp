// RealAudioEngine's remaining answers to the engine contract: the meters and truths of the
// render core, the sync and clock state, the tap's layout and activity, the layout glide, the
// measurement of a device, tasks and the node hooks. Each takes the plan or front end by
// reference under the plan lock (or copies an engine map under its lock) and computes after.
#include <sys/stat.h>

#include <algorithm>

#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "model/RoomEQLoader.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/Settings.hpp"
#include "platform/WorkPool.hpp"

namespace {

// The core's meters read low against the panels' scale; the contract's levels are scaled up
// and capped at full scale.
double scaledLevel(float reading) { return std::min(double(reading) * 1.4, 1.0); }

}  // namespace

double RealAudioEngine::rms(const std::string& uid) { return scaledLevel(core_.readRMS(uid)); }

bool RealAudioEngine::limiting(const std::string& uid) { return core_.limiting(uid); }

double RealAudioEngine::channelRms(const std::string& uid, int channel) {
  return scaledLevel(core_.readChannelRMS(uid, channel));
}

BusLevels RealAudioEngine::busLevels() {
  const auto b = core_.busLevels();
  return BusLevels{b.voice, b.left, b.right};
}

std::vector<std::map<std::string, double>> RealAudioEngine::laneTruth(const std::string& uid) {
  auto plan = core_.currentPlan();
  if (!plan) return {};
  std::vector<std::map<std::string, double>> lanes;
  for (const auto& d : plan->devices) {
    if (d.uid != uid) continue;
    // The plan's figures of each output channel.
    for (const auto& c : d.channels) {
      lanes.push_back({{"channel", c.index},      {"gainTarget", c.gainTarget}, {"cfGain", c.cfGain},
                       {"bedSideW", c.bedSideW},  {"bedCtrW", c.bedCtrW},       {"pureSideW", c.pureSideW},
                       {"pureCtrW", c.pureCtrW},  {"subShareW", c.subShareW}});
    }
  }
  return lanes;
}

std::map<std::string, double> RealAudioEngine::frontTruth() { return core_.frontTruth(); }

DeviceMeasurement RealAudioEngine::heldFigures(const std::string& uid) {
  DeviceMeasurement m;
  BuildLockGuard l(buildLock_);
  m.measuredArrivalMs = validCalArrival(uid);
  if (auto it = calLevelDB_.find(uid); it != calLevelDB_.end()) m.levelTrimDB = it->second;
  if (auto it = roomProfilesV2_.find(uid); it != roomProfilesV2_.end()) m.eqSections = int(it->second.sections.size());
  if (auto it = syncTrimMs_.find(uid); it != syncTrimMs_.end()) m.syncTrimMs = it->second;
  if (auto it = reportedMsCache_.find(uid); it != reportedMsCache_.end() && it->second > 0) m.reportedMs = it->second;
  if (auto it = lastSyncVia_.find(uid); it != lastSyncVia_.end()) m.syncVia = it->second;
  if (auto it = clockSkewMsPerSec_.find(uid); it != clockSkewMsPerSec_.end()) m.clockPPM = it->second * 1000.0;
  return m;
}

DeviceMeasurement RealAudioEngine::heldMeasurement(const std::string& uid) {
  DeviceMeasurement m = heldFigures(uid);
  m.reportedMs.reset();
  return m;
}

DeviceMeasurement RealAudioEngine::measurement(const std::string& uid) {
  DeviceMeasurement m = heldFigures(uid);
  // The audio system and the settings are read with the lock released.
  if (!m.reportedMs) {
    if (auto id = RealEngineHAL::deviceID(uid)) m.reportedMs = RealEngineHAL::reportedOutputLatencyMs(*id);
  }
  if (auto date = Settings::standard().dateValue("cal.date")) {
    m.calibratedAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*date)));
  }
  return m;
}

std::optional<TuneCurve> RealAudioEngine::tuneCurve(const std::string& uid) {
  // At the last layout's rate, else 48 kHz. The panels ask on every meter tick: the file is read
  // and parsed again only when its version (identity, size, modification time) changed. The
  // version is taken before the read, so a write between the two is read on the next call.
  const auto layout = lastLayout();
  const double rate = layout ? layout->sampleRate : RealEngineHAL::kFallbackSampleRate;
  const std::string path = RoomEQLoader::v2Path();
  TuneFileVersion version;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    version = {true, uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
               int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  {
    std::lock_guard<std::mutex> l(tuneCurveLock_);
    if (auto it = tuneCurves_.find(uid); it != tuneCurves_.end()) {
      const ReadTuneCurve& read = it->second;
      if (read.path == path && read.version == version && read.sampleRate == rate) return read.curve;
    }
  }
  auto curve = version.exists ? RoomEQLoader::correctionCurve(uid, rate, path) : std::nullopt;
  std::lock_guard<std::mutex> l(tuneCurveLock_);
  tuneCurves_[uid] = ReadTuneCurve{path, version, rate, curve};
  return curve;
}

std::set<TaskKind> RealAudioEngine::supportedTasks() { return {TaskKind::reb, TaskKind::cal, TaskKind::tun}; }

std::string RealAudioEngine::syncStatus() {
  std::lock_guard<std::mutex> l(reportLock_);
  return syncStatus_;
}

bool RealAudioEngine::nodeClockLocked() {
  const auto senders = netSenders();  // copied under buildLock
  return std::all_of(senders.begin(), senders.end(), [](const auto& s) { return s->clockLocked(); });
}

TapLayoutReport RealAudioEngine::tapLayoutReport() {
  std::lock_guard<std::mutex> l(tapMapLock_);
  return tapLayoutReport_;
}

TapActivity RealAudioEngine::tapActivity() {
  auto front = core_.currentFront();
  if (!front) return TapActivity();
  TapActivity a;
  a.rears = front->rearsActive;
  a.wides = front->widesActive;
  a.topRows.assign(front->topRowsActive.begin(), front->topRowsActive.end());
  a.latchedRows = front->topRowsLatched;
  a.discrete = front->discreteActive;
  return a;
}

void RealAudioEngine::setTapLayout(std::optional<TapLayout> layout) {
  setPersistedTapLayout(layout);
  AudioDeviceId tapID = 0;
  {
    std::lock_guard<std::mutex> l(tapMapLock_);
    tapID = tapDeviceID_;
  }
  const auto aggregate = lastLayout();
  if (!isRunning() || !aggregate || tapID == 0) return;
  resolveTapLayout(tapID, aggregate->tapInputChannels);
  rebuildPlan();
}

std::optional<LayoutRenderStatus> RealAudioEngine::layoutRenderStatus() { return layoutStatusCache(); }

std::optional<LayoutKernelState> RealAudioEngine::layoutKernelState() {
  if (!core_.currentFront()) return std::nullopt;
  return core_.layoutKernelState();
}

std::optional<LayoutGlideReport> RealAudioEngine::layoutGlide() {
  if (!core_.currentFront()) return std::nullopt;
  return core_.layoutGlide();
}

void RealAudioEngine::cancelTask() {
  std::lock_guard<std::mutex> l(taskCancelLock_);
  taskCancelRequested_ = true;
}

void RealAudioEngine::dispatchSyncCycle(std::weak_ptr<RealAudioEngine> engine) {
  WorkPool::utility().async([engine = std::move(engine)] {
    if (auto self = engine.lock()) self->syncCycle();
  });
}
