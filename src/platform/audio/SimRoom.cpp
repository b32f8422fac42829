// The simulated inputs: each input device's signal, and the simulated room a microphone can hear
// instead (delayed, low-passed output channels plus noise). Set on any normal thread; the input
// is generated inside the IO cycle with lock_ held, allocating nothing.
#include "platform/audio/SimDevice.hpp"

#include <algorithm>
#include <cmath>

using namespace simaudio;

void SimAudioSystem::ensureHistoryLocked(Device* device) {
  if (device->history.empty() && device->deviceSpec.outputChannels > 0) {
    device->history.assign(size_t(kHistoryFrames) * device->deviceSpec.outputChannels, 0.f);
  }
}

bool SimAudioSystem::setInputSignal(const std::string& uid, SimSignal signal) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || d->aggregate || d->deviceSpec.inputChannels == 0) return false;
  d->signal = std::move(signal);
  d->signalStart = cycle_ * F;
  d->noiseState = d->signal.seed ? d->signal.seed : 1;
  d->hasRoom = false;
  d->roomSources.clear();
  return true;
}

bool SimAudioSystem::setRoom(const std::string& uid, const SimRoom& room) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || d->aggregate || d->deviceSpec.inputChannels == 0) return false;
  std::vector<std::shared_ptr<Device>> sources;
  for (const auto& p : room.paths) {
    std::shared_ptr<Device> src;
    for (auto& cand : devices_) {
      if (cand->deviceSpec.uid == p.deviceUID && !cand->aggregate) src = cand;
    }
    if (!src || p.channel >= src->deviceSpec.outputChannels || p.delayFrames > kMaxRoomDelayFrames) return false;
    sources.push_back(src);
  }
  for (auto& src : sources) ensureHistoryLocked(src.get());
  d->room = room;
  d->roomSources = std::move(sources);
  d->roomAlpha.clear();
  for (const auto& p : room.paths) {
    double rate = d->deviceSpec.sampleRate > 0 ? d->deviceSpec.sampleRate : kSampleRate;
    d->roomAlpha.push_back(p.lowpassHz > 0 ? 1.0 - std::exp(-kTwoPi * p.lowpassHz / rate) : 1.0);
  }
  d->roomState.assign(room.paths.size(), 0.0);
  d->roomColourState.assign(room.paths.size(), {0.0, 0.0});
  d->noiseState = room.seed ? room.seed : 1;
  d->hasRoom = true;
  return true;
}

void SimAudioSystem::generateInputLocked(Device& d, uint64_t firstFrame) {
  const uint32_t channels = d.deviceSpec.inputChannels;
  float* out = d.input.data();
  const double rate = d.deviceSpec.sampleRate > 0 ? d.deviceSpec.sampleRate : kSampleRate;
  if (d.hasRoom) {
    for (uint32_t i = 0; i < F; ++i) {
      uint64_t t = firstFrame + i;
      double sum = 0;
      for (size_t p = 0; p < d.room.paths.size(); ++p) {
        const SimRoomPath& path = d.room.paths[p];
        const Device& src = *d.roomSources[p];
        double x = 0;
        if (t >= path.delayFrames && !src.history.empty()) {
          uint64_t played = t - path.delayFrames;
          x = src.history[size_t(played & (kHistoryFrames - 1)) * src.deviceSpec.outputChannels + path.channel];
        }
        d.roomState[p] += d.roomAlpha[p] * (x - d.roomState[p]);
        // The path's colour, transposed direct form II.
        const SimBiquad& q = path.colour;
        auto& z = d.roomColourState[p];
        const double in = d.roomState[p];
        const double y = q.b0 * in + z[0];
        z[0] = q.b1 * in - q.a1 * y + z[1];
        z[1] = q.b2 * in - q.a2 * y;
        sum += double(path.gain) * y;
      }
      float v = float(sum) + (d.room.noiseAmplitude > 0 ? noiseSample(d.noiseState, d.room.noiseAmplitude) : 0.f);
      for (uint32_t c = 0; c < channels; ++c) out[size_t(i) * channels + c] = v;
    }
    return;
  }
  const SimSignal& s = d.signal;
  if (s.kind == SimSignal::Kind::silence) {
    std::fill(d.input.begin(), d.input.end(), 0.f);
    return;
  }
  for (uint32_t i = 0; i < F; ++i) {
    uint64_t t = firstFrame + i - std::min<uint64_t>(d.signalStart, firstFrame + i);
    for (uint32_t c = 0; c < channels; ++c) {
      float v;
      if (s.kind == SimSignal::Kind::noise) {
        v = s.playsOn(c) ? noiseSample(d.noiseState, s.amplitude) : 0.f;
      } else {
        v = s.sampleAt(t, c, rate);
      }
      out[size_t(i) * channels + c] = v;
    }
  }
}
