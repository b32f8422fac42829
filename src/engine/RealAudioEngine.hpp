#pragma once
// RealAudioEngine: the engine that plays the system's sound through the array on the real audio
// system: construction, start (the array device over the tap and the routed outputs, the node
// streams, the render front end and the first plan, the IO block), the plan rebuild, stop,
// release and the recovery of an orphaned system output. Held by std::shared_ptr; timers,
// listeners, sender callbacks and queued jobs hold it weakly.
//
// Its static members are the pieces its start, its tasks and the store share without an
// engine: the system default output, the persisted tap-layout choices, the hardware volumes of
// the array's wired outputs (raised while it plays, restored after), the default input kept off
// Bluetooth, the tap volume turned into the render gain, the per-device number maps kept in the
// settings, the zone lag a node really plays with, the sync note, the microphone permission
// sentence and the task breadcrumb log.
//
// Threads: the object's public members are called on the main thread (start's work runs on the
// engine's start queue and its completion on the main loop); rebuildPlan from any normal thread
// without buildLock held; the IO block touches only the EngineCore. Every static may be called
// from any normal thread (never the IO thread). micUnavailableReason may block while a
// permission prompt is open.
//
// Locks: buildLock may be held while tapMapLock, the sent-tier book, the sender registry or a
// sender's lock are taken, never the reverse; the plan lock is EngineCore::planLock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/AggregateLayout.hpp"
#include "model/AggregateManager.hpp"
#include "model/AudioEngine.hpp"
#include "model/DeviceCapability.hpp"
#include "model/EngineState.hpp"
#include "model/OutputSwitcher.hpp"
#include "model/RoomEQProfile.hpp"
#include "model/TapLayout.hpp"
#include "model/TapLayoutReport.hpp"
#include "model/TapMap.hpp"
#include "model/PlayingRow.hpp"
#include "model/SceneSnapshot.hpp"
#include "nodes/NetNodeTier.hpp"
#include "platform/MainLoop.hpp"
#include "platform/audio/AudioTypes.hpp"
#include "render/EngineCore.hpp"
#include "render/LayoutMemory.hpp"
#include "render/RenderPlanBuilder.hpp"

class NetNodeSender;

// A hold of the engine's buildLock that marks the thread, so that rebuildPlan (which takes the
// lock itself and is not re-entrant) can assert in debug builds that its caller does not hold it.
class BuildLockGuard {
 public:
  explicit BuildLockGuard(std::mutex& lock);
  ~BuildLockGuard();
  BuildLockGuard(const BuildLockGuard&) = delete;
  BuildLockGuard& operator=(const BuildLockGuard&) = delete;
  // True while this thread holds a BuildLockGuard.
  static bool heldHere();

 private:
  std::mutex& lock_;
};

class RealAudioEngine : public std::enable_shared_from_this<RealAudioEngine> {
 public:
  using NoticeHandler = AudioEngine::NoticeHandler;
  using StartCompletion = AudioEngine::StartCompletion;

  // The engine's clock: host time (HostClock nanoseconds) and the date (seconds since 1970).
  // Tests hand in a manual clock.
  struct Clock {
    std::function<uint64_t()> hostNow;
    std::function<double()> wallNow;
  };

  // Construction: the calibration and capability maps from the settings, the real aggregate
  // manager and output switcher on the process's audio system, then the outputs' hardware
  // volumes an earlier run left raised are put back.
  static std::shared_ptr<RealAudioEngine> make();
  ~RealAudioEngine();
  RealAudioEngine(const RealAudioEngine&) = delete;
  RealAudioEngine& operator=(const RealAudioEngine&) = delete;

  double masterVolume() const;
  void setMasterVolume(double volume);
  NoticeHandler onNotice() const;
  void setOnNotice(NoticeHandler handler);

  // Starts the array with the request; done runs once on the main loop (none = it plays).
  void start(const EngineState& state, StartCompletion done);
  // Stops playing; keeps the array device, the plan, the front end and the request.
  void stop();
  // Removes the array device when it is not playing.
  void releaseArrayDevice();
  // After an unclean end: puts the user's output back; answers the default output's name (or
  // uid) afterwards, none when no output could be made default.
  std::optional<std::string> restoreOrphanedOutput(const std::set<std::string>& owned);
  // Builds the render plan from everything the engine knows and swaps it in. Not on the IO
  // thread, never with buildLock held.
  void rebuildPlan();

  // "10.7 ms" at 512 frames and 48 kHz ("–" before the first start); the rate in kHz.
  std::string engineLatency() const;
  int sampleRateKHz() const;

  // ---- Reports and switches (RealAudioEngineReports.cpp; any thread) ----
  std::vector<PlayingRow> playingReport(const std::string& uid, bool discrete);
  std::vector<std::string> activeFolds();
  double levelerRideDB();
  // "mic", "self" or "est".
  std::string latencyProvenance(const std::string& uid);
  double limiterReductionDB(const std::string& uid);
  std::optional<MeasureDSP::DeviceCapability> capability(const std::string& uid);
  std::string sourceMode();
  std::optional<SceneSnapshot> sceneSnapshot();
  bool b31OutsideLoop() const;
  void setB31OutsideLoop(bool on);
  std::optional<bool> b31OutsideLoopLive();
  bool layoutRenderOn() const;
  void setLayoutRenderOn(bool on);
  std::optional<bool> layoutRenderLive();

  EngineCore& core() { return core_; }
  bool isRunning() const;
  std::optional<AggregateLayout> lastLayout() const;
  std::map<std::string, int> netLaneMap() const;
  std::vector<std::shared_ptr<NetNodeSender>> netSenders() const;
  std::optional<LayoutRenderStatus> layoutStatusCache() const;

  // ---- Test seams ----
  void setClockForTesting(Clock clock);
  void notifyNamedForTesting(const std::string& uid, std::function<std::string(const std::string&)> sentence) {
    notifyNamed(uid, std::move(sentence));
  }
  // Adopts a request as a start or an apply would, without touching the array.
  void adoptStateForTesting(const EngineState& state) { adoptState(state); }
  // The sync-trim state the rebuild folds (velocities in ms per s, trims and the applied sums in ms).
  void setSyncTrimStateForTesting(std::map<std::string, double> velocities, std::map<std::string, double> trims);
  std::map<std::string, double> syncTrimMsForTesting() const;
  std::map<std::string, double> appliedSinceMsForTesting() const;
  std::map<std::string, double> pilotCarriersForTesting() const;

  // ---- Hardware (the process's audio system) ----
  // The uid of the system default output; none when it does not read.
  static std::optional<std::string> systemDefaultOutputUID();

  // The user's tap-layout choice under "tap.layout" ("9.1.6" or "7.1.4"); any other value or
  // none reads as automatic (none); setting none removes the key.
  static std::optional<TapLayout> persistedTapLayout();
  static void setPersistedTapLayout(std::optional<TapLayout> layout);
  // The last layout written to the tap and read back the same, under "tap.layout.written".
  static std::optional<TapLayout> writtenTapLayout();

  // Raises the given outputs (skipping Bluetooth, Bluetooth LE and AirPlay) to full volume,
  // unmuted, after restoring what an earlier raise left; every readable volume is kept under
  // "hw.savedVolumes" and every mute under "hw.savedMutes" (both written even when empty).
  static void normalizeHardwareVolumes(const std::vector<std::string>& outputUIDs);
  // Puts the kept volumes and mutes back on the devices that still exist and empties both maps.
  static void restoreHardwareVolumes();
  // When the system default input is a Bluetooth (or LE) device, makes the first built-in device
  // with input streams the default input; otherwise, or with no such device, changes nothing.
  static void pinDefaultInputAwayFromBT();

  // What pollTapVolume computed: the volume target stored into the front end and the
  // equal-loudness attenuation asked of it.
  struct TapVolumeReading {
    float target = 1;
    double attDB = 0;
  };
  // The tap's volume scalar and mute turned into the installed front end's volume target
  // (TapVolumeMakeup::makeup) and equal-loudness attenuation; none (and nothing changed) without
  // a front end, a tap that resolves or a volume that reads.
  static std::optional<TapVolumeReading> pollTapVolume(const std::string& tapUID, EngineCore& core);

  // ---- Settings maps ----
  // A text-to-number map kept as JSON data under key; empty when absent, not data or not an
  // object of numbers.
  static std::map<std::string, double> loadDoubleMap(const std::string& key);
  // Stores the map as JSON data; writes nothing when a value is not finite.
  static void saveDoubleMap(const std::map<std::string, double>& map, const std::string& key);

  // ---- Nodes, sync and tasks ----
  // The zone lag (ms) a node plays with: its live sender's lag in force when above 0, else the
  // lag its configuration asks for.
  static int zoneLagInForce(const std::string& uid);
  // The sync tracker's status tail (SyncNote::text).
  static std::string syncNote(int ambiguous, int pilotCount, int routedAudible, int heard, int beyondSlots,
                              int beyondShared, double maxLag, int worstRSSI);
  // Why the microphone cannot be used; none when it can. Asks (and waits) when the permission
  // is not determined yet.
  static std::optional<std::string> micUnavailableReason();

  // Appends "<UTC time> <text>\n" to "task_debug.log" beside "room_eq_v2.json" (one write to a
  // file opened for appending; a missing file is created whole with its first line; the folder
  // is never created). Every failure is ignored.
  static void taskBreadcrumb(const std::string& text);
  static void taskBreadcrumb(const std::string& text, double secondsSince1970);
  // The breadcrumb line: ISO 8601 UTC to the second with "Z", a space, the text, a line feed.
  static std::string breadcrumbLine(const std::string& text, double secondsSince1970);
  static std::string breadcrumbPath();

 private:
  RealAudioEngine();

  // ---- Start (RealAudioEngineStart.cpp) ----
  std::optional<EngineError> runStart(const EngineState& state);
  std::optional<EngineError> capturePermission();
  void adoptState(const EngineState& state);
  void resolveRoomEQ(const EngineState& state);
  void applyFrontEndSettings(RenderFrontEnd& front, const EngineState& state);
  void stopNetSenders();
  void cleanupAfterFailedStart();
  // Stops and removes the IO block on the array device when there is one.
  void stopIOBlock();
  // The stereo tier of a node: what its poller's status line negotiates, with the zone rule.
  static NetNode::Tier advertisedTier(const std::string& uid);
  static std::string displayName(const std::string& uid);
  // Steps 21-23 of a start: the zone notices, the jitter lines and the light-tier notices.
  void postNodeNotices(const EngineState& state, const std::vector<std::string>& nodes,
                       const std::map<std::string, NetNode::Tier>& tiers, int wholeHomeStepMs);

  // ---- The default-output guard (RealAudioEngineGuard.cpp) ----
  void installGuard(const std::string& tapUID);
  void removeGuard();
  void defaultOutputChanged();

  // ---- Notices (RealAudioEngineReports.cpp) ----
  void notify(const std::string& text);
  // The sentence made from the device's display name: its audio-system name, else the uid's
  // first 12 characters.
  void notifyNamed(const std::string& uid, std::function<std::string(const std::string&)> sentence);
  void setTapState(const TapMap& map, const TapLayoutReport& report, AudioDeviceID device);

  // ---- Seams filled by later work: each does what is said here until then ----
  bool validCalArrival(const std::string&) { return false; }  // no usable arrival yet
  void resolveTapLayout(AudioDeviceID tapID, int channels);  // setTapState(legacy 7.1.4, fresh report, tap id)
  std::map<std::string, double> effectiveAlignment(const EngineState&) { return {}; }
  void publishTapLatency() {}
  void installCoreAudioWatchers(const EngineState&) {}
  void removeCoreAudioWatchersLocked() {}
  void startVolumePolling(const std::string&) {}
  void stopVolumePolling() {}
  void endDemo() {}
  void startSyncTracker() {}
  void stopSyncTracker(bool) {}
  void latencyDriftCheck() {}
  void resetSyncBaseline() {}
  void persistSyncTrims() {}
  void noteAcousticCeiling(const EngineState&) {}

  uint64_t hostNow() const;

  // ---- The request and the volume ----
  std::atomic<double> masterVolume_{1.0};
  mutable std::mutex noticeLock_;
  NoticeHandler onNotice_;

  // ---- Devices and the render core ----
  std::unique_ptr<AggregateManaging> manager_;
  std::unique_ptr<OutputSwitching> switcher_;
  EngineCore core_;
  Clock clock_;

  // ---- Under buildLock ----
  mutable std::mutex buildLock_;
  std::vector<std::shared_ptr<NetNodeSender>> netSenders_;
  std::map<std::string, int> netLaneMap_;
  std::map<std::string, int> netLaneCeiling_;
  int wholeHomeStepMs_ = 0;
  std::optional<EngineState> lastState_;
  std::optional<AggregateLayout> lastLayout_;
  std::optional<std::string> intendedMasterUID_;
  CarriedStates carriedStates_;
  std::map<std::string, double> reportedMsCache_;
  bool syncWanted_ = false;
  LayoutMemory layoutMemory_;
  LayoutRampMemory layoutRampMemory_;
  std::optional<LayoutRenderStatus> layoutStatusCache_;
  bool layoutSwitch_ = false;
  bool b31OutsideLoop_ = false;
  // The rebuild's inputs kept across rebuilds.
  std::map<std::string, double> trimVelocityMsPerSec_;
  uint64_t lastVelFoldHost_ = 0;
  std::map<std::string, double> syncTrimMs_;
  std::map<std::string, double> appliedSinceMs_;
  std::map<std::string, double> pilotGainMul_;
  std::map<std::string, bool> btIsBluetooth_;
  std::map<std::string, double> lastPilotCarriers_;
  std::set<std::string> failedOverUIDs_;
  double lastVolumeScalar_ = 1.0;

  // ---- Calibration and capability (loaded at construction) ----
  std::map<std::string, double> calArrivalMs_, calArrivalMarginMs_, calLevelDB_;
  std::map<std::string, MeasureDSP::DeviceCapability> capabilityMap_;

  // ---- Room EQ ----
  std::map<std::string, RoomEQProfile> roomProfiles_, roomProfilesV2_, roomEQByUID_;
  std::atomic<bool> legacyEQNoticeShown_{false};

  // ---- Audio-system watchers ----
  std::mutex watcherLock_;
  std::string lastWatcherSig_;

  // ---- IO (start, stop and teardown run one at a time on the main thread or the start queue) ----
  mutable std::mutex ioLock_;
  std::optional<AudioIOProcID> ioProc_;

  // ---- The tap ----
  mutable std::mutex tapMapLock_;
  TapMap tapMap_ = TapMap::legacy714;
  TapLayoutReport tapLayoutReport_;
  AudioDeviceID tapDeviceID_ = 0;

  // ---- The default-output guard ----
  mutable std::mutex guardLock_;
  std::optional<std::string> guardTapUID_;
  bool guardInstalled_ = false;
  std::optional<AudioListenerID> guardListener_;
  double lastReassert_ = -1e300;  // the distant past

  // ---- Switches outside the request ----
  std::atomic<bool> layoutRenderOn_{false};

  // ---- The leveler's debug lines (DRC_DEBUG, read once at construction) ----
  bool drcDebug_ = false;
  std::optional<MainLoop::TimerId> debugTimer_;  // main loop only
  void startDebugDrain();
  // Drains the installed front end's ring to standard error; with final, also says how many
  // lines the ring dropped. Main loop only.
  void drainDebugLines(bool final);

  // ---- Reports ----
  mutable std::mutex reportLock_;
  std::string latencyString_ = "\u2013";
  int kHz_ = 48;
  bool startEraPublish_ = false;
  std::optional<MainLoop::TimerId> latencyTimer_;
};
