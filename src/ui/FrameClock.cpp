#include "ui/FrameClock.hpp"

#include <chrono>

#include "platform/Stamps.hpp"
#include "ui/WindowPresence.hpp"

FrameClock::FrameClock(QObject* parent) : QObject(parent) {
  timer_.setInterval(kFrameIntervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { Q_EMIT frame(frameTime()); });
  connect(&WindowPresence::shared(), &WindowPresence::changed, this, [this] { reevaluate(); });
}

void FrameClock::request(QObject* view) {
  if (!views_.insert(view).second) return;
  connect(view, &QObject::destroyed, this, [this, view] { release(view); });
  reevaluate();
}

void FrameClock::release(QObject* view) {
  views_.erase(view);
  reevaluate();
}

void FrameClock::reevaluate() {
  const WindowPresence& presence = WindowPresence::shared();
  bool wanted = false;
  for (QObject* view : views_) wanted = wanted || presence.presented(view);
  if (wanted && !timer_.isActive()) timer_.start();
  else if (!wanted && timer_.isActive()) timer_.stop();
}

double FrameClock::frameTime() const {
  if (pinned_) return *pinned_;
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - Stamps::kReferenceDateUnixSeconds;
}
