// RealAudioEngine's default-output guard: while the array plays, a change of the system's
// default output away from the tap is put back (at most once a second) and the user is told
// why. Armed by start, disarmed by stop; the listener runs on the main loop.
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace {

// A change within this long of the last put-back is left alone.
constexpr double kReassertGapSeconds = 1.0;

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
  const double now = clock_.wallNow();
  if (now - lastReassert_ <= kReassertGapSeconds) return;
  auto sys = sharedAudioSystem();
  auto current = sys->defaultOutputDevice();
  if (!current || *current == 0) return;
  if (RealEngineHAL::stringProp(*current, RealEngineHAL::TextProperty::uid) == tapUID) return;  // it ended on the tap
  auto tap = RealEngineHAL::deviceID(*tapUID);
  if (!tap) return;
  // A refused write says nothing and leaves the gap open: the next change event tries again.
  if (sys->setDefaultOutputDevice(*tap) != AudioError::ok) return;
  lastReassert_ = now;
  if (auto handler = onNotice()) {
    handler("System output changed \u2014 kept audio routed to the array. Press Stop first if you want to switch away.");
  }
}
