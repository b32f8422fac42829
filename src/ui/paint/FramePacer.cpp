#include "ui/paint/FramePacer.hpp"

#include <algorithm>
#include <vector>

FramePacer& FramePacer::shared() {
  static FramePacer* instance = new FramePacer;
  return *instance;
}

FramePacer::FramePacer() {
  timer_.setInterval(kBeatMs);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { beat(); });
}

void FramePacer::follow(const QObject* follower, int every, std::function<void()> frame) {
  followers_[follower] = Follower{std::max(1, every), std::move(frame)};
  if (!timer_.isActive()) timer_.start();
}

void FramePacer::unfollow(const QObject* follower) {
  followers_.erase(follower);
  if (followers_.empty()) timer_.stop();
}

void FramePacer::beat() {
  ++beats_;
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
}
