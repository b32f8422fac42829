#include "support/store/RecordingEngine.hpp"

#include "platform/MainLoop.hpp"
#include "platform/Text.hpp"

void RecordingEngine::record(std::string name, std::string arg, std::optional<EngineState> state) {
  calls_.push_back(Call{std::move(name), std::move(arg), std::move(state)});
}

std::vector<std::string> RecordingEngine::callNames() const {
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.name);
  return names;
}

void RecordingEngine::setMasterVolume(double volume) {
  masterVolume_ = volume;
  record("masterVolume", Text::format("%g", volume));
}

void RecordingEngine::start(const EngineState& state, StartCompletion done) {
  record("start", {}, state);
  auto result = script.startResult;
  MainLoop::main().post([done = std::move(done), result] { done(result); });
}

void RecordingEngine::apply(const EngineState& state) { record("apply", {}, state); }
void RecordingEngine::applyLive(const EngineState& state) { record("applyLive", {}, state); }
void RecordingEngine::stop() { record("stop"); }
bool RecordingEngine::takeBack(const std::vector<std::string>& uids) {
  std::string joined;
  for (const auto& uid : uids) joined += (joined.empty() ? "" : ",") + uid;
  record("takeBack", joined);
  return script.takesBack;
}

double RecordingEngine::rms(const std::string& uid) {
  auto it = script.rms.find(uid);
  return it == script.rms.end() ? 0 : it->second;
}

double RecordingEngine::channelRms(const std::string& uid, int channel) {
  auto it = script.channelRms.find({uid, channel});
  return it == script.channelRms.end() ? 0 : it->second;
}

DeviceMeasurement RecordingEngine::measurement(const std::string& uid) {
  ++reads["measurement"];
  auto it = script.measurement.find(uid);
  return it == script.measurement.end() ? DeviceMeasurement{} : it->second;
}

std::optional<TuneCurve> RecordingEngine::tuneCurve(const std::string& uid) {
  ++reads["tuneCurve"];
  auto it = script.tuneCurve.find(uid);
  if (it == script.tuneCurve.end()) return std::nullopt;
  return it->second;
}

std::vector<PlayingRow> RecordingEngine::playingReport(const std::string& uid, bool discrete) {
  reportDiscrete = discrete;
  auto it = script.playingReport.find(uid);
  return it == script.playingReport.end() ? std::vector<PlayingRow>{} : it->second;
}

std::optional<MeasureDSP::DeviceCapability> RecordingEngine::capability(const std::string& uid) {
  auto it = script.capability.find(uid);
  if (it == script.capability.end()) return std::nullopt;
  return it->second;
}

void RecordingEngine::setTapLayout(std::optional<TapLayout> layout) {
  record("setTapLayout", layout ? std::string(toRaw(*layout)) : std::string());
}

void RecordingEngine::setB31OutsideLoop(bool on) {
  b31OutsideLoop_ = on;
  record("b31OutsideLoop", on ? "true" : "false");
}

void RecordingEngine::setLayoutRenderOn(bool on) {
  layoutRenderOn_ = on;
  record("layoutRenderOn", on ? "true" : "false");
}

void RecordingEngine::releaseArrayDevice() { record("releaseArrayDevice"); }

void RecordingEngine::run(TaskKind task, const EngineState& state, TaskProgress progress, TaskDone done) {
  record("run", std::string(toRaw(task)), state);
  taskProgress_ = std::move(progress);
  taskDone_ = std::move(done);
}

void RecordingEngine::progressTask(double fraction, const std::string& stage) {
  if (!taskProgress_) return;
  MainLoop::main().post([progress = taskProgress_, fraction, stage] { progress(fraction, stage); });
}

void RecordingEngine::finishTask(std::optional<std::string> message) {
  if (!taskDone_) return;
  auto done = std::move(taskDone_);
  taskDone_ = nullptr;
  taskProgress_ = nullptr;
  MainLoop::main().post([done = std::move(done), message] { done(message); });
}

void RecordingEngine::cancelTask() {
  record("cancelTask");
  finishTask("Canceled.");
}

void RecordingEngine::nodeZoneChanged(const std::string& uid) { record("nodeZoneChanged", uid); }

void RecordingEngine::nodeJitterChanged(const std::string& uid, const std::string& why) {
  record("nodeJitterChanged", uid + " " + why);
}

bool RecordingEngine::playDemo(std::function<void()> done) {
  record("playDemo");
  if (!script.playDemoAccepts) return false;
  demoDone_ = std::move(done);
  return true;
}

void RecordingEngine::endDemo() {
  if (!demoDone_) return;
  auto done = std::move(demoDone_);
  demoDone_ = nullptr;
  MainLoop::main().post(std::move(done));
}

void RecordingEngine::notice(const std::string& text) {
  if (onNotice_) onNotice_(text);
}
