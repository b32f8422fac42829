// RealAudioEngine's maintenance tasks: the entry point that refuses while the array plays,
// builds the task's stage list on the main thread and runs it on one user-initiated work item;
// the staged runner's seams (the cancel flag, the engine clock, the main loop, the breadcrumb
// log); and the Rebuild task, which tears the array device down and builds it again while the
// array stays stopped.
#include <chrono>
#include <thread>

#include "engine/EngineSelection.hpp"
#include "model/NodeUid.hpp"
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "measure/RemoteCalSession.hpp"
#include "model/RoomEQLoader.hpp"
#include "platform/WorkPool.hpp"

namespace {

// The routed devices that are members of the array (network nodes are not), in state order.
std::vector<std::string> routedWired(const EngineState& state) {
  std::vector<std::string> wired;
  for (const auto& uid : EngineSelection::routedDevices(state)) {
    if (!isNodeUid(uid)) wired.push_back(uid);
  }
  return wired;
}

}  // namespace

void RealAudioEngine::sleepFor(double seconds) {
  if (clock_.sleep) return clock_.sleep(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool RealAudioEngine::taskCancelled() {
  std::lock_guard<std::mutex> l(taskCancelLock_);
  return taskCancelRequested_;
}

void RealAudioEngine::armRemoteCal(std::shared_ptr<RemoteCalSession> session) {
  std::lock_guard<std::mutex> l(remoteCalLock_);
  armedRemoteCal_ = std::move(session);
}

void RealAudioEngine::run(TaskKind task, const EngineState& state, TaskProgress progress, TaskDone done) {
  // 1. Maintenance needs the array stopped; the refusal changes nothing.
  if (isRunning()) {
    if (done) done(std::string(EngineTask::kArrayRunning));
    return;
  }
  // 3 (first part). A phone session armed for this run is taken out: the Calibrate run records
  // through the phone.
  std::shared_ptr<RemoteCalSession> remote;
  if (task == TaskKind::cal) {
    std::lock_guard<std::mutex> l(remoteCalLock_);
    remote = std::move(armedRemoteCal_);
  }
  // 2.
  {
    BuildLockGuard l(buildLock_);
    lastState_ = state;
  }
  // 3. The stage list, built in full here (no audio-system call happens while building).
  EngineTaskPlan plan = task == TaskKind::tun   ? tunStages(state)
                        : task == TaskKind::cal ? calStages(state, std::move(remote))
                                                : rebStages(state);
  // 4. A cancel left from an earlier task does not stop this one.
  {
    std::lock_guard<std::mutex> l(taskCancelLock_);
    taskCancelRequested_ = false;
  }
  // 5.
  WorkPool::userInitiated().async([self = shared_from_this(), plan = std::move(plan), progress = std::move(progress),
                                   done = std::move(done)] {
    self->runStaged(plan, EngineTask::kTotalDurationSeconds, progress, done);
  });
}

void RealAudioEngine::runStaged(const EngineTaskPlan& plan, double totalDuration, TaskProgress progress,
                                TaskDone done) {
  EngineTask::Seams seams;
  seams.cancelled = [this] { return taskCancelled(); };
  seams.sleep = [this](double seconds) { sleepFor(seconds); };
  seams.toMain = [](std::function<void()> job) { MainLoop::main().post(std::move(job)); };
  seams.breadcrumb = [](const std::string& text) { taskBreadcrumb(text); };
  EngineTask::runStaged(plan, totalDuration, progress, done, seams);
}

EngineTaskPlan RealAudioEngine::rebStages(const EngineState& state) {
  // The new layout, built by stage 2 and adopted by stage 3.
  auto built = std::make_shared<std::optional<AggregateLayout>>();
  EngineTaskPlan plan;
  plan.stages.push_back({"Tearing down the array device\u2026", [this] {
                           manager_->destroy();
                           {
                             BuildLockGuard l(buildLock_);
                             lastLayout_.reset();
                           }
                           core_.publish(nullptr);  // the render core outputs silence
                         }});
  plan.stages.push_back({"Re-linking sub-devices\u2026", [this, state, built] {
                           auto tapUID = RealEngineHAL::findTapUID();
                           if (!tapUID) throw EngineError::tapMissing();
                           const auto outputs = routedWired(state);
                           if (outputs.empty()) throw TaskFail("Nothing routed \u2014 assign channel roles first.");
                           auto build = manager_->build(*tapUID, outputs);
                           if (!build.ok()) throw TaskFail(build.error);
                           *built = build.layout;
                         }});
  plan.stages.push_back({"Verifying channel map\u2026", [this, state, built] {
                           if (!*built) throw TaskFail("Aggregate build returned no layout.");
                           const AggregateLayout layout = **built;
                           std::string missing;
                           for (const auto& uid : routedWired(state)) {
                             if (layout.channelOffset.count(uid)) continue;
                             missing += (missing.empty() ? "" : ", ") + uid;
                           }
                           if (!missing.empty()) {
                             // The new array device is not adopted: remove it rather than leave it
                             // linked to the tap and the outputs with nothing to play it.
                             manager_->destroy();
                             throw TaskFail("Channel map is missing: " + missing);
                           }
                           // Unlike a start, Rebuild keeps the stored built-in entries.
                           auto legacy = RoomEQLoader::load(RoomEQLoader::legacyPath(), layout.sampleRate);
                           auto current = RoomEQLoader::loadV2(RoomEQLoader::v2Path(), layout.sampleRate);
                           {
                             BuildLockGuard l(buildLock_);
                             lastLayout_ = layout;
                             roomProfiles_ = std::move(legacy);
                             roomProfilesV2_ = std::move(current);
                           }
                           resolveRoomEQ(state);
                           rebuildPlan();
                         }});
  return plan;
}
