#pragma once
// RecordingEngine: an engine for store tests. It records every request the store makes, in
// order and with its arguments, and answers what the test scripted. Like the real engine it
// delivers every completion on the main loop, never inside the call: start's result on the
// next loop turn, a task's progress and end and the demo's end when the test says so.
//
// Main thread only (it posts to MainLoop::main()).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/AudioEngine.hpp"

class RecordingEngine final : public AudioEngine {
 public:
  // One recorded request.
  struct Call {
    std::string name;                  // the member: "start", "apply", "applyLive", "stop", ...
    std::string arg;                   // its text argument (uid, task raw value, layout, value)
    std::optional<EngineState> state;  // the request of start, apply, applyLive and run
  };

  // The scripted answers; change them at any time.
  struct Script {
    std::optional<EngineError> startResult;  // none: the start succeeds
    std::optional<std::string> startRefusal;  // what startRefusal answers for any routes
    std::map<std::string, DeviceMeasurement> measurement;
    std::map<std::string, TuneCurve> tuneCurve;
    std::map<std::string, MeasureDSP::DeviceCapability> capability;
    std::map<std::string, double> rms;
    std::map<std::pair<std::string, int>, double> channelRms;
    BusLevels busLevels;
    double levelerRideDB = 0;
    std::map<std::string, std::vector<PlayingRow>> playingReport;
    std::string sourceMode = "stereo 2.0 → upmix";
    std::string syncStatus;
    std::vector<std::string> activeFolds;
    std::map<std::string, bool> limiting;
    std::map<std::string, double> limiterReductionDB;
    bool nodeClockLocked = true;
    std::set<TaskKind> supportedTasks{TaskKind::cal, TaskKind::tun, TaskKind::reb};
    TapLayoutReport tapLayoutReport;
    TapActivity tapActivity;
    std::optional<SceneSnapshot> sceneSnapshot;
    std::optional<LayoutRenderStatus> layoutRenderStatus;
    std::optional<LayoutKernelState> layoutKernelState;
    std::optional<LayoutGlideReport> layoutGlide;
    bool playDemoAccepts = true;
    bool simulated = true;
    std::map<std::string, std::string> latencyProvenance;  // by uid; "est" for the others
    int sampleRateKHz = 48;
    std::string engineLatency = "1.9 ms";
    bool takesBack = false;  // what takeBack answers
  };

  Script script;
  // How often each read-only query was asked (limiting, limiterReductionDB, levelerRideDB,
  // activeFolds, measurement, tuneCurve, busLevels), by member name; reads are not recorded as calls.
  std::map<std::string, int> reads;
  int readCount(const std::string& member) const {
    auto it = reads.find(member);
    return it == reads.end() ? 0 : it->second;
  }
  // The discrete flag the last playingReport was asked with.
  std::optional<bool> reportDiscrete;

  // Every request so far, oldest first, and just their names.
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> callNames() const;
  void clearCalls() { calls_.clear(); }

  // The running task (run() called, done not yet delivered).
  bool taskRunning() const { return static_cast<bool>(taskDone_); }
  // Delivers progress of the running task on the next loop turn.
  void progressTask(double fraction, const std::string& stage);
  // Ends the running task on the next loop turn (none = success).
  void finishTask(std::optional<std::string> message);
  // True while an accepted demo has not ended; endDemo() delivers its done on the next turn.
  bool demoPlaying() const { return static_cast<bool>(demoDone_); }
  void endDemo();
  // Sends a notice through the store's hook, as the engine does on the main loop.
  void notice(const std::string& text);

  double masterVolume() const override { return masterVolume_; }
  void setMasterVolume(double volume) override;
  NoticeHandler onNotice() const override { return onNotice_; }
  void setOnNotice(NoticeHandler handler) override { onNotice_ = std::move(handler); }
  void start(const EngineState& state, StartCompletion done) override;
  void apply(const EngineState& state) override;
  void applyLive(const EngineState& state) override;
  void stop() override;
  // Recorded as "takeBack" with the uids joined by ","; answers script.takesBack.
  bool takeBack(const std::vector<std::string>& uids) override;
  double rms(const std::string& uid) override;
  bool limiting(const std::string& uid) override {
    ++reads["limiting"];
    auto it = script.limiting.find(uid);
    return it != script.limiting.end() && it->second;
  }
  double channelRms(const std::string& uid, int channel) override;
  BusLevels busLevels() override {
    ++reads["busLevels"];
    return script.busLevels;
  }
  std::vector<std::map<std::string, double>> laneTruth(const std::string&) override { return {}; }
  std::map<std::string, double> frontTruth() override { return {}; }
  DeviceMeasurement measurement(const std::string& uid) override;
  std::optional<TuneCurve> tuneCurve(const std::string& uid) override;
  std::string engineLatency() override { return script.engineLatency; }
  int sampleRateKHz() override { return script.sampleRateKHz; }
  std::set<TaskKind> supportedTasks() override { return script.supportedTasks; }
  std::string syncStatus() override { return script.syncStatus; }
  bool nodeClockLocked() override { return script.nodeClockLocked; }
  std::vector<PlayingRow> playingReport(const std::string& uid, bool discrete) override;
  std::vector<std::string> activeFolds() override {
    ++reads["activeFolds"];
    return script.activeFolds;
  }
  double levelerRideDB() override {
    ++reads["levelerRideDB"];
    return script.levelerRideDB;
  }
  std::string latencyProvenance(const std::string& uid) override {
    auto it = script.latencyProvenance.find(uid);
    return it == script.latencyProvenance.end() ? "est" : it->second;
  }
  double limiterReductionDB(const std::string& uid) override {
    ++reads["limiterReductionDB"];
    auto it = script.limiterReductionDB.find(uid);
    return it == script.limiterReductionDB.end() ? 0 : it->second;
  }
  std::optional<MeasureDSP::DeviceCapability> capability(const std::string& uid) override;
  std::string sourceMode() override { return script.sourceMode; }
  TapLayoutReport tapLayoutReport() override { return script.tapLayoutReport; }
  TapActivity tapActivity() override { return script.tapActivity; }
  void setTapLayout(std::optional<TapLayout> layout) override;
  std::optional<SceneSnapshot> sceneSnapshot() override { return script.sceneSnapshot; }
  bool b31OutsideLoop() const override { return b31OutsideLoop_; }
  void setB31OutsideLoop(bool on) override;
  std::optional<bool> b31OutsideLoopLive() override { return std::nullopt; }
  bool layoutRenderOn() const override { return layoutRenderOn_; }
  void setLayoutRenderOn(bool on) override;
  std::optional<bool> layoutRenderLive() override { return std::nullopt; }
  std::optional<LayoutRenderStatus> layoutRenderStatus() override { return script.layoutRenderStatus; }
  std::optional<LayoutKernelState> layoutKernelState() override { return script.layoutKernelState; }
  std::optional<LayoutGlideReport> layoutGlide() override { return script.layoutGlide; }
  void releaseArrayDevice() override;
  void run(TaskKind task, const EngineState& state, TaskProgress progress, TaskDone done) override;
  void cancelTask() override;
  void nodeZoneChanged(const std::string& uid) override;
  void nodeJitterChanged(const std::string& uid, const std::string& why) override;
  bool playDemo(std::function<void()> done) override;

  bool isSimulated() const override { return script.simulated; }
  std::optional<std::string> startRefusal(const std::vector<std::string>& routed) const override {
    refusalAsked = routed;
    return script.startRefusal;
  }
  // The routes startRefusal was last asked about.
  mutable std::vector<std::string> refusalAsked;

 private:
  void record(std::string name, std::string arg = {}, std::optional<EngineState> state = std::nullopt);

  std::vector<Call> calls_;
  double masterVolume_ = 1.0;
  bool b31OutsideLoop_ = false;
  bool layoutRenderOn_ = false;
  NoticeHandler onNotice_;
  TaskProgress taskProgress_;
  TaskDone taskDone_;
  std::function<void()> demoDone_;
};
