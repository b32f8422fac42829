#pragma once
// AudioEngine: the engine contract the store talks to, so that the store never depends on how
// sound is made. RealAudioEngine plays through the audio system; MockAudioEngine accepts every
// request without audio hardware. Members are declared in the contract's order.
//
// Threads: every member is called on the main thread. Callbacks (start's completion, a task's
// progress and done, the demo's done, onNotice) run on the main loop. The level readers (rms,
// channelRms, busLevels) are cheap enough to call at drawing rate.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/DeviceCapability.hpp"
#include "model/DeviceMeasurement.hpp"
#include "model/EngineError.hpp"
#include "model/EngineState.hpp"
#include "model/LayoutGlideReport.hpp"
#include "model/LayoutKernelState.hpp"
#include "model/LayoutRenderStatus.hpp"
#include "model/PlayingRow.hpp"
#include "model/SceneSnapshot.hpp"
#include "model/TapActivity.hpp"
#include "model/TapLayout.hpp"
#include "model/TapLayoutReport.hpp"
#include "model/TaskKind.hpp"
#include "model/TuneCurve.hpp"

// The three extraction-bus levels the meters show.
struct BusLevels {
  double voice = 0;
  double left = 0;
  double right = 0;

  bool operator==(const BusLevels&) const = default;
};

class AudioEngine {
 public:
  using NoticeHandler = std::function<void(const std::string&)>;
  // none = the array plays; an error = the start failed and the array is idle.
  using StartCompletion = std::function<void(std::optional<EngineError>)>;
  // (fraction 0...1, stage caption)
  using TaskProgress = std::function<void(double, const std::string&)>;
  // none = success; "Canceled." after cancelTask(); any other text is a failure sentence.
  using TaskDone = std::function<void(std::optional<std::string>)>;

  virtual ~AudioEngine() = default;

  // 1. Master volume; setting it only stores the value.
  virtual double masterVolume() const = 0;
  virtual void setMasterVolume(double volume) = 0;
  // 2. A one-line notice for the user.
  virtual NoticeHandler onNotice() const = 0;
  virtual void setOnNotice(NoticeHandler handler) = 0;
  // 3. Starts the array with the complete request; done runs once on the main loop.
  virtual void start(const EngineState& state, StartCompletion done) = 0;
  // 4. Adopts the whole request (the real engine rebuilds its plan).
  virtual void apply(const EngineState& state) = 0;
  // 5. Hands the live scalar values to the running render at once; no rebuild, no allocation.
  virtual void applyLive(const EngineState& state) = 0;
  // 6. Stops the array and everything belonging to it before returning; a playing demo ends.
  virtual void stop() = 0;
  // A stop on the way to a start the user did not ask for (a member admitted, the lip-sync trim
  // changed, a new layout): as stop(), but the system output stays on the tap, so the players'
  // streams stay where they are until the start that follows. That start, a stop or
  // releaseHeldOutput() ends the hold; a start that fails puts the user's output back.
  virtual void stopForRestart() { stop(); }
  // Outputs that left the playing array and are back: linked to it again in the places they had,
  // with no stop, so the speakers that stayed play on. False, with nothing changed for the
  // others, when the engine cannot (one was not in the array as it started, is a network node,
  // or its device no longer fits its place): the caller restarts the array to admit them.
  virtual bool takeBack(const std::vector<std::string>& uids) {
    (void)uids;
    return false;
  }
  // Puts the user's output back when a restart's stop held it and no start followed.
  virtual void releaseHeldOutput() {}
  // While set, a start that fails keeps the hold for another try (the array restarting by itself
  // after an outage, whose give-up releases it) instead of putting the user's output back.
  virtual void holdThroughFailedStarts(bool) {}
  // 7. The device's output level, 0...1.
  virtual double rms(const std::string& uid) = 0;
  // 8. True while the device's limiter acts.
  virtual bool limiting(const std::string& uid) = 0;
  // 9. One output channel's level (0-based channel); 0 when none.
  virtual double channelRms(const std::string& uid, int channel) = 0;
  // 10. (voice, left, right); all 0 without a front end.
  virtual BusLevels busLevels() = 0;
  // 11. One dictionary per output channel of the device in the plan.
  virtual std::vector<std::map<std::string, double>> laneTruth(const std::string& uid) = 0;
  // 12. The front end's truth; empty without a front end.
  virtual std::map<std::string, double> frontTruth() = 0;
  // 13. The device's measurement; fields absent when unknown.
  virtual DeviceMeasurement measurement(const std::string& uid) = 0;
  // The device's measurement as the engine holds it, without the two figures read from outside
  // it (the claimed latency, asked of the audio system, and the calibration date, read from the
  // settings): both absent. For the views that read a measurement on every meter tick.
  virtual DeviceMeasurement heldMeasurement(const std::string& uid) {
    DeviceMeasurement m = measurement(uid);
    m.reportedMs.reset();
    m.calibratedAt.reset();
    return m;
  }
  // 14. The device's stored tuning response.
  virtual std::optional<TuneCurve> tuneCurve(const std::string& uid) = 0;
  // 15. e.g. "1.9 ms".
  virtual std::string engineLatency() = 0;
  // 16. The running rate in kHz.
  virtual int sampleRateKHz() = 0;
  // 17.
  virtual std::set<TaskKind> supportedTasks() = 0;
  // 18. Parts joined by " · "; begins "locked" while clock-locked.
  virtual std::string syncStatus() = 0;
  // 19. True when every node sender is locked (true with none).
  virtual bool nodeClockLocked() = 0;
  // 20. What each lane of the device plays.
  virtual std::vector<PlayingRow> playingReport(const std::string& uid, bool discrete) = 0;
  // 21. The fold lines of the playing plan; empty with no plan.
  virtual std::vector<std::string> activeFolds() = 0;
  // 22. The leveler's current ride in dB; 0 without a front end.
  virtual double levelerRideDB() = 0;
  // 23. "mic", "self" or "est".
  virtual std::string latencyProvenance(const std::string& uid) = 0;
  // 24. >= 0.
  virtual double limiterReductionDB(const std::string& uid) = 0;
  // 25. A stored capability.
  virtual std::optional<MeasureDSP::DeviceCapability> capability(const std::string& uid) = 0;
  // 26. "discrete " + badge while the discrete detector holds, else "stereo 2.0 → upmix".
  virtual std::string sourceMode() = 0;
  // 27. The last tap-layout negotiation (the not-started report before any).
  virtual TapLayoutReport tapLayoutReport() = 0;
  // 28. What arrives on the tap now.
  virtual TapActivity tapActivity() = 0;
  // While the array plays: the output the system's sound went to when the user (or the desktop)
  // chose it again right after the array put the tap back, so the array hears nothing of this
  // computer; none while the tap is the system output.
  virtual std::optional<std::string> systemOutputAway() { return std::nullopt; }
  // 29. none = automatic; remembered across launches; renegotiates when running.
  virtual void setTapLayout(std::optional<TapLayout> layout) = 0;
  // 30. Only while running with a front end.
  virtual std::optional<SceneSnapshot> sceneSnapshot() = 0;
  // 31. A switch outside the request.
  virtual bool b31OutsideLoop() const = 0;
  virtual void setB31OutsideLoop(bool on) = 0;
  // 32. The bus's live state; none without a front end.
  virtual std::optional<bool> b31OutsideLoopLive() = 0;
  // 33. A switch outside the request.
  virtual bool layoutRenderOn() const = 0;
  virtual void setLayoutRenderOn(bool on) = 0;
  // 34. none when unknown.
  virtual std::optional<bool> layoutRenderLive() = 0;
  // 35.
  virtual std::optional<LayoutRenderStatus> layoutRenderStatus() = 0;
  // 36.
  virtual std::optional<LayoutKernelState> layoutKernelState() = 0;
  // 37.
  virtual std::optional<LayoutGlideReport> layoutGlide() = 0;
  // 38. Only when not running: removes the array device so that nothing holds the tap.
  virtual void releaseArrayDevice() = 0;
  // 39. Returns at once; progress any number of times and done exactly once, on the main loop.
  virtual void run(TaskKind task, const EngineState& state, TaskProgress progress, TaskDone done) = 0;
  // 40. The running task ends with done("Canceled."); nothing visible without one.
  virtual void cancelTask() = 0;
  // 41. A node zone's lag or tier changed.
  virtual void nodeZoneChanged(const std::string& uid) = 0;
  // 42. why: "margin automatic again" or "margin set to N ms".
  virtual void nodeJitterChanged(const std::string& uid, const std::string& why) = 0;
  // 43. false when the demo cannot play; true: done runs once on the main loop when it ends.
  virtual bool playDemo(std::function<void()> done) = 0;

  // True for the simulated engine (the Engineer panel says so).
  virtual bool isSimulated() const { return false; }

  // Why a start with these routed devices (uids in request order) would fail before it touches
  // a device, in the words the start's failure would use; none when the start would be tried.
  virtual std::optional<std::string> startRefusal(const std::vector<std::string>& routedUIDs) const {
    (void)routedUIDs;
    return std::nullopt;
  }
};
