#include "ui/paint/FramePacer.hpp"

#include <QDeadlineTimer>
#include <algorithm>
#include <vector>

namespace {

int64_t nowMs() { return QDeadlineTimer::current(Qt::PreciseTimer).deadline(); }

}  // namespace

FramePacer& FramePacer::shared() {
  static FramePacer* instance = new FramePacer;
  return *instance;
}

FramePacer::FramePacer() {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { beat(); });
}

void FramePacer::follow(const QObject* follower, int every, std::function<void()> frame) {
  followers_[follower] = Follower{std::max(1, every), std::move(frame)};
  // A beat that starts afresh counts from now; a running one may now be due sooner.
  if (!timer_.isActive() && !inBeat_) beatAtMs_ = nowMs();
  arm();
}

void FramePacer::unfollow(const QObject* follower) {
  followers_.erase(follower);
  if (followers_.empty()) timer_.stop();
}

int64_t FramePacer::nextDueBeat() const {
  int64_t next = INT64_MAX;
  for (const auto& [follower, f] : followers_) next = std::min(next, (beats_ / f.every + 1) * f.every);
  return next;
}

void FramePacer::arm() {
  if (followers_.empty()) return;
  const int64_t due = nextDueBeat();
  if (timer_.isActive() && due == armedBeat_) return;
  armedBeat_ = due;
  const int64_t at = beatAtMs_ + (due - beats_) * kBeatMs;
  timer_.start(int(std::max<int64_t>(0, at - nowMs())));
}

void FramePacer::beat() {
  ++wakeups_;
  const int64_t now = nowMs();
  // The beat falls on its planned time; a loop held up for more than a beat starts counting
  // from now again rather than catching up with a burst of frames.
  beatAtMs_ = beatAtMs_ + (armedBeat_ - beats_) * kBeatMs;
  if (now - beatAtMs_ > kBeatMs) beatAtMs_ = now;
  beats_ = armedBeat_;
  inBeat_ = true;
  // A frame may unfollow itself or others, or follow anew: the ones due are listed first and each
  // is called only while it still follows.
  std::vector<const QObject*> due;
  for (const auto& [follower, f] : followers_) {
    if (beats_ % f.every == 0) due.push_back(follower);
  }
  for (const QObject* follower : due) {
    auto it = followers_.find(follower);
    if (it == followers_.end()) continue;
    const std::function<void()> frame = it->second.frame;  // the call may replace or drop the entry
    if (frame) frame();
  }
  inBeat_ = false;
  arm();
}
