// The simulated tap: a virtual device whose input carries what is played into it, made and
// removed at run time, with the published latency it reports as its output latency. Any normal
// thread, under lock_.
#include "platform/audio/SimDevice.hpp"

using namespace simaudio;

SimDeviceSpec SimAudioSystem::tapSpec(const std::string& uid, const std::string& name, uint32_t channels) {
  SimDeviceSpec s;
  s.uid = uid;
  s.name = name;
  s.transport = AudioTransport::virtualDevice;
  s.outputChannels = channels;
  s.inputChannels = channels;
  s.volume = 1.f;
  s.isTap = true;
  // A fresh tap declares nothing: its table reads 1, 2, 3, ... in order.
  for (uint32_t c = 1; c <= channels; ++c) s.layout.labels.push_back(c);
  return s;
}

AudioStatus SimAudioSystem::doCreateTapDevice(const std::string& uid, const std::string& name, uint32_t channels) {
  return addDevice(tapSpec(uid, name, channels)) ? AudioError::ok : AudioError::illegalOperation;
}

AudioStatus SimAudioSystem::doRemoveTapDevice(AudioDeviceID id) {
  std::string uid;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    Device* d = findLocked(id);
    if (!d) return AudioError::badObject;
    if (!d->deviceSpec.isTap) return AudioError::illegalOperation;
    uid = d->deviceSpec.uid;
  }
  return removeDevice(uid) ? AudioError::ok : AudioError::badObject;
}
AudioStatus SimAudioSystem::doSetPublishedLatencyFrames(AudioDeviceID id, uint32_t frames) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.deviceSpec.isTap) return AudioError::notSupported;
    if (!d.alive) return AudioError::deviceDead;
    if (d.deviceSpec.outputLatencyFrames != frames) {
      d.deviceSpec.outputLatencyFrames = frames;
      collectLocked(id, AudioProperty::latency, fired);
    }
    return AudioError::ok;
  });
}
