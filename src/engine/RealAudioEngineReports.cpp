// RealAudioEngine's notices and reports: sentences to the notice callback on the main loop, the
// small live reports the panels, the remote and the store read (each takes the plan or front end
// by reference under the plan lock and reads it after), and the two switches outside the request.
// Reports and switches: any normal thread.
#include <cmath>

#include "engine/RealAudioEngine.hpp"
#include "model/NodeUid.hpp"
#include "engine/RealEngineHAL.hpp"
#include "model/TapBadge.hpp"
#include "nodes/find/Probe.hpp"

namespace {

// The first n code points of a UTF-8 text.
std::string firstCodePoints(const std::string& text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (uint8_t(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

void RealAudioEngine::notify(const std::string& text) {
  // The callback is looked up when the job runs, so one set after the notice was queued gets it.
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak, text] {
    if (auto self = weak.lock()) {
      if (auto handler = self->onNotice()) handler(text);
    }
  });
}

void RealAudioEngine::notifyNamed(const std::string& uid, std::function<std::string(const std::string&)> sentence) {
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  MainLoop::main().post([weak, uid, sentence = std::move(sentence)] {
    auto self = weak.lock();
    if (!self) return;
    auto handler = self->onNotice();
    if (!handler) return;
    std::optional<std::string> name;
    if (auto id = RealEngineHAL::deviceID(uid)) name = RealEngineHAL::stringProp(*id, RealEngineHAL::TextProperty::name);
    handler(sentence(name.value_or(firstCodePoints(uid, 12))));
  });
}

std::vector<PlayingRow> RealAudioEngine::playingReport(const std::string& uid, bool discrete) {
  auto plan = core_.currentPlan();
  if (!plan) return {};
  auto it = plan->truthByUID.find(uid);
  if (it == plan->truthByUID.end()) return {};
  return discrete ? it->second.discrete : it->second.stereo;
}

std::vector<std::string> RealAudioEngine::activeFolds() {
  auto plan = core_.currentPlan();
  return plan ? plan->activeFolds : std::vector<std::string>{};
}

double RealAudioEngine::levelerRideDB() {
  auto front = core_.currentFront();
  return front ? double(front->levGainDB) + double(front->intentLU) : 0.0;
}

std::string RealAudioEngine::latencyProvenance(const std::string& uid) {
  BuildLockGuard l(buildLock_);
  if (validCalArrival(uid)) return "mic";
  if (isNodeUid(uid)) {
    if (auto probe = NetNodeProbe::existing(uid); probe && probe->selfTimedLatencyMs()) return "self";
  }
  return "est";
}

double RealAudioEngine::limiterReductionDB(const std::string& uid) {
  auto plan = core_.currentPlan();
  if (!plan) return 0;
  for (const auto& d : plan->devices) {
    if (d.uid != uid || !d.state) continue;
    const float g = d.state->limGain.load(std::memory_order_relaxed);
    return g < 1.f ? -20.0 * std::log10(std::max(double(g), 0.0001)) : 0.0;
  }
  return 0;
}

std::optional<MeasureDSP::DeviceCapability> RealAudioEngine::capability(const std::string& uid) {
  BuildLockGuard l(buildLock_);
  auto it = capabilityMap_.find(uid);
  return it == capabilityMap_.end() ? std::nullopt : std::optional<MeasureDSP::DeviceCapability>(it->second);
}

std::string RealAudioEngine::sourceMode() {
  auto front = core_.currentFront();
  if (front && front->discreteActive) {
    return "discrete " + TapBadge::code(front->rearsActive, front->widesActive, front->topRowsLatched);
  }
  return "stereo 2.0 \u2192 upmix";
}

std::optional<SceneSnapshot> RealAudioEngine::sceneSnapshot() {
  if (!isRunning()) return std::nullopt;
  auto front = core_.currentFront();
  return front ? front->bus.sceneSnapshot() : std::nullopt;
}

bool RealAudioEngine::b31OutsideLoop() const {
  BuildLockGuard l(buildLock_);
  return b31OutsideLoop_;
}

void RealAudioEngine::setB31OutsideLoop(bool on) {
  {
    BuildLockGuard l(buildLock_);
    b31OutsideLoop_ = on;
  }
  core_.setB31OutsideLoop(on);  // taken up at the next IO cycle, no rebuild
}

std::optional<bool> RealAudioEngine::b31OutsideLoopLive() { return core_.b31OutsideLoopLive(); }

bool RealAudioEngine::layoutRenderOn() const { return layoutRenderOn_.load(); }

void RealAudioEngine::setLayoutRenderOn(bool on) {
  if (layoutRenderOn_.exchange(on) == on) return;  // its current value: nothing to do
  {
    BuildLockGuard l(buildLock_);
    layoutSwitch_ = on;
    if (!on) layoutMemory_.reset();
  }
  rebuildPlan();
}

std::optional<bool> RealAudioEngine::layoutRenderLive() {
  auto front = core_.currentFront();
  if (!front) return std::nullopt;
  return front->bus.sectorRan();
}
