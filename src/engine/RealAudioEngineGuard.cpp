// RealAudioEngine's default-output guard: while the array plays, a change of the system's
// default output away from the tap is put back (at most once a second) and the user is told
// why. Armed by start, disarmed by stop; the listener runs on the main loop.
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "platform/audio/AudioSystem.hpp"

#include <algorithm>
#include <utility>

namespace {

// A change within this long of the last put-back is not put back; it is looked at again once the
// gap has passed (and this much more, so the look falls outside it).
constexpr double kReassertGapSeconds = 1.0;
constexpr double kRecheckMarginSeconds = 0.05;
// A default that names an output the audio system has not listed yet (a headset chosen the moment
// it connects: the daemon's choice can arrive before the device's description) is looked at again
// this often until it is listed, for at most kUnlistedLooks looks (5 s). The daemon sends no
// second change when the device is listed later, so without the look the change went unseen.
constexpr double kUnlistedLookSeconds = 0.1;
constexpr int kUnlistedLooks = 50;

// The gap is timed on the host's steady clock: a wall clock set back by hours would otherwise put
// every later change inside the gap and its look-again hours away.
double steadySeconds(uint64_t hostNanos) { return double(hostNanos) * 1e-9; }

}  // namespace

void RealAudioEngine::installGuard(const std::string& tapUID) {
  std::lock_guard<std::mutex> l(guardLock_);
  guardTapUID_ = tapUID;
  if (guardInstalled_) return;  // a second start only updates the uid
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  AudioListenerID id = 0;
  const AudioStatus status = sharedAudioSystem()->addListener(
      kSystemObjectId, AudioProperty::defaultOutput, [](std::function<void()> job) { MainLoop::main().post(std::move(job)); },
      [weak] {
        if (auto self = weak.lock()) self->defaultOutputChanged();
      },
      &id);
  guardInstalled_ = status == AudioError::ok;
  if (guardInstalled_) guardListener_ = id;
}

void RealAudioEngine::removeGuard() {
  std::lock_guard<std::mutex> l(guardLock_);
  guardTapUID_.reset();
  systemOutputAway_.reset();
  if (!guardInstalled_) return;
  if (guardListener_) sharedAudioSystem()->removeListener(*guardListener_);
  guardListener_.reset();
  guardInstalled_ = false;
}

void RealAudioEngine::defaultOutputChanged() {
  std::optional<std::string> tapUID;
  {
    std::lock_guard<std::mutex> l(guardLock_);
    tapUID = guardTapUID_;
  }
  if (!tapUID || !isRunning()) return;
  const double now = steadySeconds(hostNow());
  if (now - lastReassert_ <= kReassertGapSeconds) {
    // Not put back again so soon; but looked at once the gap has passed, so a second change
    // (a desktop that switches to a headset twice) never takes the sound away unsaid.
    lookAgainAfterGap(now);
    return;
  }
  auto sys = sharedAudioSystem();
  auto current = sys->defaultOutputDevice();
  if (!current || *current == 0) {
    lookAgainWhenListed(&RealAudioEngine::defaultOutputChanged);
    return;
  }
  guardUnlistedLooks_ = 0;
  if (RealEngineHAL::stringProp(*current, RealEngineHAL::TextProperty::uid) == tapUID) return;  // it ended on the tap
  auto tap = RealEngineHAL::deviceID(*tapUID);
  if (!tap) return;
  if (sys->setDefaultOutputDevice(*tap) != AudioError::ok) {
    // Not put back (the output changed again while the put-back waited, or the server refused):
    // the sound plays elsewhere, and the user hears so now. The gap stays open: the next change
    // is put back at once.
    const auto away = sys->defaultOutputDevice();
    if (away && RealEngineHAL::stringProp(*away, RealEngineHAL::TextProperty::uid) == tapUID) return;
    const auto uid = away ? RealEngineHAL::stringProp(*away, RealEngineHAL::TextProperty::uid) : std::nullopt;
    const std::string name = (away ? sys->deviceName(*away) : std::nullopt).value_or(uid.value_or("another output"));
    tellOutputAway(name, "System output moved to \u201C" + name +
                             "\u201D and could not be put back \u2014 this computer's sound now plays there, not "
                             "through the array. Choose the array's output again, or press Stop.");
    return;
  }
  // Each put-back is looked at again after the gap, and once more a gap later, whatever the
  // change events say: a second change inside the gap, at its end or just after it is then put
  // back or told, even one the audio server never told us of.
  lastReassert_ = now;
  guardLooksLeft_ = 1;
  guardLateLook_ = false;
  lookAgainAfterGap(now);
  {
    std::lock_guard<std::mutex> l(guardLock_);
    systemOutputAway_.reset();
  }
  if (auto handler = onNotice()) {
    handler("System output changed \u2014 kept audio routed to the array. Press Stop first if you want to switch away.");
  }
}

void RealAudioEngine::tellOutputAway(const std::string& name, const std::string& notice) {
  {
    std::lock_guard<std::mutex> l(guardLock_);
    if (systemOutputAway_ == name) return;
    systemOutputAway_ = name;
  }
  if (auto handler = onNotice()) handler(notice);
}

void RealAudioEngine::lookAgainAfterGap(double now) {
  if (guardRecheckPending_) return;
  guardRecheckPending_ = true;
  const double wait = std::max(0.0, lastReassert_ + kReassertGapSeconds - now) + kRecheckMarginSeconds;
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  auto job = [weak] {
    if (auto self = weak.lock()) self->defaultOutputSettled();
  };
  afterOnMain(wait, std::move(job));
}

void RealAudioEngine::lookAgainWhenListed(void (RealAudioEngine::*look)()) {
  // Only a default that names something: none at all (the daemon restarting) is told by the
  // audio system's own notices.
  const auto named = sharedAudioSystem()->defaultOutputName();
  if (!named || named->empty() || guardUnlistedPending_) return;
  if (++guardUnlistedLooks_ > kUnlistedLooks) {
    guardUnlistedLooks_ = 0;
    return;
  }
  guardUnlistedPending_ = true;
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  auto job = [weak, look] {
    if (auto self = weak.lock()) {
      self->guardUnlistedPending_ = false;
      ((*self).*look)();
    }
  };
  afterOnMain(kUnlistedLookSeconds, std::move(job));
}

void RealAudioEngine::defaultOutputSettled() {
  guardRecheckPending_ = false;
  std::optional<std::string> tapUID;
  {
    std::lock_guard<std::mutex> l(guardLock_);
    tapUID = guardTapUID_;
  }
  if (!tapUID || !isRunning()) return;
  auto sys = sharedAudioSystem();
  // What the server holds now, not what its events said: a change it never told is seen here.
  sys->rereadDefaults();
  auto current = sys->defaultOutputDevice();
  if (!current || *current == 0) {
    lookAgainWhenListed(&RealAudioEngine::defaultOutputSettled);
    return;
  }
  guardUnlistedLooks_ = 0;
  const auto uid = RealEngineHAL::stringProp(*current, RealEngineHAL::TextProperty::uid);
  const bool late = std::exchange(guardLateLook_, false);
  if (uid == tapUID) {
    // Still on the tap: looked at once more a gap later, for a change just after the gap.
    if (guardLooksLeft_ > 0 && !guardRecheckPending_) {
      guardLooksLeft_ -= 1;
      guardRecheckPending_ = true;
      guardLateLook_ = true;
      std::weak_ptr<RealAudioEngine> weak = weak_from_this();
      afterOnMain(kReassertGapSeconds, [weak] {
        if (auto self = weak.lock()) self->defaultOutputSettled();
      });
    }
    return;
  }
  // Changed after the gap had passed (a change the server never told): a change like any other,
  // put back.
  if (late) {
    guardLooksLeft_ = 0;
    defaultOutputChanged();
    return;
  }
  // Chosen again right after the put-back: the user's (or the desktop's) choice, which the guard
  // does not fight. The sound has left the array, and the user is told so.
  guardLooksLeft_ = 0;
  const std::string name = sys->deviceName(*current).value_or(uid.value_or("another output"));
  tellOutputAway(name, "System output moved to \u201C" + name +
                           "\u201D again right after it was put back \u2014 this computer's sound now plays there, "
                           "not through the array. Choose the array's output again, or press Stop.");
}

std::optional<std::string> RealAudioEngine::systemOutputAway() {
  std::lock_guard<std::mutex> l(guardLock_);
  if (!guardTapUID_ || !systemOutputAway_) return std::nullopt;
  // Back on the tap (the user chose the array again): nothing is away any more.
  auto sys = sharedAudioSystem();
  auto current = sys->defaultOutputDevice();
  if (current && RealEngineHAL::stringProp(*current, RealEngineHAL::TextProperty::uid) == guardTapUID_) {
    systemOutputAway_.reset();
  }
  return systemOutputAway_;
}
