// The simulated devices' properties: nominal rate, buffer size, the default output and input,
// hardware volume and mute per element, and the preferred channel layout. Any normal thread;
// listeners fire on the notification queue after lock_ is released.
#include "platform/audio/SimDevice.hpp"

using namespace simaudio;

// Changes the property and not the clock: the IO cycle still counts 48000 frames a second.
// generateInputLocked does use the new rate, as the divisor for a tone's phase.
AudioStatus SimAudioSystem::doSetNominalSampleRate(AudioDeviceId id, double hz) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    // Logged before the checks, so rateWrites() also shows writes that a dead device refused and
    // writes that changed nothing.
    rateWrites_.emplace_back(id, hz);
    if (!d.alive) return AudioError::deviceDead;
    // Writing the present rate succeeds without a notification.
    if (d.deviceSpec.sampleRate != hz) {
      d.deviceSpec.sampleRate = hz;
      collectLocked(id, AudioProperty::nominalSampleRate, fired);
    }
    return AudioError::ok;
  });
}

// Nothing is stored and no listener fires; the answer depends on F alone. With F at 512, a request
// for 512 succeeds and one for 256 is not supported.
AudioStatus SimAudioSystem::doSetBufferFrames(AudioDeviceId id, uint32_t frames) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d) return AudioError::badObject;
  // The simulated clock runs fixed cycles.
  return frames == F ? AudioError::ok : AudioError::notSupported;
}

std::optional<AudioDeviceId> SimAudioSystem::doDefaultDevice(AudioScope scope) {
  std::lock_guard<UnfairLock> guard(lock_);
  AudioDeviceId id = scope == AudioScope::input ? defaultInput_ : defaultOutput_;
  // Zero stands for no default device, and callers see it as an empty result instead of an id.
  if (id == 0) return std::nullopt;
  return id;
}

AudioStatus SimAudioSystem::doSetDefaultDevice(AudioScope scope, AudioDeviceId id) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    // The refusal covers the output scope alone and comes before the comparison, so even choosing
    // the present default again is refused.
    if (scope == AudioScope::output && defaultOutputRefusal_ != AudioError::ok) return defaultOutputRefusal_;
    AudioDeviceId& slot = scope == AudioScope::input ? defaultInput_ : defaultOutput_;
    if (slot != id) {
      slot = id;
      // The default belongs to the system and not to the chosen device, so listeners on the system
      // object are the ones told.
      collectLocked(kSystemObjectId,
                    scope == AudioScope::input ? AudioProperty::defaultInput : AudioProperty::defaultOutput, fired);
    }
    return AudioError::ok;
  });
}

// The volumes map decides which elements have a volume control. An element without an entry gives
// an empty result, which is different from a volume of 0.
std::optional<float> SimAudioSystem::doVolumeScalar(AudioDeviceId id, uint32_t element) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d || !d->alive) return std::nullopt;
  auto it = d->volumes.find(element);
  if (it == d->volumes.end()) return std::nullopt;
  return it->second;
}

// Changes existing entries and never adds one, so writing cannot give an element a control it did
// not have.
AudioStatus SimAudioSystem::doSetVolumeScalar(AudioDeviceId id, uint32_t element, float scalar) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    auto it = d.volumes.find(element);
    if (it == d.volumes.end()) return AudioError::notSupported;
    // An exact comparison: writing 0.5 over 0.5 is silent, while 0.5 to 0.51 notifies once.
    if (it->second != scalar) {
      it->second = scalar;
      collectLocked(id, AudioProperty::volume, fired);
    }
    return AudioError::ok;
  });
}

// Mute exists on element 0 alone. An empty result means there is no mute to read, while false
// means there is one and it is off.
std::optional<bool> SimAudioSystem::doMute(AudioDeviceId id, uint32_t element) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d || !d->alive || !d->deviceSpec.hasMute || element != 0) return std::nullopt;
  return d->muted;
}

AudioStatus SimAudioSystem::doSetMute(AudioDeviceId id, uint32_t element, bool muted) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    if (!d.deviceSpec.hasMute || element != 0) return AudioError::notSupported;
    if (d.muted != muted) {
      d.muted = muted;
      collectLocked(id, AudioProperty::mute, fired);
    }
    return AudioError::ok;
  });
}

// A live device may itself hold no layout, so an empty result does not prove that the device is
// missing, dead or an aggregate.
std::optional<AudioChannelLayout> SimAudioSystem::doPreferredLayout(AudioDeviceId id, AudioScope scope) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d || !d->alive || d->aggregate) return std::nullopt;
  return scope == AudioScope::input ? d->inLayout : d->outLayout;
}

AudioStatus SimAudioSystem::doSetPreferredLayout(AudioDeviceId id, AudioScope scope, const AudioChannelLayout& layout) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    if (d.aggregate) return AudioError::notSupported;
    // The device's own setting decides the outcome. In the ignore case the caller gets ok but no
    // notification follows, so only reading the layout back shows that it did not change.
    switch (d.layoutWrite) {
      case SimLayoutWrite::refuse: return AudioError::illegalOperation;
      case SimLayoutWrite::ignore: return AudioError::ok;  // accepted, but the device keeps its table
      case SimLayoutWrite::accept: break;
    }
    (scope == AudioScope::input ? d.inLayout : d.outLayout) = layout;
    // Fires even if the new layout equals the old one, unlike the rate, volume and mute setters.
    collectLocked(id, AudioProperty::preferredLayout, fired);
    return AudioError::ok;
  });
}

// Sets the table directly: neither layoutWrite nor the alive flag is consulted, so it works on a
// device that refuses client writes. An empty layout removes the table.
bool SimAudioSystem::setLayout(const std::string& uid, AudioScope scope, std::optional<AudioChannelLayout> layout) {
  if (scope != AudioScope::output && scope != AudioScope::input) return false;
  return changeDevice(uid, [&](Device& d, Fired& fired) -> AudioStatus {
    (scope == AudioScope::input ? d.inLayout : d.outLayout) = std::move(layout);
    collectLocked(d.id, AudioProperty::preferredLayout, fired);
    return AudioError::ok;
  }) == AudioError::ok;
}

// ---- Capture authorisation -----------------------------------------------------------------

void SimAudioSystem::setCaptureAccess(SimCaptureAccess access) {
  std::lock_guard<UnfairLock> guard(lock_);
  captureAccess_ = access;
}

// Both ask states report notDetermined until a request is made. Reading the state does not settle
// it.
AudioCaptureAuthorization SimAudioSystem::doCaptureAuthorization() {
  std::lock_guard<UnfairLock> guard(lock_);
  switch (captureAccess_) {
    case SimCaptureAccess::authorized: return AudioCaptureAuthorization::authorized;
    case SimCaptureAccess::denied: return AudioCaptureAuthorization::denied;
    case SimCaptureAccess::restricted: return AudioCaptureAuthorization::restricted;
    case SimCaptureAccess::askThenGrant:
    case SimCaptureAccess::askThenRefuse: break;
  }
  return AudioCaptureAuthorization::notDetermined;
}

// The first request in an ask state settles the answer for good, so a second one finds authorized
// or denied and does not prompt. In that case done runs on the caller's thread before this
// returns; after a prompt it runs later on the notification queue. Either way lock_ is free by
// then, so done may query the authorisation.
void SimAudioSystem::doRequestCaptureAccess(std::function<void(bool granted)> done) {
  bool asked = false, granted = false;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    switch (captureAccess_) {
      case SimCaptureAccess::askThenGrant:
        // Stored before done is called, so a query from inside done already sees the outcome.
        captureAccess_ = SimCaptureAccess::authorized;
        asked = granted = true;
        break;
      case SimCaptureAccess::askThenRefuse:
        captureAccess_ = SimCaptureAccess::denied;
        asked = true;
        break;
      // Already settled: authorized answers true, denied and restricted answer false.
      default: granted = captureAccess_ == SimCaptureAccess::authorized; break;
    }
  }
  // The simulated user answers the prompt on the notification thread, as a system would.
  if (asked) {
    notify_.async([done = std::move(done), granted] { done(granted); });
  } else {
    done(granted);
  }
}

// Holds for later output changes until AudioError::ok is set; the present default stays as it is.
void SimAudioSystem::setDefaultOutputRefusal(AudioStatus status) {
  std::lock_guard<UnfairLock> guard(lock_);
  defaultOutputRefusal_ = status;
}

// Returns a copy in the order the writes were made and does not empty the log.
std::vector<std::pair<AudioDeviceId, double>> SimAudioSystem::rateWrites() {
  std::lock_guard<UnfairLock> guard(lock_);
  return rateWrites_;
}

// Not entered in rateWrites_, so that log holds just the writes made through
// doSetNominalSampleRate. The alive flag is not checked here either.
bool SimAudioSystem::setRateBySystem(const std::string& uid, double hz) {
  return changeDevice(uid, [&](Device& d, Fired& fired) -> AudioStatus {
    if (d.deviceSpec.sampleRate != hz) {
      d.deviceSpec.sampleRate = hz;
      collectLocked(d.id, AudioProperty::nominalSampleRate, fired);
    }
    return AudioError::ok;
  }) == AudioError::ok;
}

// Returns false for a device that is not an aggregate. Naming the present main member returns true
// without a notification.
bool SimAudioSystem::moveMainMemberBySystem(AudioDeviceId aggregate, const std::string& memberUID) {
  return changeDevice(aggregate, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.aggregate) return AudioError::notSupported;
    if (d.mainSub != memberUID) {
      d.mainSub = memberUID;
      collectLocked(d.id, AudioProperty::mainMember, fired);
    }
    return AudioError::ok;
  }) == AudioError::ok;
}

void SimAudioSystem::refuseMainMemberWrites(int refusals) {
  std::lock_guard<UnfairLock> guard(lock_);
  mainSubRefusals_ = refusals;
}

void SimAudioSystem::failListenerRegistrations(int failures) {
  std::lock_guard<UnfairLock> guard(lock_);
  listenerFailures_ = failures;
}
