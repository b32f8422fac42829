/*
 * Imitates an audio engine without producing sound: meters are computed from the clock and master
 * volume, and tasks step through captions on a main-loop timer. run fills the single slot task_,
 * the timer advances its stage, and both the last stage and cancelTask end in finishTask, which
 * empties the slot and posts the result.
 */
#include "model/MockAudioEngine.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>

#include "platform/HostClock.hpp"

namespace {

// The synthetic meter: a mean level with a slow wobble.
constexpr double kWobbleMean = 0.35;
// Before volume is applied, the level swings between 0.20 and 0.50.
constexpr double kWobbleDepth = 0.15;
constexpr double kWobbleHz = 0.7;

const char* const kStageCaptions[MockAudioEngine::kTaskStages] = {
    "Preparing…", "Playing test signals…", "Analysing…", "Finishing…"};

double loopSeconds() {
  return MainLoop::hasMain() ? MainLoop::main().now() : HostClock::toSeconds(HostClock::now());
}

// A stable phase per key (FNV-1a), so each meter wobbles on its own.
double phaseOf(const std::string& key) {
  // The unsigned product wraps modulo 2^32, as FNV-1a requires.
  uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  return double(h % 1000) / 1000.0 * kTwoPi;
}

}  // namespace

struct MockAudioEngine::Task {
  TaskProgress progress;
  TaskDone done;
  MainLoop::TimerId timer = 0;
  int stage = 0;
};

MockAudioEngine::MockAudioEngine() = default;

MockAudioEngine::~MockAudioEngine() {
  // The timer callback captures this, so it must not outlive the engine. A task still running gets
  // no done call.
  if (task_ && MainLoop::hasMain()) MainLoop::main().cancel(task_->timer);
}

void MockAudioEngine::start(const EngineState&, StartCompletion done) {
  if (!done) return;
  MainLoop::main().post([done = std::move(done)] { done(std::nullopt); });
}

double MockAudioEngine::wobble(const std::string& key) const {
  double level = kWobbleMean + kWobbleDepth * std::sin(kTwoPi * kWobbleHz * loopSeconds() + phaseOf(key));
  return std::clamp(level * masterVolume_, 0.0, 1.0);
}

double MockAudioEngine::rms(const std::string& uid) { return wobble(uid); }

double MockAudioEngine::channelRms(const std::string& uid, int channel) {
  return wobble(uid + "#" + std::to_string(channel));
}

BusLevels MockAudioEngine::busLevels() {
  return BusLevels{masterVolume_ * 0.42, masterVolume_ * 0.30, masterVolume_ * 0.31};
}

void MockAudioEngine::run(TaskKind, const EngineState&, TaskProgress progress, TaskDone done) {
  MainLoop& loop = MainLoop::main();
  if (task_) {
    // One task at a time: the new one fails at once and the running one goes on.
    if (done) loop.post([done = std::move(done)] { done(std::string("Another task is running.")); });
    return;
  }
  auto task = std::make_shared<Task>();
  task->progress = std::move(progress);
  task->done = std::move(done);
  task_ = task;
  // Weak, so the closures held by the loop do not keep an ended task alive.
  std::weak_ptr<Task> weak = task;
  loop.post([weak] {
    if (auto t = weak.lock(); t && t->progress) t->progress(0.0, kStageCaptions[0]);
  });
  // With four stages, the first three ticks report 0.25, 0.5 and 0.75; the fourth reports 1.0 and
  // finishes.
  task->timer = loop.every(kTaskSeconds / kTaskStages, [this, weak] {
    auto t = weak.lock();
    // An ended task can still be alive inside its posted completion, so lock() succeeding is not
    // enough.
    if (!t || t != task_) return;
    t->stage += 1;
    if (t->stage < kTaskStages) {
      if (t->progress) t->progress(double(t->stage) / kTaskStages, kStageCaptions[t->stage]);
      return;
    }
    if (t->progress) t->progress(1.0, kStageCaptions[kTaskStages - 1]);
    finishTask(std::nullopt);
  });
}

void MockAudioEngine::cancelTask() {
  if (!task_) return;
  finishTask(std::string("Canceled."));
}

// Requires a running task, which both callers ensure. The slot is emptied before done is posted,
// so done may start another task.
void MockAudioEngine::finishTask(std::optional<std::string> message) {
  auto task = std::move(task_);
  task_.reset();
  MainLoop& loop = MainLoop::main();
  loop.cancel(task->timer);
  // done runs from the loop, never inside the caller's own call.
  loop.post([task, message = std::move(message)] {
    if (task->done) task->done(message);
  });
}
