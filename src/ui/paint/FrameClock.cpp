/*
 * Turns the shared FramePacer's beats into a frame signal carrying a time in seconds. Views
 * register through request() and drop out through release() or destruction; those calls and window
 * presence changes lead to reevaluate(), which follows or unfollows the pacer. Whether the clock
 * runs is not stored here: running() asks the pacer.
 */
#include "ui/paint/FrameClock.hpp"

#include <chrono>

#include "platform/Stamps.hpp"
#include "ui/paint/FramePacer.hpp"
#include "ui/bridge/WindowPresence.hpp"

// The interval is divided by the beat as integers in reevaluate(): 34 / 17 = 2 and 68 / 17 = 4,
// with no remainder to lose.
static_assert(FrameClock::kFrameIntervalMs % FramePacer::kBeatMs == 0, "a frame falls on a beat");
static_assert(FrameClock::kAmbientFrameIntervalMs % FramePacer::kBeatMs == 0, "a frame falls on a beat");

FrameClock::FrameClock(QObject* parent, Rate rate)
    : QObject(parent), intervalMs_(rate == Rate::ambient ? kAmbientFrameIntervalMs : kFrameIntervalMs) {
  connect(&WindowPresence::shared(), &WindowPresence::changed, this, [this] { reevaluate(); });
}

// The pacer's callback captures this clock, so it must not outlive it.
FrameClock::~FrameClock() { FramePacer::shared().unfollow(this); }

bool FrameClock::running() const { return FramePacer::shared().following(this); }

void FrameClock::request(QObject* view) {
  // A repeated request stops here, before it could add a second destroyed connection.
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
  FramePacer& pacer = FramePacer::shared();
  if (wanted && !running()) {
    pacer.follow(this, intervalMs_ / FramePacer::kBeatMs, [this] { Q_EMIT frame(frameTime()); });
  } else if (!wanted && running()) {
    pacer.unfollow(this);
  }
}

double FrameClock::frameTime() const {
  if (pinned_) return *pinned_;
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - Stamps::kReferenceDateUnixSeconds;
}
