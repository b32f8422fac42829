#include "ui/FrameClock.hpp"

#include <chrono>

#include "platform/Stamps.hpp"

FrameClock::FrameClock(QObject* parent) : QObject(parent) {
  timer_.setInterval(kFrameIntervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { Q_EMIT frame(frameTime()); });
}

void FrameClock::request(QObject* view) {
  if (!views_.insert(view).second) return;
  connect(view, &QObject::destroyed, this, [this, view] { release(view); });
  if (!timer_.isActive()) timer_.start();
}

void FrameClock::release(QObject* view) {
  views_.erase(view);
  if (views_.empty()) timer_.stop();
}

double FrameClock::frameTime() const {
  if (pinned_) return *pinned_;
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - Stamps::kReferenceDateUnixSeconds;
}
