#pragma once
// MockAudioEngine: the simulated engine. It accepts every engine request without audio
// hardware: starts succeed at once, meters show a slow synthetic wobble scaled by the master
// volume, tasks step through four stages on main-loop timers, and the stored switches are plain
// properties. Used by sample stores, the arrangement self-test and stores built with
// NullDiscovery.
//
// Threads: main thread only (it schedules on MainLoop::main()).
#include <memory>

#include "model/AudioEngine.hpp"
#include "platform/MainLoop.hpp"

class MockAudioEngine final : public AudioEngine {
 public:
  // A task's length on the main loop's clock, in seconds, and its stage captions.
  static constexpr double kTaskSeconds = 2.0;
  static constexpr int kTaskStages = 4;

  MockAudioEngine();
  ~MockAudioEngine() override;

  double masterVolume() const override { return masterVolume_; }
  void setMasterVolume(double volume) override { masterVolume_ = volume; }
  NoticeHandler onNotice() const override { return onNotice_; }
  void setOnNotice(NoticeHandler handler) override { onNotice_ = std::move(handler); }
  void start(const EngineState& state, StartCompletion done) override;
  void apply(const EngineState&) override {}
  void applyLive(const EngineState&) override {}
  void stop() override {}
  double rms(const std::string& uid) override;
  bool limiting(const std::string&) override { return false; }
  double channelRms(const std::string& uid, int channel) override;
  BusLevels busLevels() override;
  std::vector<std::map<std::string, double>> laneTruth(const std::string&) override { return {}; }
  std::map<std::string, double> frontTruth() override { return {}; }
  DeviceMeasurement measurement(const std::string&) override { return {}; }
  std::optional<TuneCurve> tuneCurve(const std::string&) override { return std::nullopt; }
  std::string engineLatency() override { return "1.9 ms"; }
  int sampleRateKHz() override { return 48; }
  std::set<TaskKind> supportedTasks() override { return {TaskKind::cal, TaskKind::tun, TaskKind::reb}; }
  std::string syncStatus() override { return ""; }
  bool nodeClockLocked() override { return true; }
  std::vector<PlayingRow> playingReport(const std::string&, bool) override { return {}; }
  std::vector<std::string> activeFolds() override { return {}; }
  double levelerRideDB() override { return 0; }
  std::string latencyProvenance(const std::string&) override { return "est"; }
  double limiterReductionDB(const std::string&) override { return 0; }
  std::optional<MeasureDSP::DeviceCapability> capability(const std::string&) override { return std::nullopt; }
  std::string sourceMode() override { return "stereo 2.0 → upmix"; }
  TapLayoutReport tapLayoutReport() override { return TapLayoutReport(); }
  TapActivity tapActivity() override { return TapActivity(); }
  void setTapLayout(std::optional<TapLayout>) override {}
  std::optional<SceneSnapshot> sceneSnapshot() override { return std::nullopt; }
  bool b31OutsideLoop() const override { return b31OutsideLoop_; }
  void setB31OutsideLoop(bool on) override { b31OutsideLoop_ = on; }
  std::optional<bool> b31OutsideLoopLive() override { return std::nullopt; }
  bool layoutRenderOn() const override { return layoutRenderOn_; }
  void setLayoutRenderOn(bool on) override { layoutRenderOn_ = on; }
  std::optional<bool> layoutRenderLive() override { return std::nullopt; }
  std::optional<LayoutRenderStatus> layoutRenderStatus() override { return std::nullopt; }
  std::optional<LayoutKernelState> layoutKernelState() override { return std::nullopt; }
  std::optional<LayoutGlideReport> layoutGlide() override { return std::nullopt; }
  void releaseArrayDevice() override {}
  void run(TaskKind task, const EngineState& state, TaskProgress progress, TaskDone done) override;
  void cancelTask() override;
  void nodeZoneChanged(const std::string&) override {}
  void nodeJitterChanged(const std::string&, const std::string&) override {}
  bool playDemo(std::function<void()>) override { return false; }

  bool isSimulated() const override { return true; }

  // True while a simulated task runs.
  bool taskRunning() const { return task_ != nullptr; }

 private:
  struct Task;
  double wobble(const std::string& key) const;
  void finishTask(std::optional<std::string> message);

  double masterVolume_ = 1.0;
  NoticeHandler onNotice_;
  bool b31OutsideLoop_ = false;
  bool layoutRenderOn_ = false;
  std::shared_ptr<Task> task_;
};
