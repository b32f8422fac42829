// RealAudioEngine's object: construction and teardown, the master volume and the notice
// callback, the tap state, and the reports start and stop leave behind. The start, the plan
// rebuild and the stop live in RealAudioEngineStart.cpp, RealAudioEngineRebuild.cpp and
// RealAudioEngineStop.cpp. Main thread unless a member says otherwise.
#include "engine/RealAudioEngine.hpp"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "model/DeviceCapability.hpp"
#include "platform/HostClock.hpp"
#include "platform/Log.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace {

// Counts the guards alive on this thread. Being thread-local, it needs no lock and says nothing
// about other threads.
thread_local int buildLockDepth = 0;

// Absent data and unreadable data both end as an empty map. Parsing with exceptions off yields a
// discarded value instead of throwing, so a damaged setting cannot stop the engine's construction.
std::map<std::string, MeasureDSP::DeviceCapability> storedCapabilities() {
  auto data = Settings::standard().dataValue("capability.map");
  if (!data) return {};
  const auto j = nlohmann::json::parse(data->begin(), data->end(), nullptr, /*allow_exceptions=*/false);
  return MeasureDSP::capabilityMapFromJson(j);  // anything undecodable gives an empty map
}

}  // namespace

// The depth rises only once the mutex is owned. The mutex is a plain std::mutex, so a second guard
// on the same lock and thread must not be made.
BuildLockGuard::BuildLockGuard(std::mutex& lock) : lock_(lock) {
  lock_.lock();
  ++buildLockDepth;
}

// Undoes the constructor in reverse, so the depth is lowered while the lock is still owned.
BuildLockGuard::~BuildLockGuard() {
  --buildLockDepth;
  lock_.unlock();
}

// Answers for the calling thread only, and for a guard on any engine's lock, since the count is
// not kept per mutex. Useful for checking the rule that a method must not be entered with
// buildLock held.
bool BuildLockGuard::heldHere() { return buildLockDepth > 0; }

// The constructor is private, so std::make_shared could not reach it. Shared ownership is needed
// from the start because timers and posted jobs use weak_from_this.
std::shared_ptr<RealAudioEngine> RealAudioEngine::make() { return std::shared_ptr<RealAudioEngine>(new RealAudioEngine()); }

// The two empty clock members are seams: with no injected scheduler, afterOnMain falls back to the
// main loop. The maps are filled without buildLock because no other thread can know the object
// yet.
RealAudioEngine::RealAudioEngine()
    : manager_(std::make_unique<RealAggregateManager>()),
      switcher_(std::make_unique<RealOutputSwitcher>()),
      clock_{[] { return HostClock::now(); },
             [] {
               // Where a main loop exists its own wall clock is used, so this time agrees with the
               // loop's; a process without one reads the host's.
               if (!MainLoop::hasMain()) return HostClock::wallNow();
               return std::chrono::duration<double>(MainLoop::main().wallNow().time_since_epoch()).count();
             },
             {},
             {}} {
  calArrivalMs_ = loadDoubleMap("cal.arrivalMs");
  calArrivalMarginMs_ = loadDoubleMap("cal.arrivalMarginMs");
  calLevelDB_ = loadDoubleMap("cal.levelDB");
  capabilityMap_ = storedCapabilities();
  drcDebug_ = std::getenv("DRC_DEBUG") != nullptr;  // present with any value
  restoreHardwareVolumes();
}

// Teardown runs from the callers inwards: timers, guard and watchers go first so that none acts on
// a half-dismantled engine, then the IO block, and last the things it played through. The hasMain
// checks allow an engine to end where no main loop exists.
RealAudioEngine::~RealAudioEngine() {
  // Timers are cancelled by id: their closures hold the engine weakly and end by themselves.
  if (latencyTimer_ && MainLoop::hasMain()) MainLoop::main().cancel(*latencyTimer_);
  if (debugTimer_ && MainLoop::hasMain()) MainLoop::main().cancel(*debugTimer_);
  if (volTimer_ && MainLoop::hasMain()) MainLoop::main().cancel(*volTimer_);
  if (demoTimer_ && MainLoop::hasMain()) MainLoop::main().cancel(*demoTimer_);
  // The guard's listener goes first: putting the user's output back below must not reach it.
  removeGuard();
  {
    std::lock_guard<std::mutex> l(watcherLock_);
    removeAudioSystemWatchersLocked();
  }
  // The IO block runs on the array device, so it has to stop before the device is destroyed at the
  // end.
  stopIOBlock();
  restoreHardwareVolumes();
  switcher_->restore();
  manager_->destroy();
}

double RealAudioEngine::masterVolume() const { return masterVolume_.load(); }
void RealAudioEngine::setMasterVolume(double volume) { masterVolume_.store(volume); }

// Returns a copy, so the caller can invoke the handler after the lock is released; a handler that
// sets a new one then does not deadlock.
AudioEngine::NoticeHandler RealAudioEngine::onNotice() const {
  std::lock_guard<std::mutex> l(noticeLock_);
  return onNotice_;
}

void RealAudioEngine::setOnNotice(NoticeHandler handler) {
  std::lock_guard<std::mutex> l(noticeLock_);
  onNotice_ = std::move(handler);
}

// The three values change under one hold of the lock, so a reader taking tapMapLock never pairs a
// new map with an old device or report.
void RealAudioEngine::setTapState(const TapMap& map, const TapLayoutReport& report, AudioDeviceId device) {
  std::lock_guard<std::mutex> l(tapMapLock_);
  tapMap_ = map;
  tapLayoutReport_ = report;
  tapDeviceID_ = device;
}


uint64_t RealAudioEngine::hostNow() const { return clock_.hostNow(); }

// Takes the injected scheduler when the clock has one, which lets a test decide when delayed jobs
// run; otherwise the main loop must exist.
void RealAudioEngine::afterOnMain(double seconds, std::function<void()> job) {
  if (clock_.after) {
    clock_.after(seconds, std::move(job));
  } else {
    MainLoop::main().after(seconds, std::move(job));
  }
}

std::string RealAudioEngine::engineLatency() {
  std::lock_guard<std::mutex> l(reportLock_);
  return latencyString_;
}

int RealAudioEngine::sampleRateKHz() {
  std::lock_guard<std::mutex> l(reportLock_);
  return kHz_;
}

// Running means that an IO block is registered, whatever the request or the plan says. It takes
// ioLock and not buildLock, so it does not wait for a rebuild.
bool RealAudioEngine::isRunning() const {
  std::lock_guard<std::mutex> l(ioLock_);
  return processHandle_.has_value();
}

// Like the getters after it, copies under buildLock, so a caller already holding that lock would
// deadlock.
std::optional<AggregateLayout> RealAudioEngine::lastLayout() const {
  BuildLockGuard l(buildLock_);
  return lastLayout_;
}

std::map<std::string, int> RealAudioEngine::netLaneMap() const {
  BuildLockGuard l(buildLock_);
  return netLaneMap_;
}

// The copied shared pointers keep the senders alive for the caller even if the engine drops its
// own list meanwhile.
std::vector<std::shared_ptr<NetNodeSender>> RealAudioEngine::netSenders() const {
  BuildLockGuard l(buildLock_);
  return netSenders_;
}

std::optional<LayoutRenderStatus> RealAudioEngine::layoutStatusCache() const {
  BuildLockGuard l(buildLock_);
  return layoutStatusCache_;
}

// Takes no lock, so the clock has to be set before any other thread reads it.
void RealAudioEngine::setClockForTesting(Clock clock) { clock_ = std::move(clock); }

void RealAudioEngine::setSyncTrimStateForTesting(std::map<std::string, double> velocities,
                                                 std::map<std::string, double> trims) {
  BuildLockGuard l(buildLock_);
  trimVelocityMsPerSec_ = std::move(velocities);
  syncTrimMs_ = std::move(trims);
}

std::map<std::string, double> RealAudioEngine::syncTrimMsForTesting() const {
  BuildLockGuard l(buildLock_);
  return syncTrimMs_;
}

std::map<std::string, double> RealAudioEngine::appliedSinceMsForTesting() const {
  BuildLockGuard l(buildLock_);
  return appliedSinceMs_;
}

std::map<std::string, double> RealAudioEngine::pilotCarriersForTesting() const {
  BuildLockGuard l(buildLock_);
  return lastPilotCarriers_;
}

// One hold of the lock covers the whole snapshot, so the counters and sets belong to the same
// moment. The order must match the struct's members, as they are filled by position.
RealAudioEngine::SyncBookForTesting RealAudioEngine::syncBookForTesting() const {
  BuildLockGuard l(buildLock_);
  return {syncGen_,      syncWanted_,     failedOverUIDs_, probationUIDs_, btReconnecting_,
          btLostPending_, reconnectCalls_, trackerStops_,   trackerStarts_, rebuilds_};
}

// Replaces both maps whole, in memory only; entries loaded at construction are not merged in.
void RealAudioEngine::setCalibrationForTesting(std::map<std::string, double> arrivalMs,
                                               std::map<std::string, double> marginMs) {
  BuildLockGuard l(buildLock_);
  calArrivalMs_ = std::move(arrivalMs);
  calArrivalMarginMs_ = std::move(marginMs);
}

RealAudioEngine::AlignmentFiguresForTesting RealAudioEngine::alignmentFiguresForTesting() const {
  AlignmentFiguresForTesting f;
  {
    BuildLockGuard l(buildLock_);
    f.lastMaxBaseMs = lastMaxBaseMs_;
    f.lastStaticMaxBaseMs = lastStaticMaxBaseMs_;
    f.lastNodeBaseMs = lastNodeBaseMs_;
    f.lastSpeakerDelayMs = lastSpeakerDelayMs_;
    f.publishedLatencyFrames = publishedLatencyFrames_;
    f.publishedLatencyMs = publishedLatencyMs_;
  }
  return f;
}

// publishTapLatency expects buildLock to be held, so the figures are set and published under the
// same guard, with no rebuild able to change them in between.
void RealAudioEngine::publishTapLatencyForTesting(double maxBaseMs, int wholeHomeStepMs, double speakerDelayMs) {
  BuildLockGuard l(buildLock_);
  lastMaxBaseMs_ = maxBaseMs;
  lastSpeakerDelayMs_ = speakerDelayMs;
  wholeHomeStepMs_ = wholeHomeStepMs;
  publishTapLatency();
}

// ---- The leveler's debug lines ----------------------------------------------------------------

namespace {

// How often the debug lines are drained while the array plays.
constexpr double kDebugDrainSeconds = 0.25;

}  // namespace

// The work is posted because debugTimer is checked and set on the main loop. That makes repeated
// calls harmless: a second job finds the timer and returns.
void RealAudioEngine::startDebugDrain() {
  if (!drcDebug_) return;
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak] {
    auto self = weak.lock();
    if (!self || self->debugTimer_) return;
    // The timer captures the weak pointer, not self. A strong one would keep the engine alive for
    // as long as the timer repeats, and the destructor that cancels it would never run.
    self->debugTimer_ = MainLoop::main().every(kDebugDrainSeconds, [weak] {
      if (auto engine = weak.lock()) engine->drainDebugLines(false);
    });
  });
}

// Does nothing without a front end or a ring. The drop count is read after the drain, so it is the
// last line written.
void RealAudioEngine::drainDebugLines(bool final) {
  auto front = core_.currentFront();
  if (!front || !front->debugRing) return;
  front->debugRing->drain([](const std::string& line) { Log::line("drc", line); });
  if (final) Log::line("drc", std::to_string(front->debugRing->dropped()) + " lines dropped");
}
