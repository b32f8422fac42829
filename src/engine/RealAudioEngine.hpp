#pragma once
// RealAudioEngine: the engine that plays the system's sound through the array on the real audio
// system: construction, start (the array device over the tap and the routed outputs, the node
// streams, the render front end and the first plan, the IO block), the plan rebuild, stop,
// release and the recovery of an orphaned system output. Held by std::shared_ptr; timers,
// listeners, sender callbacks and queued jobs hold it weakly.
//
// The pieces its start, its tasks and the store share without an engine are the statics of its
// base RealAudioEngineShared; what it keeps under buildLock besides the senders and the request
// is RealAudioEngineBuildState, its state groups under locks of their own
// RealAudioEngineLockedState.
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
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineTask.hpp"
#include "engine/RealAudioEngineBuildState.hpp"
#include "engine/RealAudioEngineLockedState.hpp"
#include "engine/RealAudioEngineShared.hpp"
#include "engine/RealAudioEngineValues.hpp"
#include "measure/CalAnalysis.hpp"
#include "measure/ClockKF.hpp"
#include "measure/RemoteCalSession.hpp"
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
#include "nodes/link/ProbeStatus.hpp"
#include "nodes/link/Tier.hpp"
#include "platform/MainLoop.hpp"
#include "platform/audio/AudioTypes.hpp"
#include "render/EngineCore.hpp"
#include "render/LayoutMemory.hpp"
#include "render/RenderPlanBuilder.hpp"

class NetNodeProbe;
class NetNodeSender;
class RemoteCalSession;
struct TuneWork;
struct CalWork;

class RealAudioEngine : public AudioEngine,
                        public std::enable_shared_from_this<RealAudioEngine>,
                        public RealAudioEngineShared,
                        private RealAudioEngineBuildState,
                        private RealAudioEngineLockedState {
 public:
  using NoticeHandler = AudioEngine::NoticeHandler;
  using StartCompletion = AudioEngine::StartCompletion;

  using Clock = RealEngineValues::Clock;

  // Construction: the calibration and capability maps from the settings, the real aggregate
  // manager and output switcher on the process's audio system, then the outputs' hardware
  // volumes an earlier run left raised are put back.
  static std::shared_ptr<RealAudioEngine> make();
  ~RealAudioEngine();
  RealAudioEngine(const RealAudioEngine&) = delete;
  RealAudioEngine& operator=(const RealAudioEngine&) = delete;

  double masterVolume() const override;
  void setMasterVolume(double volume) override;
  NoticeHandler onNotice() const override;
  void setOnNotice(NoticeHandler handler) override;

  // Starts the array with the request; done runs once on the main loop (none = it plays).
  void start(const EngineState& state, StartCompletion done) override;
  // Adopts the whole request: Bluetooth routing changes, the sync-tracking wish, the front end's
  // settings, then a plan rebuild (RealAudioEngineApply.cpp). Main thread.
  void apply(const EngineState& state) override;
  // The master volume and the front end's live switches, at once: no rebuild, no allocation,
  // only the plan lock. Main thread.
  void applyLive(const EngineState& state) override;
  // Stops playing; keeps the array device, the plan, the front end and the request.
  void stop() override;
  // As stop(), but the system output stays on the tap for the start that follows.
  void stopForRestart() override;
  bool takeBack(const std::vector<std::string>& uids) override;
  void releaseHeldOutput() override;
  void holdThroughFailedStarts(bool hold) override { holdThroughFailures_.store(hold); }
  // Removes the array device when it is not playing.
  void releaseArrayDevice() override;
  // After an unclean end: puts the user's output back; answers the default output's name (or
  // uid) afterwards, none when no output could be made default.
  std::optional<std::string> restoreOrphanedOutput(const std::set<std::string>& owned);
  // Builds the render plan from everything the engine knows and swaps it in. Not on the IO
  // thread, never with buildLock held.
  void rebuildPlan();

  // "10.7 ms" at 512 frames and 48 kHz ("–" before the first start); the rate in kHz.
  std::string engineLatency() override;
  int sampleRateKHz() override;

  // ---- Reports and switches (RealAudioEngineReports.cpp; any thread) ----
  std::vector<PlayingRow> playingReport(const std::string& uid, bool discrete) override;
  std::vector<std::string> activeFolds() override;
  double levelerRideDB() override;
  // "mic", "self" or "est".
  std::string latencyProvenance(const std::string& uid) override;
  double limiterReductionDB(const std::string& uid) override;
  std::optional<MeasureDSP::DeviceCapability> capability(const std::string& uid) override;
  std::string sourceMode() override;
  std::optional<SceneSnapshot> sceneSnapshot() override;
  bool b31OutsideLoop() const override;
  void setB31OutsideLoop(bool on) override;
  std::optional<bool> b31OutsideLoopLive() override;
  bool layoutRenderOn() const override;
  void setLayoutRenderOn(bool on) override;
  std::optional<bool> layoutRenderLive() override;
  // Frames the graph ran without the array's IO since the engine was made (cycles the machine's
  // audio graph left the array out of, or woke it too late for): what the speakers lost that was
  // none of the engine's.
  uint64_t framesSkippedByGraph() const { return core_.framesSkippedByGraph(); }
  // Where the graph skipped (the host time of the cycle that found each skip), from fromNs on.
  std::vector<GraphSkipBook::Skip> graphSkipsSince(uint64_t fromNs) const { return core_.graphSkipsSince(fromNs); }

  // ---- The rest of the engine contract (RealAudioEngineContract.cpp; main thread) ----
  // Levels are the core's readings x 1.4, capped at 1.0; 0 without a plan.
  double rms(const std::string& uid) override;
  bool limiting(const std::string& uid) override;
  double channelRms(const std::string& uid, int channel) override;
  BusLevels busLevels() override;
  std::vector<std::map<std::string, double>> laneTruth(const std::string& uid) override;
  std::map<std::string, double> frontTruth() override;
  DeviceMeasurement measurement(const std::string& uid) override;
  DeviceMeasurement heldMeasurement(const std::string& uid) override;
  std::optional<TuneCurve> tuneCurve(const std::string& uid) override;
  std::set<TaskKind> supportedTasks() override;
  // The sync tracker's status text; "off" until the tracker first runs.
  std::string syncStatus() override;
  bool nodeClockLocked() override;
  TapLayoutReport tapLayoutReport() override;
  std::optional<std::string> systemOutputAway() override;
  TapActivity tapActivity() override;
  // Stores the choice; while running, negotiates the tap layout again and rebuilds the plan.
  void setTapLayout(std::optional<TapLayout> layout) override;
  std::optional<LayoutRenderStatus> layoutRenderStatus() override;
  std::optional<LayoutKernelState> layoutKernelState() override;
  std::optional<LayoutGlideReport> layoutGlide() override;
  void run(TaskKind task, const EngineState& state, TaskProgress progress, TaskDone done) override;
  void cancelTask() override;
  void nodeZoneChanged(const std::string& uid) override;
  void nodeJitterChanged(const std::string& uid, const std::string& why) override;
  // Plays the demo programme in place of the tap (RealAudioEngineDemo.cpp): false when not
  // playing, without a plan or with a demo already installed; otherwise done runs exactly once
  // on the main loop when the demo ends (or at once when it could not be installed after all).
  bool playDemo(std::function<void()> done) override;
  bool isSimulated() const override { return false; }
  // Nothing routed, or nodes alone: a node rides the render clock of a speaker of this computer.
  std::optional<std::string> startRefusal(const std::vector<std::string>& routedUIDs) const override;

  // ---- Tasks (RealAudioEngineTasks.cpp) ----
  // The staged runner on the calling thread (a user-initiated work item): EngineTask::runStaged
  // with the engine's cancel flag, clock and breadcrumb log.
  void runStaged(const EngineTaskPlan& plan, double totalDuration, TaskProgress progress, TaskDone done);
  // Rebuild: tear the array device down, build it again over the routed wired devices, check
  // its channel map, adopt it and publish a plan; the array stays stopped.
  EngineTaskPlan rebStages(const EngineState& state);
  // Tune (RealAudioEngineTune.cpp): check the microphone and make the stimuli, sweep every
  // routed speaker but the computer's own in one pass, fit and store the correction profiles.
  EngineTaskPlan tunStages(const EngineState& state);
  // Calibrate (RealAudioEngineCalibrate.cpp): check, play the chirps, analyse, measure the
  // nodes, apply; with a phone session also wait for the phone's recording (third) and read it
  // (before apply). A failure or cancel before apply rolls back.
  EngineTaskPlan calStages(const EngineState& state, std::shared_ptr<RemoteCalSession> remote = nullptr);
  // The store arms a phone-calibration session here before it asks for a Calibrate run, which
  // takes it out. Any thread.
  void armRemoteCal(std::shared_ptr<RemoteCalSession> session);

  // ---- Measurement support (RealAudioEngineMeasurement.cpp; a task's worker thread) ----
  // The layout a measurement plays through: the last one when it covers every routed wired
  // device (its rate refreshed, node keys removed), else a new array device, adopted. Throws
  // TaskFail or EngineError.
  AggregateLayout measurementLayout(const EngineState& state);
  // Plays the chirp on a network node from a socket of its own, after leadSeconds of silence;
  // sendHostOut(host time, margin ms or -1 untimed) just before the chirp's first packet (not
  // when the chirp is withheld). done is released exactly once on every path. Blocks for the
  // whole programme.
  using ChirpDone = std::counting_semaphore<>;
  void streamNodeChirp(const std::string& uid, const std::vector<float>& chirp, double fs, double leadSeconds,
                       const std::function<void(uint64_t, int)>& sendHostOut, ChirpDone& done);
  // Wired arrivals become relative arrival figures and (when the room is quiet) level trims; the
  // sync trims of the task's speaker set are cleared. Throws TaskFail on an implausible spread.
  using ArrivalCommit = RealEngineValues::ArrivalCommit;
  ArrivalCommit commitWiredArrivals(const std::vector<CalAnalysis::Arrival>& arrivals, bool anyBT);
  // A node's measured arrival judged against its buffer floor and the physical ceiling: its
  // relative arrival (ms) when accepted.
  std::optional<double> acceptNodeArrival(const std::string& nodeName, double arrival, double snr, double bridge,
                                          double minMs, int marginMs);
  using CalPlanRow = RealEngineValues::CalPlanRow;
  // A phone programme (seconds) must fit, with the phone's lead, in one recording; throws
  // TaskFail with the user sentence when it does not.
  static void checkPhoneProgramme(double programmeSeconds);
  // The phone's recording of the chirp programme (RealAudioEnginePhoneCal.cpp). A seat run
  // commits the wired speakers' seat arrivals and the nodes' arrivals and returns the summary; a
  // control run measures and stores the phone microphone's offset against the computer's raw
  // arrivals (hostRaw), or returns why it could not. Throws TaskFail. A task's worker thread.
  using PhoneAnalysis = RealEngineValues::PhoneAnalysis;
  PhoneAnalysis analysePhoneRecording(const RemoteCalSession& remote, const RemoteCalSession::Ready& ready,
                                      const std::vector<float>& recording, int rate, double programmeFs,
                                      const std::vector<CalPlanRow>& plan, const std::vector<std::string>& nodeUIDs,
                                      const std::map<std::string, uint64_t>& nodeSendHost,
                                      const std::map<std::string, int>& nodeChirpMarginMs, uint64_t firstOutHost,
                                      const std::map<std::string, double>& hostRaw);
  // Test seams of the tasks.
  void setAggregateManagerForTesting(std::unique_ptr<AggregateManaging> manager) { manager_ = std::move(manager); }
  std::map<std::string, double> calArrivalMsForTesting() const;
  std::map<std::string, double> calLevelDBForTesting() const;
  std::optional<EngineState> lastStateForTesting() const;
  std::map<std::string, double> lastSyncResidualsForTesting() const;
  void setLastLayoutForTesting(std::optional<AggregateLayout> layout);
  // The fitting stage alone, over working values a test made.
  void tuneFitForTesting(TuneWork& work, const EngineState& state) { tuneFit(work, state); }
  double lastTuneMatchDBForTesting() const;
  // The figures the measurement report reads that only a running array produces.
  void setMeasurementFiguresForTesting(std::map<std::string, double> reportedMsCache,
                                       std::map<std::string, double> clockSkewMsPerSec,
                                       std::map<std::string, std::string> syncVia);
  void setCalLevelsForTesting(std::map<std::string, double> levels);

  // The sync tracker's job: on the utility queue, one sync cycle of the engine when it still
  // exists.
  static void dispatchSyncCycle(std::weak_ptr<RealAudioEngine> engine);

  using SyncHeard = RealEngineValues::SyncHeard;
  using SyncAlignOutcome = RealEngineValues::SyncAlignOutcome;

  EngineCore& core() { return core_; }
  bool isRunning() const;
  std::optional<AggregateLayout> lastLayout() const;
  std::map<std::string, int> netLaneMap() const;
  std::vector<std::shared_ptr<NetNodeSender>> netSenders() const;
  std::optional<LayoutRenderStatus> layoutStatusCache() const;

  // ---- Test seams ----
  void setClockForTesting(Clock clock);
  void notifyNamedForTesting(const std::string& uid, std::function<std::string(const std::string&)> sentence);
  // Adopts a request as a start or an apply would, without touching the array.
  void adoptStateForTesting(const EngineState& state) { adoptState(state); }
  // The sync-trim state the rebuild folds (velocities in ms per s, trims and the applied sums in ms).
  void setSyncTrimStateForTesting(std::map<std::string, double> velocities, std::map<std::string, double> trims);
  std::map<std::string, double> syncTrimMsForTesting() const;
  std::map<std::string, double> appliedSinceMsForTesting() const;
  std::map<std::string, double> pilotCarriersForTesting() const;
  using SyncBookForTesting = RealEngineValues::SyncBookForTesting;
  SyncBookForTesting syncBookForTesting() const;
  // The sync tracker. With a stub set, a cycle runs the stub in place of its work (between its
  // busy check and its finish).
  void syncCycleForTesting() { syncCycle(); }
  void setSyncCycleStubForTesting(std::function<void()> stub) { syncStubForTesting_ = std::move(stub); }
  // Stand-ins for the measurement and the corrections of a cycle.
  void setSyncMeasureStubForTesting(std::function<SyncHeard()> stub) { syncMeasureStub_ = std::move(stub); }
  void setSyncCorrectStubForTesting(std::function<std::optional<SyncAlignOutcome>()> stub);
  using SyncStreaksForTesting = RealEngineValues::SyncStreaksForTesting;
  void setSyncStreaksForTesting(SyncStreaksForTesting s);
  bool syncTimerForTesting() const { return syncTimer_.has_value(); }
  using SyncMeasureStateForTesting = RealEngineValues::SyncMeasureStateForTesting;
  SyncMeasureStateForTesting syncMeasureStateForTesting() const;
  void latencyDriftCheckForTesting() { latencyDriftCheck(); }
  // The measurement half of a cycle over a recording (benchmarks).
  SyncHeard syncMeasureForTesting(const std::vector<float>& mic, uint64_t micStartHost);
  void resetSyncBaselineForTesting() { resetSyncBaseline(); }
  void persistSyncTrimsForTesting() { persistSyncTrims(); }
  using BluetoothBookForTesting = RealEngineValues::BluetoothBookForTesting;
  BluetoothBookForTesting bluetoothBookForTesting() const;
  void postSyncStatusForTesting(const std::string& text) { postSyncStatus(text); }
  // The routed-set signature the sync tracker's last measurement recorded.
  void setLastRoutedSigForTesting(std::string sig);
  void setCalibrationForTesting(std::map<std::string, double> arrivalMs, std::map<std::string, double> marginMs);
  std::optional<double> validCalArrivalForTesting(const std::string& uid);
  std::map<std::string, double> effectiveAlignmentForTesting(const EngineState& state);
  using AlignmentFiguresForTesting = RealEngineValues::AlignmentFiguresForTesting;
  AlignmentFiguresForTesting alignmentFiguresForTesting() const;
  // Sets the figures publishTapLatency reads (the whole-home step, the largest base, the largest
  // speaker delay) and runs it.
  void publishTapLatencyForTesting(double maxBaseMs, int wholeHomeStepMs, double speakerDelayMs = 0);
  double lastVolumeScalarForTesting() const;
  bool volumeTimerForTesting() const { return volTimer_.has_value(); }
  void jitterPolicyCheckForTesting() { jitterPolicyCheck(); }
  void netTierCheckForTesting() { netTierCheck(); }
  std::vector<AudioListenerID> watchersForTesting();
  // Returns once every watcher job queued so far has run.
  static void flushWatchersForTesting();
  void resolveTapLayoutForTesting(AudioDeviceId tapID, int channels) { resolveTapLayout(tapID, channels); }
  TapMap tapMapForTesting() const;

  // ---- The statics the store and the tasks share without an engine: RealAudioEngineShared ----

 private:
  RealAudioEngine();

  // ---- Start (RealAudioEngineStart.cpp) ----
  std::optional<EngineError> runStart(const EngineState& state);
  std::optional<EngineError> capturePermission();
  void adoptState(const EngineState& state);
  void resolveRoomEQ(const EngineState& state);
  void applyFrontEndSettings(RenderFrontEnd& front, const EngineState& state);
  // The front-end values live apply sets: the leveler, the dialogue amount and the spare-mid
  // ambience (a band-pass reset is requested when it turns on). No allocation.
  static void applyLiveSettings(RenderFrontEnd& front, const EngineState& state);
  void stopNetSenders();
  void cleanupAfterFailedStart();
  // Stops and removes the IO block on the array device when there is one.
  void stopIOBlock();
  // The stop's steps; keepOutput leaves the system output on the tap (a restart's stop).
  void stopPlaying(bool keepOutput);
  // The stereo tier of a node: what its poller's status line negotiates, with the zone rule.
  static NetNode::Tier advertisedTier(const std::string& uid);
  static std::string displayName(const std::string& uid);
  // Steps 21-23 of a start: the zone notices, the jitter lines and the light-tier notices.
  void postNodeNotices(const EngineState& state, const std::vector<std::string>& nodes,
                       const std::map<std::string, NetNode::Tier>& tiers, int wholeHomeStepMs);

  // ---- The default-output guard (RealAudioEngineGuard.cpp) ----
  void installGuard(const std::string& tapUID);
  void lookAgainAfterGap(double now);
  void defaultOutputSettled();
  // The system's sound plays on `name`, not the array: the phone shows it and the notice says it
  // (once per output).
  void tellOutputAway(const std::string& name, const std::string& notice);
  void lookAgainWhenListed(void (RealAudioEngine::*look)());
  // Runs job on the main loop seconds from now: through the injected clock where there is one.
  void afterOnMain(double seconds, std::function<void()> job);
  void removeGuard();
  void defaultOutputChanged();

  // ---- Notices (RealAudioEngineReports.cpp) ----
  void notify(const std::string& text);
  // The sentence made from the device's display name: its audio-system name, else the uid's
  // first 12 characters.
  void notifyNamed(const std::string& uid, std::function<std::string(const std::string&)> sentence);
  void setTapState(const TapMap& map, const TapLayoutReport& report, AudioDeviceId device);

  // The measurement figures the engine holds, the claimed latency only when cached (takes
  // buildLock).
  DeviceMeasurement heldFigures(const std::string& uid);

  // ---- Alignment and the tap's latency (RealAudioEngineAlignment.cpp; buildLock held) ----
  // The usable calibrated arrival (ms) of a device, reconciled with the node's margin now.
  std::optional<double> validCalArrival(const std::string& uid);
  // Per-device alignment delays (ms) of the routed devices; refreshes the figures the drift
  // check and the tap-latency publisher read.
  std::map<std::string, double> effectiveAlignment(const EngineState& state);
  // Tells the tap how late the array sounds (its published latency) when that changed.
  void publishTapLatency();
  // Takes the published latency off the tap (a stop the user asked for, a quit); buildLock not
  // held.
  void withdrawTapLatency(const std::optional<std::string>& tapUID);
  // The array's graph runs with another quantum or driver, or ran its first cycle: the
  // alignment is made again and the figure published (watcher queue).
  void graphTimingChanged();

  // ---- Volume polling and the demo (RealAudioEngineApply.cpp, RealAudioEngineDemo.cpp) ----
  void startVolumePolling(const std::string& tapUID);
  void stopVolumePolling();
  void pollVolume(const std::string& tapUID);
  void noteVolumeScalar(const std::string& tapUID);
  void endDemo();
  // Whether a routed device is Bluetooth (or LE), cached per uid once read; none when the uid
  // does not resolve. buildLock held.
  std::optional<bool> bluetoothLocked(const std::string& uid);
  // Main loop: the status becomes text while the tracker runs, or when text is "off".
  void setSyncStatus(const std::string& text);

  // The tap-layout negotiation for the tap device and its channel count
  // (RealAudioEngineTapLayout.cpp): stores the map in force, the report and the device.
  void resolveTapLayout(AudioDeviceId tapID, int channels);

  // ---- Audio-system watchers (RealAudioEngineWatchers.cpp) ----
  // Listeners on the routed outputs and the array device; reinstalled only when the set of
  // routed devices changed.
  void installAudioSystemWatchers(const EngineState& state);
  // watcherLock held.
  void removeAudioSystemWatchersLocked();
  // The handlers (watcher queue).
  void debouncedRebuild(const std::string& uid);
  void rateNotice(const std::string& uid, AudioDeviceId id);
  // Something plays the array's sound back into its tap (a node program on this computer linked
  // to it, a speaker's monitor): the user is told what, once per path.
  void feedbackNotice(AudioDeviceId tap);
  // After a refused clock restore: the clock is looked at again a while later, and only a clock
  // still away is told.
  void lookAtClockLater(AudioDeviceId aggregate);
  void lookAtClockAfter(AudioDeviceId aggregate, double seconds, bool confirming);
  // A clock away at a look is looked at once more (confirming) before it is told.
  void clockStillAway(AudioDeviceId aggregate, bool confirming);
  void headsetModeGuard(const std::string& uid, AudioDeviceId id);
  void clockGuard(AudioDeviceId aggregate);
  void restartIO(AudioDeviceId aggregate);
  // Takes the device out of the plan while sync tracking is on (once until it is put back).
  void triggerFailover(const std::string& uid);
  // Whether the uid is a Bluetooth (or LE) output; cached once read.
  bool isBTUID(const std::string& uid);
  // The sync status, set on the main loop.
  void postSyncStatus(const std::string& text);

  // ---- Node stream checks (RealAudioEngineNodeChecks.cpp; main thread) ----
  struct RunningNode {
    std::shared_ptr<NetNodeSender> sender;
    int lanes = 0;
  };
  // The running array's sender for the uid and its lanes; none when not playing or not sent.
  std::optional<RunningNode> runningNode(const std::string& uid);
  // Every live stream whose margin differs from the policy's on two checks in a row takes the
  // policy's margin while it plays (at once when its own link's stalls raised it); the stalls
  // the nodes reported since the last check are folded into what their links have earned (none
  // when the host's own graph skipped since then: the hole was the host's), and a stall one node
  // learned is learned by every node on the same kind of link, so the array's first stall is its
  // only silent one. Runs every second from the stream's start (nodeCheckTick).
  void jitterPolicyCheck();
  // Folds each streaming node's new holes and shares a stall one learned with its siblings. The
  // holes of a stream's first kNewRunGraceSeconds are its start's (the host's graph and the
  // sender settling), not the link's; holes on every node at once are the host's, told once.
  void foldNodeStalls(const std::vector<std::shared_ptr<NetNodeSender>>& senders, double now);
  uint64_t graphSkipsFolded_ = 0;  // framesSkippedByGraph at the last fold; main thread
  // A streaming node at a fold: its telemetry, whether it shows a hole not folded yet (one the
  // host did not make itself) and that hole's length.
  struct HeldNode {
    std::string uid;
    std::shared_ptr<NetNodeSender> sender;
    std::shared_ptr<NetNodeProbe> probe;
    NetNodeTelemetry telemetry;
    bool starting = false;
    bool pending = false;
    int64_t holeMs = 0;
  };
  // Notes when each node's pending hole was first seen and answers whether every node (two or
  // more) shows one, all seen within NetNode::kSharedHoldSeconds.
  bool holdOnEveryNode(const std::vector<HeldNode>& nodes, double now);
  // One notice for a hold on every node, naming this computer.
  void tellHostHold(const std::vector<HeldNode>& nodes);
  std::map<std::string, double> heldSince_;  // a pending hole's first sight by node uid; main thread
  struct StreamStart {
    uint64_t generation = 0;
    double at = 0;  // on the stall book's clock
  };
  std::map<std::string, StreamStart> streamStarts_;  // by node uid; main thread
  // Moves a playing node's margin towards the policy's without stopping its stream (a stream
  // that no longer plays is restarted, and said so), rebuilds the plan (which tells players the
  // array's latency) and answers the margins before and after, the policy's, and whether it
  // restarted. A larger margin is taken whole; a smaller one kMarginDescentStepMs a check (one a
  // second): the sender glides each step down at 1 ms a second and the speakers' delay lines slew
  // a change that small at the same rate, so the node and the speakers stay in time all the way
  // down. While a step down glides the plan (and the latency players are told) keeps the margin
  // it glides from, so what players are told is never ahead of the stream.
  struct MarginMove {
    int before = 0, after = 0, towards = 0;
    bool restarted = false;
  };
  static constexpr int kMarginDescentStepMs = 1;
  std::optional<MarginMove> moveNodeMargin(const std::string& uid);
  std::set<std::string> marginDescents_;  // nodes whose margin is on its way down; main thread
  std::set<std::string> marginGliding_;   // nodes whose last step down still glides; buildLock
  // The margin the plan takes for a node: the one in force, a gliding step's start included.
  int plannedMarginMs(const std::string& uid);
  // The array latency the tap tells players (ms); none while nothing is published.
  std::optional<double> toldLatencyMs();
  // " Players are told N ms." once the tap carries a published figure; else nothing.
  std::string toldPlayersText();
  // Nodes off the list leave the array; the others get the tiers the link budget allows.
  void netTierCheck();
  // What a node can take: its sent tier while its poller has not seen it, else its offer.
  NetNode::Tier advertised(const std::string& uid);
  std::map<std::string, int> jitterMismatchStreak_;  // main thread

  // ---- Bluetooth link upkeep (BluetoothUpkeep.cpp) ----
  // A reconnect attempt 5 s later (attempt 0 ... 23), through the clock seam, on the utility pool.
  void scheduleBTReconnect(const std::string& uid, int attempt);
  // The worst signal strength (dBm, 0 when none) of the routed audible Bluetooth speakers; adds
  // its debug line.
  int syncRadioCheck(const std::vector<std::string>& routedAudible, const std::map<std::string, bool>& bluetooth,
                     std::vector<std::string>& lines);
  // buildLock held: the lag-growth check of the kept pilot-measured Bluetooth speakers; the
  // speaker whose link should be flushed, if any.
  std::optional<std::string> btDriftCheckLocked(const SyncHeard& found, std::vector<std::string>& lines);
  // Renegotiates the speaker's link (a rate switch) and forgets what its lag taught.
  void flushBTLink(const std::string& uid, uint64_t gen);
  // Takes vanished Bluetooth speakers out of the plan and fades returned healthy ones back in.
  void syncLinkGuard(uint64_t gen, std::vector<std::string>& lines);

  // ---- The sync tracker (SyncTracker.cpp) ----
  // Starts the schedule on the main loop when tracking is wanted and it is not running.
  void startSyncTracker();
  // Stops the schedule ("off"); with clearTrims, empties the tracker's state at once and raises
  // the generation; always puts the microphone back to its saved nominal rate.
  void stopSyncTracker(bool clearTrims);
  // One sync cycle (utility queue): the busy check, the cycle's work, then the finish.
  void syncCycle();
  // The cycle's work between the busy check and the finish.
  void syncCycleBody();
  // Clears the busy flag and schedules the next cycle while tracking is wanted.
  void syncFinish();
  // Runs job after seconds (the clock seam, else the main loop).
  void syncAfter(double seconds, std::function<void()> job);
  // The routed-set change of a cycle (buildLock held): true when trims were restored.
  bool syncRoutedSetChangedLocked(const std::vector<std::string>& routedUIDs, const std::string& signature);
  // The measurement of every speaker of a cycle (SyncMeasurement.cpp): pilots, content lags,
  // shared content, the heard map and the group-delay lines.
  SyncHeard syncMeasure(const std::vector<float>& mic, uint64_t micStartHost, uint64_t gen);
  // buildLock held, generation unchanged: band offsets and clock skews from the kept entries.
  void syncSkewsLocked(const SyncHeard& found, std::vector<std::string>& lines);
  // buildLock held, generation unchanged: the measurement's bookkeeping.
  void syncBookkeepingLocked(const SyncHeard& found, const std::vector<std::string>& routedAudibleLocal);
  // buildLock held, generation unchanged (SyncTrimControl.cpp): missed speakers, the velocity
  // fold and the pilot gains; true when anything changed.
  bool syncTrimUpkeepLocked(const SyncHeard& found);
  // The corrections, clock filter and trim steps of an aligning cycle; none when the generation
  // went stale.
  std::optional<SyncAlignOutcome> syncCorrect(const SyncHeard& heard, uint64_t gen);
  // The status of an aligning cycle (2 or more heard).
  void syncAligningStatus(const SyncHeard& heard, const SyncAlignOutcome& outcome, int routedAudibleLocal,
                          int worstRSSI, uint64_t gen);
  // The debug lines written whole to "sync_debug.log" beside the room-EQ file.
  static void writeSyncDebug(const std::vector<std::string>& lines, size_t measured, int routedAudibleLocal);
  // ---- Baseline and stored trims (SyncBaseline.cpp, RealAudioEngineAlignment.cpp) ----
  // The 5 s check of the nodes' latencies against the plan's: a rebuild for a steady drift,
  // else the tap latency published again. Main thread.
  void latencyDriftCheck();
  // The engine's 1 s tick from the stream's start: the node margins every tick, the latency
  // drift check every kDriftCheckTicks. Main thread.
  static constexpr int kDriftCheckTicks = 5;
  void nodeCheckTick();
  int nodeCheckTicks_ = 0;
  // Forgets what the tracker learnt in the last run; the band offsets come back from storage.
  void resetSyncBaseline();
  // Stores the trims of the routed set and the band offsets.
  void persistSyncTrims();
  // buildLock held: one notice when 8 or more acoustic speakers are routed (re-armed below 8).
  void noteAcousticCeiling(const EngineState& state);

  uint64_t hostNow() const;
  // The Tune task's stages.
  void tuneCheck(TuneWork& work, const EngineState& state);
  void tuneSweepPass(TuneWork& work);
  void tuneFit(TuneWork& work, const EngineState& state);
  // The Calibrate task's stages and its roll-back.
  void calCheck(CalWork& work, const EngineState& state);
  void calPlay(const std::shared_ptr<CalWork>& work, const EngineState& state);
  void calAnalyse(CalWork& work);
  void calNodes(CalWork& work);
  void calWait(CalWork& work);
  void calRead(CalWork& work);
  void calApply(CalWork& work);
  void calRollBack(CalWork& work);
  // A node's measured arrival judged by acceptNodeArrival; when accepted, its figures under
  // buildLock and " / name N ms" on the summary. False when rejected.
  bool commitNodeArrival(const std::string& uid, const std::string& name, double arrivalMs, double snr,
                         double bridgeMs, double minMs, int marginMs, std::string& summary);
  // Waits on the session's condition (its lock held by `lock`) for at most `seconds`; on the
  // engine's sleep when a test gave one.
  void waitOnSession(RemoteCalSession& session, std::unique_lock<std::mutex>& lock, double seconds);
  // Sleeps the calling worker on the engine's clock.
  void sleepFor(double seconds);
  // How the calibration names a speaker: a node by its display name, any other uid by its last
  // 24 characters.
  static std::string calLabel(const std::string& uid);
  // The running task's cancel flag, read under its lock.
  bool taskCancelled();
  // The jitter margin (ms) in force on a node now: its live stream's, else its settings'.
  static int marginNowMs(const std::string& uid);

  // ---- The request and the volume ----
  std::atomic<double> masterVolume_{1.0};
  mutable std::mutex noticeLock_;
  NoticeHandler onNotice_;

  // ---- Devices and the render core ----
  std::unique_ptr<AggregateManaging> manager_;
  std::unique_ptr<OutputSwitching> switcher_;
  // A restart's stop left the system output on the tap; the next start, stop or release ends it.
  std::atomic<bool> outputHeld_{false};
  // A failed start leaves the hold as it is (holdThroughFailedStarts).
  std::atomic<bool> holdThroughFailures_{false};
  EngineCore core_;
  Clock clock_;

  // ---- Under buildLock ----
  mutable std::mutex buildLock_;
  std::vector<std::shared_ptr<NetNodeSender>> netSenders_;
  std::map<std::string, int> netLaneMap_;
  // Each node's slot in the front end's senders, as the array's start placed them.
  std::map<std::string, int> netSlotMap_;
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
  // The rebuild's inputs, the alignment figures and the sync tracker's state, also under
  // buildLock: RealAudioEngineBuildState.

  // The state groups each under a lock of their own (calibration, room EQ, watchers, IO, the
  // tap, the guard, volume polling and the demo, tasks, reports): RealAudioEngineLockedState.
  // The leveler's debug lines: drcDebug_ and debugTimer_ are there too.
  void startDebugDrain();
  // Drains the installed front end's ring to standard error; with final, also says how many
  // lines the ring dropped. Main loop only.
  void drainDebugLines(bool final);
};
