// The simulated tap: a virtual device whose input carries what is played into it (one cycle
// later, at its volume and mute), made and removed at run time, with the published latency it
// reports as its output latency. Any normal thread under lock_; the input path runs in the IO
// cycle.
#include "platform/audio/SimDevice.hpp"

#include <algorithm>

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

AudioStatus SimAudioSystem::doRemoveTapDevice(AudioDeviceId id) {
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
AudioStatus SimAudioSystem::doSetPublishedLatencyFrames(AudioDeviceId id, uint32_t frames) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.deviceSpec.isTap) return AudioError::notSupported;
    if (!d.alive) return AudioError::deviceDead;
    publishedLatencyWrites_.fetch_add(1);
    if (d.deviceSpec.outputLatencyFrames != frames) {
      d.deviceSpec.outputLatencyFrames = frames;
      collectLocked(id, AudioProperty::latency, fired);
    }
    return AudioError::ok;
  });
}

// ---- The tap's input (runs inside the IO cycle with lock_ held; allocates nothing) -----------

void SimAudioSystem::tapInputLocked(Device& tap) {
  float scalar = 1.f;
  if (auto main = tap.volumes.find(0); main != tap.volumes.end()) {
    scalar = main->second;
  } else if (auto first = tap.volumes.find(1); first != tap.volumes.end()) {
    scalar = first->second;
  }
  const float gain = tap.muted ? 0.f : scalar * scalar * scalar;
  const uint32_t in = tap.deviceSpec.inputChannels, out = tap.deviceSpec.outputChannels;
  const uint32_t shared = std::min(in, out);
  for (uint32_t f = 0; f < F; ++f) {
    float* frame = tap.input.data() + size_t(f) * in;
    const float* played = tap.loop.empty() ? nullptr : tap.loop.data() + size_t(f) * out;
    for (uint32_t c = 0; c < in; ++c) {
      const float v = frame[c] + (played && c < shared ? played[c] : 0.f);
      frame[c] = v * gain;
    }
  }
}

void SimAudioSystem::keepTapLoopLocked(Device& tap) {
  if (!tap.loop.empty()) std::copy(tap.mix.begin(), tap.mix.end(), tap.loop.begin());
}
