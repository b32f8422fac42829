#include "ui/bridge/QtMainLoop.hpp"

#include <QCoreApplication>
#include <cmath>

#include "platform/HostClock.hpp"

namespace {

// One posted task; its own event type keeps it apart from Qt's events.
const QEvent::Type kTaskEvent = QEvent::Type(QEvent::registerEventType());

class TaskEvent final : public QEvent {
 public:
  explicit TaskEvent(MainLoop::Task task) : QEvent(kTaskEvent), task(std::move(task)) {}
  MainLoop::Task task;
};

}  // namespace

QtMainLoop::QtMainLoop(ClockKind clock) : clock_(clock), loopThread_(std::this_thread::get_id()) {
  origin_ = HostClock::toSeconds(HostClock::now());
  wake_.setSingleShot(true);
  wake_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&wake_, &QTimer::timeout, this, [this] {
    fireDue(now());
    rearm();
  });
  if (auto* app = QCoreApplication::instance()) {
    QObject::connect(app, &QCoreApplication::aboutToQuit, this, [this] { notifyWillTerminate(); });
  }
}

QtMainLoop::~QtMainLoop() {
  if (MainLoop::hasMain() && &MainLoop::main() == this) MainLoop::setMain(nullptr);
}

// Qt's event queue carries the task from the posting thread to this one. The release here and the
// acquire in event() state that hand-off in our own code as well, so everything the poster wrote
// before posting (the task and its captures, the event itself) is ordered before the task runs,
// whatever Qt's queue does inside.
void QtMainLoop::post(Task task) {
  auto* event = new TaskEvent(std::move(task));
  handoff_.fetch_add(1, std::memory_order_release);
  QCoreApplication::postEvent(this, event);
}

bool QtMainLoop::event(QEvent* event) {
  handoff_.load(std::memory_order_acquire);
  if (event->type() != kTaskEvent) return QObject::event(event);
  ++ran_;
  static_cast<TaskEvent*>(event)->task();
  return true;
}

MainLoop::TimerId QtMainLoop::schedule(double delaySeconds, double repeatSeconds, Task task) {
  double base = now();
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = timers_.add(base + (delaySeconds > 0 ? delaySeconds : 0), repeatSeconds, std::move(task));
  }
  if (clock_ == ClockKind::host) {
    if (isLoopThread()) {
      rearm();
    } else {
      post([this] { rearm(); });
    }
  }
  return id;
}

void QtMainLoop::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.cancel(id);
}

double QtMainLoop::now() const {
  if (clock_ == ClockKind::manual) {
    std::lock_guard<std::mutex> lock(mutex_);
    return manualNow_;
  }
  return HostClock::toSeconds(HostClock::now()) - origin_;
}

bool QtMainLoop::isLoopThread() const { return std::this_thread::get_id() == loopThread_; }

double QtMainLoop::steadyNow() const { return clock_ == ClockKind::manual ? now() : MainLoop::steadyNow(); }

std::chrono::system_clock::time_point QtMainLoop::wallNow() const {
  if (clock_ != ClockKind::manual) return std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  return manualWallOrigin_ +
         std::chrono::round<std::chrono::system_clock::duration>(std::chrono::duration<double>(manualNow_));
}

void QtMainLoop::setWallClock(std::chrono::system_clock::time_point date) {
  std::lock_guard<std::mutex> lock(mutex_);
  manualWallOrigin_ =
      date - std::chrono::round<std::chrono::system_clock::duration>(std::chrono::duration<double>(manualNow_));
}

// Host clock: the single-shot wake-up follows the earliest deadline.
void QtMainLoop::rearm() {
  if (clock_ != ClockKind::host) return;
  std::optional<double> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next = timers_.nextDue();
  }
  if (!next) {
    wake_.stop();
    return;
  }
  double wait = std::max(0.0, *next - now());
  wake_.start(int(std::min(std::ceil(wait * 1000.0), 1e9)));
}

void QtMainLoop::fireDue(double limit) {
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto due = timers_.popDue(limit);
      if (!due) return;
      if (clock_ == ClockKind::manual && due->due > manualNow_) manualNow_ = due->due;
      task = std::move(due->task);
    }
    ++ran_;
    task();
    if (clock_ == ClockKind::manual) processPosted();
  }
}

// Processes Qt's pending events until a pass runs no task of ours.
int QtMainLoop::processPosted() {
  int total = 0;
  for (;;) {
    int before = ran_.load();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(this, kTaskEvent);
    int ran = ran_.load() - before;
    if (ran == 0) return total;
    total += ran;
  }
}

int QtMainLoop::drain() {
  int before = ran_.load();
  for (;;) {
    int mark = ran_.load();
    processPosted();
    fireDue(now());
    rearm();
    if (ran_.load() == mark) break;
  }
  return ran_.load() - before;
}

void QtMainLoop::advance(double seconds) {
  double target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = manualNow_ + (seconds > 0 ? seconds : 0);
  }
  processPosted();
  fireDue(target);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manualNow_ < target) manualNow_ = target;
  }
  processPosted();
}
