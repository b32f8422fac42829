// The store's side of the maintenance tasks (Calibrate, Tune, Rebuild), the seat audition and
// the walk-around demo: when they may run, how their progress and end reach the observable
// state, and what is announced. The engine does the work and calls back on the main loop.
#include <charconv>
#include <cmath>
#include <ctime>

#include "measure/MicCapture.hpp"
#include "platform/WorkPool.hpp"
#include "store/AppStore.hpp"

namespace {

// A seat audition lasts this long after the last tap.
constexpr double kAuditionSeconds = 1.5;
// The demo's wait for a start it made: checked this often, for at most this long.
constexpr double kDemoCheckSeconds = 0.2;
constexpr int kDemoMaxChecks = 75;  // 15 s
// The room level check before a local calibration: its recording, and the level above which
// the room counts as loud.
constexpr double kRoomCheckSeconds = 0.4;
constexpr double kRoomCheckRate = 48000;
constexpr double kLoudRoomDBFS = -38;

constexpr const char* kCannotCalibrate = "The computer can't calibrate right now — try again in a moment.";

// Leaves the outcome in the rendezvous unless another path already did; wakes every waiter.
void settleRendezvous(RemoteCalSession& session, RemoteCalSession::Outcome outcome) {
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    if (!session.outcome) session.outcome = std::move(outcome);
  }
  session.cond.notify_all();
}

// The local wall-clock time as "HH:mm".
std::string localHoursMinutes(std::chrono::system_clock::time_point when) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// The loud-room notice; the level without decimals, independent of the locale.
std::string loudRoomText(double level) {
  char number[32];
  auto end = std::to_chars(number, number + sizeof number, level, std::chars_format::fixed, 0).ptr;
  return "Room is loud (" + std::string(number, end) +
         " dBFS at the mic) — calibration is more precise in quiet.";
}

}  // namespace

bool AppStore::canRunTasks() const { return !live && !starting && !task.get(); }

bool AppStore::canRun(TaskKind kind) const {
  return canRunTasks() && engine->supportedTasks().count(kind) && (kind == TaskKind::reb || routedCount() > 0);
}

void AppStore::run(TaskKind kind, const std::shared_ptr<RemoteCalSession>& remote, bool resumeAfter) {
  if (!canRun(kind)) {
    if (remote) settleRendezvous(*remote, RemoteCalSession::Outcome{false, kCannotCalibrate, std::nullopt, {}});
    if (resumeAfter) startStop();
    return;
  }
  if (kind == TaskKind::cal && !remote) roomLevelCheck();
  task.set(kind);
  taskPct.set(0);
  taskStage.set("");
  if (lastFailure.get() && lastFailure.get()->kind == kind) lastFailure.set(std::nullopt);

  std::weak_ptr<AppStore> weak = weak_from_this();
  engine->run(
      kind, engineState(),
      [weak](double fraction, const std::string& stage) {
        auto store = weak.lock();
        if (!store) return;
        store->taskPct.set(fraction);
        store->taskStage.set(stage);
      },
      [weak, kind, remote, resumeAfter](std::optional<std::string> message) {
        if (auto store = weak.lock()) store->taskEnded(kind, message, remote, resumeAfter);
      });
}

void AppStore::taskEnded(TaskKind kind, const std::optional<std::string>& message,
                         const std::shared_ptr<RemoteCalSession>& remote, bool resumeAfter) {
  if (message && *message == "Canceled.") {
    showToast(std::string(displayName(kind)) + " canceled.", "toast");
  } else if (message) {
    lastFailure.set(TaskFailure{kind, *message, wallNow()});
    showToast(*message, "failure");  // the notice shows line breaks as blanks
  } else {
    std::string at = localHoursMinutes(wallNow());
    done.mutate([&](TaskTextMap& map) { map[kind] = at; });
  }
  task.set(std::nullopt);
  taskPct.set(0);
  tick.mutate([](int64_t& value) { ++value; });
  if (remote) settleRendezvous(*remote, phoneCalOutcome(remote, message));
  if (resumeAfter) startStop();
}

void AppStore::roomLevelCheck() {
  std::weak_ptr<AppStore> weak = weak_from_this();
  WorkPool::utility().async([weak] {
    MicCapture::Result result = MicCapture::record(kRoomCheckSeconds, kRoomCheckRate);
    if (!result) return;
    const auto& samples = result.recording->samples;
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    double rms = samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
    double level = 20 * std::log10(std::max(rms, 0.000001));
    if (level <= kLoudRoomDBFS || weak.expired()) return;
    MainLoop::main().post([weak, level] {
      if (auto store = weak.lock()) store->showToast(loudRoomText(level), "toast");
    });
  });
}

void AppStore::auditionSeat(const std::string& uid, Role role) {
  if (!live) {
    showToast("Start the array to audition seats.", "toast");
    return;
  }
  if (auto index = indexOf(uid)) {
    const SpeakerDevice& device = speakers.get()[*index];
    if (!isAudible(device)) {
      std::string name = shortName(device.name);
      showToast(device.muted ? name + " is muted — unmute to audition."
                             : name + " is silenced by solo — clear solo to audition.",
                "toast");
      return;
    }
  }
  auditionTarget.set(AuditionTarget{uid, role});
  pushEngineState(false);
  if (!loop_) return;
  if (auditionTimer) loop_->cancel(*auditionTimer);
  std::weak_ptr<AppStore> weak = weak_from_this();
  auditionTimer = loop_->after(kAuditionSeconds, [weak] {
    auto store = weak.lock();
    if (!store) return;
    store->auditionTimer.reset();
    store->auditionTarget.set(std::nullopt);
    store->pushEngineState(false);
  });
}

void AppStore::clearAudition() {
  if (auditionTimer && loop_) loop_->cancel(*auditionTimer);
  auditionTimer.reset();
  auditionTarget.set(std::nullopt);
}

void AppStore::playDemo() {
  if (demoPlaying || demoStarting) return;
  if (routedCount() == 0) {
    ArrangePlan plan = arrangeProposal(ArrangeLayout::automatic);
    if (plan.moves.empty()) {
      showToast("No speaker is awake yet — connect or wake one, then play the demo.", "toast");
      return;
    }
    applyArrange(plan);
    if (routedCount() == 0) return;
  }
  if (live) {
    beginDemo();
  } else if (canStart()) {
    demoStarting.set(true);
    startStop();
    demoWait(0);
  } else if (discovery->tapPresent()) {
    showToast("The array can't start right now — try again in a moment.", "toast");
  } else {
    showToast("The demo needs the system-audio tap — finish the first setup step, then try again.", "toast");
  }
}

void AppStore::demoWait(int checks) {
  if (!live && checks < kDemoMaxChecks && loop_) {
    std::weak_ptr<AppStore> weak = weak_from_this();
    loop_->after(kDemoCheckSeconds, [weak, checks] {
      if (auto store = weak.lock()) store->demoWait(checks + 1);
    });
    return;
  }
  demoStarting.set(false);
  if (live) beginDemo();
}

void AppStore::beginDemo() {
  std::weak_ptr<AppStore> weak = weak_from_this();
  bool accepted = engine->playDemo([weak] {
    if (auto store = weak.lock()) store->demoPlaying.set(false);
  });
  if (accepted) {
    demoPlaying.set(true);
    showToast(
        "Playing the demo — listen for the sound walking around the room. Your music is paused in the array for "
        "ten seconds.",
        "toast");
  } else {
    showToast("The demo can't play until the array is running.", "toast");
  }
}
