// Notices: the toast path, the activity log, the day-log copy and the lifecycle log.
#include <algorithm>

#include "model/EventLog.hpp"
#include "model/LifecycleNote.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Text.hpp"
#include "store/AppStore.hpp"

namespace {

// The activity log keeps the newest rows.
constexpr std::size_t kActivityRows = 50;
// A toast timer never fires sooner than this after it is armed.
constexpr double kMinimumToastDelaySeconds = 0.1;

}  // namespace

// Logging comes before queueing, so a notice reaches the logs even if it has to wait its turn on
// screen. The queue decides whether it shows at once.
void AppStore::showToast(const std::string& text, const std::string& kind, const std::optional<std::string>& uid,
                         const std::map<std::string, double>& n) {
  std::string notice = Text::lineFeedsToBlanks(text);
  Time now = wallNow();
  lastNotice.set(notice);
  recordNotice(notice, kind, uid, n, true);
  bool onScreen = false;
  toastQueue.mutate([&](ToastQueue& queue) { onScreen = queue.push(ToastQueue::Item{notice, kind}, now); });
  if (onScreen) {
    toastShown();
  } else {
    scheduleToastTimer();  // the current toast's deadline may have moved: something waits now
  }
}

// With activityRow false the notice goes to the event log alone. Line feeds are replaced here as
// well, for callers that do not come through showToast; without an event log that part is skipped.
void AppStore::recordNotice(const std::string& text, const std::string& kind, const std::optional<std::string>& uid,
                            const std::map<std::string, double>& n, bool activityRow) {
  std::string notice = Text::lineFeedsToBlanks(text);
  if (activityRow) logActivity(notice);
  if (auto log = EventLog::shared()) log->append(LifeEvent(wallNow(), kind, uid, notice, n));
}

// Copies the queue's current item into toast, so it has to follow a change of what is current; an
// empty queue clears the toast.
void AppStore::toastShown() {
  const auto& current = toastQueue->current;
  toast.set(current ? std::optional<std::string>(current->text) : std::nullopt);
  if (current && MainLoop::hasMain()) {
    std::weak_ptr<AppStore> weak = weak_from_this();
    // Copied because current points into the queue, which may have moved on by the time the posted
    // announcement runs.
    std::string text = current->text;
    bool urgent = ToastQueue::isSticky(current->kind);
    // Announced after this turn's state is in place.
    MainLoop::main().post([weak, text, urgent] {
      if (auto store = weak.lock()) store->announce(text, urgent);
    });
  }
  scheduleToastTimer();
}

void AppStore::scheduleToastTimer() {
  if (toastTimer && loop_) loop_->cancel(*toastTimer);
  toastTimer.reset();
  auto deadline = toastQueue->deadline();
  if (!deadline || !loop_) return;
  double delay = std::max(std::chrono::duration<double>(*deadline - wallNow()).count(), kMinimumToastDelaySeconds);
  std::weak_ptr<AppStore> weak = weak_from_this();
  toastTimer = loop_->after(delay, [weak] {
    MainLoop::main().post([weak] {
      auto store = weak.lock();
      if (!store) return;
      // This timer has fired, so its handle is dropped before either branch below arms the next
      // one.
      store->toastTimer.reset();
      bool moved = false;
      Time now = store->wallNow();
      store->toastQueue.mutate([&](ToastQueue& queue) { moved = queue.expire(now); });
      if (moved) {
        store->toastShown();
      } else {
        store->scheduleToastTimer();
      }
    });
  });
}

// An empty error means the write worked. The notice follows the whole set of files, not each one:
// A fails and it appears, B fails and nothing is added, A recovers and it stays, B recovers and it
// goes.
void AppStore::settingsWriteTurned(const std::string& file, const std::string& error) {
  const bool wasUnsaved = !unsavedFiles_.empty();
  if (error.empty()) unsavedFiles_.erase(file);
  else unsavedFiles_.insert(file);
  if (!wasUnsaved && !unsavedFiles_.empty()) {
    settingsUnsaved.set(kUnsavedNotice);
    showToast(kUnsavedNotice, "failure");
  } else if (wasUnsaved && unsavedFiles_.empty()) {
    settingsUnsaved.set("");
    // Checked first because dismissing blindly would remove whatever other toast is on screen.
    if (toast.get() == kUnsavedNotice) dismissToast();
  }
  // A write that works keeps the pairing token with the rest of the domain.
  refreshPairingUnsaved();
}

void AppStore::dismissToast() {
  Time now = wallNow();
  toastQueue.mutate([&](ToastQueue& queue) { queue.advance(now); });
  toastShown();
}

void AppStore::logActivity(const std::string& text) {
  Activity row{Identifiers::newUUID(), wallNow(), text};
  activityLog.mutate([&](std::vector<Activity>& rows) {
    // Newest first, so the row to drop is at the back. One removal is enough, as each call adds
    // one row.
    rows.insert(rows.begin(), std::move(row));
    if (rows.size() > kActivityRows) rows.pop_back();
  });
}

void AppStore::announce(const std::string& text, bool urgent) {
  if (desktop.announce) desktop.announce(text, urgent);
}

int AppStore::copyDayLog() {
  auto log = EventLog::shared();
  if (!log) {
    showToast("No events log in this session.");
    return 0;
  }
  std::string text = log->dayText(wallNow());
  int count = 0;
  std::size_t start = 0;
  // Counts non-empty lines. For "a", an empty line and "b", start goes 0, 2, 3, 5 and the count is
  // 2; stepping past the end is what stops the loop when there is no final line feed.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ++count;
    start = end + 1;
  }
  if (desktop.copyText) desktop.copyText(text.empty() ? "(no events today)" : text);
  showToast("Copied today's log \u2014 " + std::to_string(count) + " event" + (count == 1 ? "" : "s") + " (" +
            log->fileURL().string() + ").");
  return count;
}

void AppStore::deathNote(const std::string& text) { LifecycleNote::write(text); }
