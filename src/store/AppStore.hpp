#pragma once
// AppStore: the one application store. Every view, the web remote, the household monitor and
// the headless modes read and change the system through it, on the main thread. This one class
// and this one header serve both the device, role, scene and settings side and the node,
// remote-bridge and now-playing side of the store; later work extends them here and never adds
// a second store class or header. Bodies live in files named by what they hold
// (AppStoreLifetime.cpp, AppStoreNotices.cpp, ...). Nested value types and pure statics come
// from AppStoreRules.
//
// Observation: the properties below are Prop<T> members (StoreObservation.hpp); a view
// subscribes with observe() and is told once per main-loop turn which properties changed.
// Computed members say in one line which properties they read.
//
// Threads: main thread only, except deathNote() (any thread) and the beacon worker's own
// members (beaconFails, beaconPausedUntil, beaconPauseNoted, beaconSentNoted, beaconQuietNoted).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "measure/RemoteCalSession.hpp"
#include "model/AudioEngine.hpp"
#include "model/ConsoleMode.hpp"
#include "model/DSPKey.hpp"
#include "model/DeviceDiscovery.hpp"
#include "model/Lifecycle.hpp"
#include "model/SpeakerDevice.hpp"
#include "model/TapLayout.hpp"
#include "model/ToastQueue.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/MainLoop.hpp"
#include "remote/RemoteServer.hpp"
#include "remote/RemoteStore.hpp"
#include "store/StoreObservation.hpp"
#include "store/rules/AppStoreRules.hpp"
#include "store/rules/RestartWait.hpp"

class TheaterReturn;   // the return-audio receiver
class ScreenStreamer;  // the window stream to the primary node
class WindowCapture;   // the window stream's capture source
class NowPlaying;      // the now-playing reader

// The window's desktop services; headless both do nothing.
struct StoreDesktop {
  std::function<void(const std::string& text)> copyText;
  // A spoken announcement; urgent for failures and lost locks.
  std::function<void(const std::string& text, bool urgent)> announce;
};

// Fixed ports and test seams. Tests set the ports the store's objects bind to 0 (any free
// port) and replace the factories with recording stand-ins.
struct AppStoreOptions {
  uint16_t remotePort = 41110;  // the web remote server
  uint16_t returnPort = 41103;  // the return-audio receiver
  uint16_t mirrorPort = 41104;  // the window stream's destination on the primary node
  uint16_t beaconPort = 41105;  // the TV face beacon
  uint16_t meterPort = 41108;   // the legacy meter datagram
  // Makes the web remote server for the store (held weakly) on a port. Default:
  // RemoteServer::make.
  std::function<std::shared_ptr<RemoteServer>(std::weak_ptr<RemoteStore>, uint16_t)> remoteFactory;
  // Makes the unstarted return-audio receiver (construction) and the window streamer (when
  // mirroring is first wanted). The defaults make the real ones: the receiver on returnPort,
  // the streamer to mirrorPort with windowCapture as its capture source.
  std::function<std::shared_ptr<TheaterReturn>()> theaterReturnFactory;
  std::function<std::shared_ptr<ScreenStreamer>()> streamerFactory;
  // The window stream's capture source; none: the default source (which lists no window).
  std::shared_ptr<WindowCapture> windowCapture;
  // The now-playing reader; none: NowPlaying::shared().
  std::shared_ptr<NowPlaying> nowPlaying;
};

class AppStore : public AppStoreRules, public RemoteStore, public std::enable_shared_from_this<AppStore> {
 public:
  using Time = AppStoreRules::Time;

  using Options = AppStoreOptions;
  // The answer to a phone's request to calibrate (declared beside the web remote's interface).
  using PhoneCalBegin = ::PhoneCalBegin;

  // Builds the store over its engine and discovery: reads the saved settings, installs its hooks
  // and timers and loads the first device list (the sample speakers with sampleData). Main
  // thread; never fails.
  static std::shared_ptr<AppStore> make(std::shared_ptr<AudioEngine> engine, std::shared_ptr<DeviceDiscovery> discovery,
                                        bool sampleData, Options options = {});
  ~AppStore() override;
  AppStore(const AppStore&) = delete;
  AppStore& operator=(const AppStore&) = delete;

  // ---- observation ----
  using Subscription = StoreRegistrar::Subscription;
  Subscription observe(StoreRegistrar::Callback callback) { return observation_.observe(std::move(callback)); }

 private:
  StoreRegistrar observation_;  // before the properties, which refer to it

 public:
  // ---- observable properties (AppStoreProps.def) ----
#define STORE_PROP(name, Type, initial) Prop<Type> name{observation_, StoreProp::name, initial};
#define STORE_HOOKED_PROP(name, Type, initial, hook) Prop<Type> name{observation_, StoreProp::name, initial};
#include "store/AppStoreProps.def"
#undef STORE_PROP
#undef STORE_HOOKED_PROP

  // ---- plain members (not observed) ----
  const std::shared_ptr<AudioEngine> engine;
  const std::shared_ptr<DeviceDiscovery> discovery;
  const Options options;
  StoreDesktop desktop;
  std::shared_ptr<TheaterReturn> theaterReturn;
  std::shared_ptr<RemoteServer> remote;
  std::optional<MainLoop::TimerId> remotePulse;
  std::vector<int> signalSources;  // the signals whose handlers construction installed
  std::optional<ArtJPEG> remoteArtCache;
  std::optional<ArtBase64> artB64Cache;
  std::string artB64Inflight;
  std::optional<FaceMark> faceMark;
  std::optional<FaceArt> faceArtCG;
  std::weak_ptr<const Image> artAccentFor;
  std::optional<double> artAccentHueCache;
  std::map<std::string, Lifecycle::LockHysteresis> lockState;
  EpochMap announcedAdoption;
  std::map<std::string, FollowCheck> followChecks;
  std::map<std::string, NetNodeProbe::Adoption> pendingRejoin;
  std::map<std::string, std::int64_t> holesAnnounced;
  bool holeToastShown = false;
  DateMap helloAt;
  // Nodes forgotten in this run: their roles were emptied, so a hello that pairs one again brings
  // it back unrouted (helloNoticeNote says so).
  std::set<std::string> forgottenNodes;
  // Whether this computer offers the phone's player app, looked up at the first state document.
  std::optional<bool> companionFound;
  // Owned by the beacon worker, which touches them off the main thread.
  std::map<std::string, int> beaconFails;
  DateMap beaconPausedUntil;
  // Hosts whose pause is already in the lifecycle log: a host that stays silent is noted once,
  // not at every pause, until it answers again.
  std::set<std::string> beaconPauseNoted;
  // Hosts whose first send is in the lifecycle log, and hosts whose pause or failed resolve is:
  // their next send is noted as a resumption.
  std::set<std::string> beaconSentNoted, beaconQuietNoted;
  // Timers of the main loop.
  std::optional<MainLoop::TimerId> applyTimer, toastTimer, auditionTimer, meterTimer, heroTimer, nowLoop, smokeTimer;

  // ---- lifetime ----
  // False when the process was started with FACE_SMOKE in its environment (worked out once).
  static bool beaconAllowed();

  // ---- notices ----
  // The one notice path: line feeds become blanks; the text becomes lastNotice, an activity
  // row, a life event (when the event log exists) and a toast.
  void showToast(const std::string& text, const std::string& kind = "toast",
                 const std::optional<std::string>& uid = std::nullopt,
                 const std::map<std::string, double>& n = {}) override;
  // Shown (kind "failure") and held in settingsUnsaved while a settings write fails.
  static constexpr const char* kUnsavedNotice = "Settings can't be saved — changes last only until Quillary quits.";
  // Said beside the phone link (the terminal's and the pairing sheet's) while pairingUnsaved.
  static constexpr const char* kPairingUnsavedNotice =
      "This link lasts only until Quillary quits: it could not be saved.";
  // The user clicked the toast: the next waiting one comes up, or none.
  void dismissToast();
  // Copies today's event-log lines to the clipboard, says so, returns how many.
  int copyDayLog();
  // Appends one line to the lifecycle log and mirrors it into the event log. Any thread, also
  // before a store exists.
  static void deathNote(const std::string& text);
  // Why the main loop's normal end comes, as the lifecycle log's "clean terminate (...)" line
  // gives it; set by whoever ends the loop for another reason than the user's quit. Main thread.
  static constexpr const char* kQuitReason = "Ctrl+Q / window closed / system quit";
  std::string terminateReason = kQuitReason;

  // ---- shared queries ----
  // Heard now: live, routed, not muted, no solo or soloed, not lost. Reads live, speakers.
  // asIfLive answers as though the array played (the start's request is built so, before
  // `live` turns true).
  bool isAudible(const SpeakerDevice& device, bool asIfLive = false) const;
  // Reads speakers (each of these).
  int routedCount() const;
  int liveRoutedCount() const;
  int inArrayCount() const;
  // The listed speakers that are there (not lost).
  int nearbyCount() const;
  bool anySolo() const;
  RoleSet roleCoverage() const;
  RoleSet audibleRoleCoverage() const;

  // ---- the web remote's interface ----
  nlohmann::json remoteSnapshot(bool includeScene) override;
  std::string recentEventsJSON() override;
  // One phone command (AppStoreRemoteCommand.cpp): true when carried out; a refusal (unknown
  // op, missing or wrongly typed argument, nothing that applies now) answers false and changes
  // nothing. Never throws.
  bool remoteCommand(const std::string& op, const nlohmann::json& object) override;
  std::optional<std::vector<uint8_t>> remoteArtJPEG() override;
  std::shared_ptr<const FaceInput> faceInput() override;
  std::shared_ptr<const FaceMedia> faceMedia() override;
  // A phone's request to calibrate (AppStorePhoneCal.cpp): refused before anything changes, or
  // started: a live array is stopped for a restart, the real engine is armed with the new
  // session, the user is told and the Calibrate task runs.
  PhoneCalBegin beginPhoneCalibration(const std::string& uid, bool control, int sampleRate) override;
  void setHelloAt(const std::string& uid, Time at) override;
  std::string helloNoticeNote(const std::string& uid) override;
  void refreshDevices() override;
  // "Forget all phones": the remote makes and stores a new token (AppStoreRemote.cpp);
  // pairingUnsaved then says whether that one was kept.
  void regeneratePairingToken();

  // ---- engine request and engine switches (AppStoreEngine.cpp) ----
  // A fresh engine request built from the store's state; asIfLive builds it as though the array
  // played. Reads master, speakers, separation, eqOn, the switches, auditionTarget, live,
  // layoutFree, listenerX, listenerY, roomWidthM.
  EngineState engineState(bool asIfLive = false) const;
  // The drawn azimuth of a device in degrees (0 ahead, positive right), or none/none.
  std::pair<std::optional<double>, std::optional<AzimuthSource>> engineAzimuth(const SpeakerDevice& device) const;
  // Hands a fresh request to the engine live at once, and in full at once (coalesce false) or
  // 0.06 s after the last coalesced push of a burst.
  void pushEngineState(bool coalesce);
  // The web remote's "tap" object (14 keys). Reads live, tapLayoutChoice and the engine.
  nlohmann::json tapStateObject();
  // The web remote's "scene" object: the engine's scene snapshot while live, else null.
  nlohmann::json sceneStateObject();

  // ---- array start and stop (AppStoreArray.cpp) ----
  // Stops a live array; otherwise starts it when canStart, else only settles a failed restart.
  // Returns at once; the start completes on a later main-loop turn.
  void startStop();
  // Something routed, no start in flight, no task, the tap present, and the routes present a
  // start could build on (a speaker of this computer among them, not nodes alone). Reads
  // speakers, starting, task, discoveryEpoch (a view showing it must follow discoveryEpoch:
  // the tap is asked anew).
  bool canStart() const;
  // Why canStart is false, in the Start button's words; empty when only a start in flight
  // holds it back (or nothing does).
  std::string startBlockedReason() const;
  // The engine's refusal of the present routes, before a start touches a device (nothing routed
  // on a present speaker, or nodes without a speaker of this computer); none when a start would
  // be tried. Reads speakers.
  std::optional<std::string> routeProblem() const;
  // The array plays: live, not cut off by an outage of the audio system since it started
  // (audioSystemGone seen while live sets liveInterrupted; the next start or stop clears it),
  // and at least one routed speaker is there to play.
  bool arrayPlays() const { return live.get() && !liveInterrupted.get() && liveRoutedCount() > 0; }
  // The household monitor is wired (the windowed app): after a restart of the audio system it
  // stops and starts an interrupted array itself, so the membership pass leaves that array
  // alone. Without it the membership pass starts an interrupted array again once its speakers
  // are back.
  bool householdRestartsArray = false;
  // Stops the engine and everything of a playing array; forRestart keeps the now-playing state
  // for the start that follows.
  void stopEngine(bool forRestart);
  // The start that was to follow a stopEngine(true) will not come (a resume gave up): the
  // system output the stop kept on the tap goes back to the user's device, which
  // soundReturnedTo names.
  void releaseHeldOutput();
  // The system default output's name; none when there is none.
  static std::optional<std::string> defaultOutputName();
  // Polls (0.5 s, then every 0.25 s) until the discovery's tap is this application's current
  // tap or the timeout passed; refreshes the devices, then done(found) on the main loop. The
  // store is kept until done has run.
  void waitForOwnTap(double timeoutSeconds, std::function<void(bool)> done);
  // Recomputes the status of speakers[index] after a routing or presence edit.
  void recomputeStatus(std::size_t index);
  // A device refresh 2.2 s from now, one at a time.
  void rescan();

  // ---- roles, routing edits, selection and undo (AppStoreRouting.cpp) ----
  // Flips one role on one channel and runs the routing pipeline (undo, status, save, placement,
  // engine, membership). Refused with a notice while a task runs.
  void toggleRole(const std::string& deviceId, int channelId, Role role);
  // Toggles the role on every channel of the device not yet in the wanted state.
  void setSpeakerRole(const std::string& deviceId, Role role, bool on);
  // A role dropped on a device from the stage: L to the first, R to the second channel of a
  // device with two or more channels, anything else to the first.
  void dropRole(Role role, const std::string& deviceId);
  // A click on a device on the stage; additive is the Ctrl-click.
  void tapDevice(const std::string& deviceId, bool additive);
  void selectAll();
  // The selected devices in list order. Reads speakers, selected.
  std::vector<SpeakerDevice> selectionDevices() const;
  // The stage header's hint. Reads speakers, selected, mode.
  std::string selectionHint() const;
  void toggleSolo(const std::string& deviceId);
  void toggleMute(const std::string& deviceId);
  // The first coverage problem of the routing, or none. Reads speakers.
  std::optional<std::string> coverageWarning() const;
  // Takes an undo snapshot before an edit; same-tag edits less than 1.5 s apart share one.
  void pushUndo(const std::string& tag);
  // Restores the newest snapshot's routing, voicing and placement.
  void undo();

  // ---- arrangement proposals and stage placement (AppStoreStage.cpp) ----
  // A fresh proposal for the layout. Reads speakers.
  ArrangePlan arrangeProposal(ArrangeLayout layout) const;
  void applyArrange(const ArrangePlan& plan);
  // "out k" or "outs k–m": the device's routed channels numbered over the whole list. Reads
  // speakers.
  std::optional<std::string> outsRange(const std::string& deviceId) const;
  // The role the last calibration suggested for the device ("roles.suggested").
  std::optional<std::string> suggestedRole(const std::string& deviceId) const;
  // Places every device that is not hand-placed from its roles, nudging overlaps apart.
  void autoPlace();
  // A drag of the device on the stage.
  void setPosition(const std::string& deviceId, double x, double y);
  // The devices that play as zones. Reads speakers.
  IdSet zoneIDs() const;
  // Delays that would align the routed devices to their drawn distances. Reads speakers,
  // listenerX, listenerY, roomWidthM.
  std::vector<PlacementSuggestion> placementSuggestions() const;
  // True when a routed device carries a microphone calibration. Reads speakers and the engine.
  bool micAlignmentActive() const;
  void applyPlacementAlignment();

  // ---- device list, presence and hidden devices (AppStoreDevices.cpp) ----
  // The level of each shown channel meter (2 … 6 of them), zeros when the device is not heard.
  // Reads live, speakers, tick (meters redraw on every tick).
  std::vector<double> meters(const SpeakerDevice& device) const;
  // Takes a listed device out of the array and hides it until restoreDevice.
  void excludeDevice(const std::string& deviceId);
  // Un-hides a device; it comes back (unrouted) when a refresh finds it.
  void restoreDevice(const std::string& deviceId);

  // ---- setup, launch resume and membership restarts (AppStoreSetup.cpp) ----
  // Opens Setup unless it was finished once and the tap is present. Reads "setupDone" and the tap.
  void maybeShowSetup();
  // Opens Setup at its permissions step.
  void openSetupAtPermissions();
  // Records "setupDone" and closes the sheet (which runs setupDidClose).
  void finishSetup();
  // Every closing of the sheet: arranges the present speakers automatically when nothing is
  // routed, the array is idle and no task runs.
  void setupDidClose();
  // Asks for microphone access; setupTick advances by one on a later main-loop turn.
  void requestMicPermission();
  // Arms the launch resume for 60 s when the array played at the last exit ("wasLive").
  void autoResumeIfWasLive();
  // One launch-resume attempt: starts the array once it can, until the deadline passes.
  void tryAutoResume();
  // While live, schedules a membership pass 0.25 s from now when newcomers are routed.
  void restartToAdmitNewMembers();

  // ---- maintenance tasks, seat audition and demo (AppStoreTasks.cpp) ----
  // Not live, not starting, no task. Reads live, starting, task.
  bool canRunTasks() const;
  // canRunTasks, the engine supports the kind, and something is routed (a Rebuild needs
  // nothing routed). Reads live, starting, task, speakers.
  bool canRun(TaskKind kind) const;
  // Starts a task or refuses it (a waiting rendezvous learns the refusal); resumeAfter starts
  // the array again after the end or the refusal.
  void run(TaskKind kind, const std::shared_ptr<RemoteCalSession>& remote = nullptr, bool resumeAfter = false);
  // Plays the role of a seat alone for 1.5 s, or says why not.
  void auditionSeat(const std::string& uid, Role role);
  // Ends an audition without touching the engine.
  void clearAudition();
  // Arranges and starts the array as needed, then plays the walk-around demo.
  void playDemo();

  // ---- voicing, presets and per-channel values (AppStoreVoicing.cpp) ----
  // The key's value when every selected speaker's lies within 1e-4 of the first one's; none
  // otherwise or with nothing selected. Reads speakers, selected.
  std::optional<double> linkedValue(DSPKey key) const;
  // The preset every selected speaker shares; none when any is custom. Reads speakers, selected.
  std::optional<Preset> linkedPreset() const;
  // The same over every speaker with a routed channel, whatever its status. Reads speakers.
  std::optional<Preset> arrayPreset() const;
  // One value on every selected speaker, unclamped; marks them custom.
  void setDSP(DSPKey key, double value);
  // The voicing pad's blend (loud, bass, exciter, bleed, center) onto the selection, or onto
  // every routed speaker when nothing is selected; marks them custom; no undo step.
  void applyVoicing(const DSPParams& dsp);
  // A preset's voicing onto the selected speakers, or onto every routed speaker; pushed at once.
  void applyPreset(Preset preset);
  void applyPresetToArray(Preset preset);
  // One channel's trim in dB (−12 … 6), one speaker's delay (0 … 30 ms) and crossover
  // (40 … 300 Hz); an unknown speaker or channel changes nothing.
  void setTrim(const std::string& device, int channel, double trim);
  void setDelay(const std::string& id, double ms);
  void setXover(const std::string& id, double hz);
  // Flips one speaker's own room-EQ flag; pushed at once.
  void toggleDeviceEQ(const std::string& id);
  // The measured low-frequency limit of a device in Hz from the engine's tuning curve: the
  // lowest point above the 200 … 2000 Hz median level − 10 dB; none without a usable curve.
  std::optional<double> measuredFLo(const std::string& uid) const;

  // ---- status sentences (AppStoreStatus.cpp) ----
  // Each is worked out afresh on every read from the store's members, the engine, the discovery
  // and the sender figures; a view re-reads them when live, starting, speakers, separation,
  // syncTracking, syncAutoArm, layoutFree, lastFailure or nowSourceBundle change.
  std::string statusLabel() const;
  // One line for the terminal at start: the audio system in use (why the simulation, or that
  // PipeWire is waited for), whether the tap is installed and how many speakers are seen.
  std::string audioStartLine() const;
  std::string formatDetail() const;
  std::string transportSuffix() const;
  std::string engineAction() const;
  std::string engineDetail() const;
  std::string roomSummary() const;
  std::string syncStatusCompact() const;
  std::string syncStatusRegimeChip() const;
  std::string syncStatusRegime() const;
  std::optional<std::string> suggestedRolesText() const;
  std::optional<std::string> bassPolarityText() const;
  std::optional<LayoutRenderStatus> layoutRenderStatus() const;
  std::optional<LayoutKernelState> layoutKernelState() const;
  bool senderTimingAlert() const;
  std::string senderTimingText() const;
  std::string senderHubText() const;
  bool isAtmos() const;
  std::optional<Time> calDate() const;
  std::vector<CalArrivalRow> calArrivalRows() const;
  std::string calSourceText() const;

  // ---- what is playing (AppStorePlaying.cpp) ----
  // One row per lane of what the device plays now: the engine's rows while it has some, else
  // the device's roles worded with their shares; none for a lost device. Reads speakers.
  std::vector<PlayingNowRow> playingNow(const SpeakerDevice& device) const;

  // ---- diagnostics export (AppStoreDiagnostics.cpp) ----
  // Writes every routed speaker's measurements and the activity log as one JSON file into the
  // Downloads folder and says so (or why not) in a toast.
  void exportDiagnostics();

  // ---- scenes and the scene watch (AppStoreScenes.cpp) ----
  // Saves the set-up under the name trimmed of blanks and tabs (an empty name does nothing),
  // replacing scenes of the same name, and sets it.
  void saveScene(const std::string& name);
  // Rewrites the devices the scene names and the three store switches in one undoable step,
  // pushes the result and restarts or stops a live array whose routed set changed; sets it.
  void applyScene(const SceneDef& scene);
  // Removes the scenes with this id, and the watch when it watches this id.
  void deleteScene(const std::string& id);
  // Gives a held newcomer its roles back (through the link check) and makes it a member.
  void sceneAdmit(const std::string& deviceId);
  // Makes a held newcomer a member that stays silent.
  void sceneDismiss(const std::string& deviceId);
  // The listed devices held out of the set scene (ids; devices in list order). Reads
  // sceneWatch, speakers.
  IdSet sceneNewcomerIDs() const;
  std::vector<SpeakerDevice> sceneNewcomers() const;
  // The device scan's check of a joining device: with a scene set and the device not a member,
  // its roles are held as a newcomer's and taken off (not saved). True when it held it.
  bool holdOutOfScene(SpeakerDevice& device);

  // ---- link-budget holds (AppStoreLinkHold.cpp) ----
  // The link check of a joining routed node (alsoRouted: further routed nodes to count): a node
  // that does not fit, or fits only as a lighter stream that silences routed lanes, is held
  // (roles into linkHold, taken off, a notice). True when it held it.
  bool holdForLink(SpeakerDevice& device, const std::vector<std::string>& alsoRouted);
  // Runs the check again on the held roles; a node that fits gets them back.
  void linkAdmit(const std::string& deviceId);
  // Forgets a hold; a listed device is saved with its empty roles.
  void linkDismiss(const std::string& deviceId);
  // The listed, unrouted, not lost devices with a hold (ids; devices in list order). Reads
  // linkHold, speakers.
  IdSet linkHeldIDs() const;
  std::vector<SpeakerDevice> linkHeld() const;
  // "link U of B Mbps": the streams sent while live, else the planned ones. Reads live, speakers.
  std::string linkBudgetText() const;
  // The tiers the playing nodes (plus alsoRouted, without excluding) would get now from their
  // offers. Reads speakers, excludedDevices.
  std::map<std::string, NetNode::Tier> linkPlannedTiers(const std::optional<std::string>& excluding = std::nullopt,
                                                        const std::vector<std::string>& alsoRouted = {}) const;
  double linkPlannedMbps(const std::optional<std::string>& excluding = std::nullopt,
                         const std::vector<std::string>& alsoRouted = {}) const;
  // The link figures behind a held node's grade. Reads live, speakers, linkHold.
  GradeSample::LinkHoldNumbers linkHoldNumbers(const std::string& uid) const;

  // ---- node membership settings (AppStoreNodes.cpp) ----
  // Makes a listed node a zone (on) or an array member again, or changes a playing zone's lag
  // and tier; every refusal is a notice.
  void setZone(const std::string& uid, bool on, std::optional<int> lagMs = std::nullopt,
               std::optional<bool> full = std::nullopt);
  // Sets a listed node's jitter margin (none: automatic again).
  void setJitter(const std::string& uid, std::optional<int> ms);
  // Forgets a node and takes it out of the array; false (with a failure notice) when refused.
  bool nodeForget(const std::string& uid);
  // The delay step of the whole array while whole-home is on: the largest lag in force of the
  // playing zones. Reads wholeHome, videoMode, speakers.
  int wholeHomeStepMs() const;
  // The step the whole-home setting `on` would give the routed zones now.
  int wholeHomeStepMs(bool on) const;
  // The Tune inspector's sentences for a node's margin and zone lag.
  std::string jitterSentence(const std::string& uid) const;
  std::string zoneSentence(const std::string& uid) const;
  // A node's name in notices: its speaker's name (19 or more characters: the first 16 and
  // "…"), else its entry's name, else its uid without "net:". Reads speakers.
  std::string nodeDisplayName(const std::string& uid) const;

  // ---- video mode parking (AppStoreVideo.cpp) ----
  // Parks every routed, awake device that is not video-safe (zones never): its roles go to the
  // stash, its channels are emptied. Returns the short names parked by this call.
  std::vector<std::string> parkHighLatencyDevices(bool announce);
  // Gives every stashed device that is listed its roles back. Returns the short names restored.
  std::vector<std::string> restoreStashedDevices(bool announce);
  // A node's debounced lock when known, else its grade's link class is array.
  bool videoSafe(const SpeakerDevice& device) const;

  // ---- grades (AppStoreGrades.cpp) ----
  using AppStoreRules::grade;
  // How a node's link to the array has fared lately (the chain strip works it out).
  enum class LinkHealth { clean, healing, wounded };
  // The grade of one device: its link sample plus the mic arrival, video-mode parking, scene
  // newcomers and link holds. Reads speakers, videoMode, sceneWatch, linkHold and the engine.
  Grade grade(const SpeakerDevice& device) const;
  // The grade of a node by uid: its listed device's, else one built from its probe. Reads
  // speakers.
  Grade gradeForNode(const std::string& uid) const;
  // A device's sample without the store's facts (telemetry, zone lag, jitter margin for nodes).
  static GradeSample linkSample(const SpeakerDevice& device);
  // A node's base latency (ms): the self-timed latency, else the node's stored default, else
  // the shared stored default, else 560; defaults count when not negative, and a reading that
  // is not finite counts as absent.
  static double nodeLatencyMs(std::optional<double> selfTimedMs, std::optional<double> nodeDefaultMs,
                              std::optional<double> baseDefaultMs);
  // The same over the node's probe and the user defaults "netnode.base.ms.<uid>" and
  // "netnode.base.ms".
  static double nodeLatencyMs(const std::string& uid, const NetNodeProbe& probe);
  // True when the node list plays the device as a zone (never the primary node).
  bool isZone(const SpeakerDevice& device) const;
  // The video-mode stash: device id → parked role codes per channel (sorted), saved as JSON data
  // under "videoStash"; unreadable data reads as empty.
  RoleCodesMap videoStash() const;
  void setVideoStash(const RoleCodesMap& stash);

  // ---- sync tracking switches and node routing facts (AppStoreSync.cpp) ----
  // Arms or disarms sync tracking by what is routed, while auto-arming is on.
  void applyAutoArm();
  // A routed local output whose link class is not array. Reads speakers.
  bool bestEffortMemberRouted() const;
  // A routed network node that is not lost. Reads speakers.
  bool nodeMemberRouted() const;
  // The routed, present network nodes in node-list order, at most 8. Reads speakers.
  std::vector<std::string> playingNodeUIDs() const;
  // The probes of playingNodeUIDs, made when missing. Reads speakers.
  std::vector<std::shared_ptr<NetNodeProbe>> playingNodeProbes() const;
  // "±E µs" while every playing node is deadline-locked. Reads live, speakers.
  std::optional<std::string> nodeDeadlineText() const;

  // ---- lifecycle checks (AppStoreLifecycleChecks.cpp; the lifecycle tick runs them in this
  // order, now being the tick's time on the steady clock: see steadyTime()) ----
  // Announces each node's new address adoption once and, while it plays, checks 5 s later that
  // its stream followed; an asleep device's adoption waits in pendingRejoin.
  void announceAdoptions(Time now);
  // Debounces each checked node's sync lock; with video mode on, parks a node that lost it and
  // restores a parked one that regained it.
  void videoLockCheck(Time now);
  // While live, announces each node's delivery-hole count when it rose past the last announced.
  void deliveryHoleCheck();
  // One room-health sample of this host and every configured node, at most every 0.9 s, at t:
  // the steady clock's seconds now. The record ages on it, not on the wall clock, so a time sync
  // or a manual setting neither wipes nor freezes the holes on record.
  void roomHealthSample(double t);

  // ---- phone calibration requests (AppStorePhoneCal.cpp) ----
  // The task runner's answer to the phone when a Calibrate run with this session ended (error:
  // the task's error text, none on success). Reads the session's measured result under its
  // condition lock, and speakers for the names.
  RemoteCalSession::Outcome phoneCalOutcome(const std::shared_ptr<RemoteCalSession>& session,
                                            const std::optional<std::string>& error);

  // ---- now playing (AppStoreNowPlaying.cpp) ----
  // Starts the 1 s now-playing timer unless it exists (the first device refresh calls it).
  void startNowPlayingLoop();
  // Sends a transport command ("playpause", "next", "prev", "shuffle", "repeat"; any text is
  // passed on) to the source; "playpause" flips nowPlaying at once when the source is
  // controllable and the array is live or the format card is open. A reading follows 0.4 s later.
  void playerCommand(const std::string& cmd);
  // Empties the now-playing members (nowPositionAt keeps its value).
  void clearNowState();
  // Seconds into the track now: while playing, base + time since the reading, at most the
  // duration (so 0 while it is unknown); else the base. Reads nowPlaying, nowPositionBase,
  // nowPositionAt, nowDuration.
  double nowPosition() const;
  // The accent hue of the artwork, computed once per artwork image; none without artwork.
  // Reads nowArtwork.
  std::optional<double> nowArtAccentHue();

  // ---- face smoke run (AppStoreFaceSmoke.cpp) ----
  // Seeds the canned now-playing state (live, "Sample Song", the canned artwork, ...) and starts
  // the 0.133 s smoke timer that moves the position and the face meters.
  void faceSmokeStart();
  // The smoke run's artwork: a 3000 × 3000 opaque picture; none when it cannot be made.
  static std::shared_ptr<const Image> smokeArtwork();

  // ---- TV face: media, beacon, meter datagram, mirror (AppStoreFace*.cpp) ----
  // Builds and sends a face beacon to every seen node when the TV mode and the de-duplication
  // allow (force skips the 5 s de-duplication).
  void sendBeacon(bool force);
  // The legacy meter datagram to the primary node (the meter clock, every tick while live).
  void pushMeters(double voice, double left, double right, double ride);
  // Brings the window stream and the poster beacon in line with tvMode and the primary node.
  void syncDashboard();
  // Hands the return-audio receiver its stream notices and starts it (first device refresh).
  void startTheaterReturn();
  // Tests only: returns once the beacon sends queued so far have run.
  static void waitForBeaconsForTesting();

 private:
  friend class AppStoreTestAccess;

  AppStore(std::shared_ptr<AudioEngine> engine, std::shared_ptr<DeviceDiscovery> discovery, Options options);
  Time wallNow() const;
  // The main loop's steady clock (seconds; counts time asleep, never stepped): the room-health
  // record's time.
  double steadyNow() const;
  // The same clock as a time point, its zero at boot rather than 1970: the lifecycle checks'
  // time, which only ever takes differences of it (a follow check's 5 s, a lock change's hold),
  // so a time sync or a manual setting neither hastens nor stalls them. Never shown or stored.
  Time steadyTime() const;

  // Construction (AppStoreLifetime.cpp).
  void readSettings();
  void construct(bool sampleData);
  // Runs the lifecycle checks at the steady clock's now.
  void lifecycleTick() { lifecycleTick(steadyTime()); }
  void lifecycleTick(Time now);
  void silenceCheck();
  void engineNotice(const std::string& text);
  // A settings file's writes started failing (error set) or work again (error ""): the notice
  // settingsUnsaved is raised with the first failing file and cleared with the last.
  void settingsWriteTurned(const std::string& file, const std::string& error);
  // pairingUnsaved from whether the remote's token is held only in memory.
  void refreshPairingUnsaved();

  // Engine request (AppStoreEngine.cpp).
  void cancelApplyTimer();
  void tapLayoutNotice();

  // Start and stop (AppStoreArray.cpp).
  void startSucceeded();
  void startFailed(const EngineError& error);
  void settleFailedRestart();
  static void checkOwnTap(const std::shared_ptr<AppStore>& store, double deadline, std::function<void(bool)> done);

  // Routing (AppStoreRouting.cpp).
  void setRoles(const std::string& deviceId, const std::vector<RoleSet>& sets);
  void noteRoutingEdit(const std::string& deviceId);
  // The routing pipeline's shared steps after an edit of one device: status, auto-arm, save.
  void afterRoutingEdit(std::size_t index);
  std::optional<std::size_t> indexOf(const std::string& deviceId) const;

  // Setup and membership (AppStoreSetup.cpp).
  // Follows the audio system's presence (refreshDevices): audioSystemGone, the interruption of
  // a live array and the notice when it goes.
  void noteAudioSystem(bool running);
  // A pending launch resume's window and its wait for arriving speakers start now (the audio
  // system answered).
  void resumeWindowFromNow();
  std::vector<std::string> newcomers() const;
  void membershipPass();
  // Starts again an array that an outage interrupted, once the system is back and the array can
  // start (unless the household monitor does it), with one notice.
  void resumeInterruptedArray();
  bool playsInArrayTime(const SpeakerDevice& device) const;

  // Tasks, audition and demo (AppStoreTasks.cpp).
  void taskEnded(TaskKind kind, const std::optional<std::string>& message,
                 const std::shared_ptr<RemoteCalSession>& remote, bool resumeAfter);
  void roomLevelCheck();
  // The demo's wait for the start it made: checks live now and every 0.2 s, up to 15 s.
  void demoWait(int checks);
  void beginDemo();

  // Voicing (AppStoreVoicing.cpp): speakers[index] takes the preset's voicing and is saved.
  void writePresetVoicing(std::size_t index, Preset preset);
  // One speaker's value, already clamped: undo step "<key>:<id>", save, coalesced push; an
  // unknown id changes nothing.
  void setSpeakerDSP(const std::string& id, DSPKey key, double value);
  // Status (AppStoreStatus.cpp): the sync chip's words while tracking is off: "tracking off",
  // acquiring, the automatic text, or the deadline after its prefix.
  std::string heldSyncStatus(const char* automatic, const char* beforeDeadline) const;
  // The shared rule of the linked readers: the one preset of these speakers, none when any is
  // custom or they hold several (or none).
  static std::optional<Preset> sharedPreset(const std::vector<const SpeakerDevice*>& devices);

  // Scenes (AppStoreScenes.cpp).
  void readScenes();
  void armSceneWatch(const SceneDef& scene);
  void persistScenes();
  // The listed devices whose id is in ids, in list order.
  std::vector<SpeakerDevice> listedIn(const IdSet& ids) const;

  // Link holds (AppStoreLinkHold.cpp).
  void readLinkHold();
  double linkUsedByOthers(const std::string& uid, const std::vector<std::string>& alsoRouted) const;
  // The routed network nodes of a list that are not lost, in list order.
  static std::vector<std::string> routedNetIn(const std::vector<SpeakerDevice>& list);

  // Saves one listed device's settings (Persistence::save).
  void saveDevice(const std::string& deviceId);

  // Device list (AppStoreDevices.cpp).
  void fetchBattery(const std::string& uid, const std::string& name);
  void persistExcluded();

  // Meter clock (AppStoreMeters.cpp).
  void startMeterClock();
  void meterTick();

  // Notices (AppStoreNotices.cpp).
  void toastShown();
  void scheduleToastTimer();
  void logActivity(const std::string& text);
  // A notice's quiet part, without lastNotice or a toast: line feeds become blanks; an activity
  // row when asked; the life event when the event log exists.
  void recordNotice(const std::string& text, const std::string& kind, const std::optional<std::string>& uid,
                    const std::map<std::string, double>& n, bool activityRow);
  void announce(const std::string& text, bool urgent);

  // Change hooks (one per hooked property of AppStoreProps.def).
#define STORE_PROP(name, Type, initial)
#define STORE_HOOKED_PROP(name, Type, initial, hook) void hook(const Type& old);
#include "store/AppStoreProps.def"
#undef STORE_PROP
#undef STORE_HOOKED_PROP

  // Node membership (AppStoreNodes.cpp): a playing array with no task and the tap present can
  // be restarted; restartArray stops it for a restart and starts it again.
  bool canRestartArray() const;
  void restartArray();
  // The node list's entry for a node setting change, or none after the notice that refuses it
  // (a running task: what + " wait for the running task to finish."; no entry).
  std::optional<NetNode::Entry> editableNode(const std::string& uid, const std::string& what);
  bool wholeHomeRefused_ = false;
  // Video mode (AppStoreVideo.cpp), run by its change hook.
  void enterVideoMode();
  void exitVideoMode();  // while a refused whole-home change is set back

  // Now playing (AppStoreNowPlaying.cpp).
  void pollNowPlaying();
  void fetchLyrics(const std::string& title, const std::string& artist, const std::string& album);

  // TV face (AppStoreFace*.cpp): the description values shared by the beacon and the face input.
  // title|artist|album, and that + "|" + nowSource.
  std::string faceIdentity() const;
  std::string posterIdentity() const;
  std::string faceFormatWord() const;
  std::string faceLine() const;
  std::vector<std::string> faceSpeakers() const;
  std::string faceSync() const;
  // Finds the source mark of a track that plays without art.
  void refreshFaceMark();
  // Encodes the artwork for the beacon off the main thread; a forced beacon follows.
  void startArtEncode(const std::string& identity, std::shared_ptr<const Image> art);
  // Sends one beacon frame to each host (the beacon worker only).
  void deliverBeacon(const nlohmann::json& frame, const std::vector<std::string>& hosts, uint16_t port);
  // The options with the default factories filled in where none is given.
  static Options withDefaultFactories(Options options);

  Time lastLifecycleTick = kDistantPast;
  // When the audio system came back after an outage: a lost speaker's seat clock starts there at
  // the earliest. The speakers lost in an outage (their return is told with the array's).
  Time audioBackSince_ = kDistantPast;
  // Until when a launch resume waits for routed speakers not listed yet.
  Time resumeArrivalUntil_ = kDistantPast;
  IdSet lostInOutage_;
  // The loop the store's timers run on, and the eight-second timer.
  MainLoop* loop_ = nullptr;
  std::optional<MainLoop::TimerId> nodeTimer_;
  // The settings write observer, and the files whose last write failed (main thread).
  uint64_t settingsObserver_ = 0;
  std::set<std::string> unsavedFiles_;
};
