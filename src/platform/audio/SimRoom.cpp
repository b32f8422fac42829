// The simulated inputs: each input device's signal, and the simulated room a microphone can hear
// instead (delayed, low-passed output channels plus noise). Set on any normal thread; the input
// is generated inside the IO cycle with lock_ held, allocating nothing.
#include "platform/audio/SimDevice.hpp"

#include <algorithm>
#include <cmath>

using namespace simaudio;

// Rings are made on demand, for devices that a room listens to, and before the cycle needs them
// because the cycle must not allocate. Zero filling makes frames from before the ring existed read
// as silence. An existing ring keeps its contents.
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
  // The next input frame to be made becomes frame 0 of the signal, whatever the clock has reached.
  d->signalStart = cycle_ * F;
  // Seed 0 is replaced by 1, so the two give the same noise.
  d->noiseState = d->signal.seed ? d->signal.seed : 1;
  // generateInputLocked prefers a room to a signal, so the room has to be switched off for the
  // signal to be heard.
  d->hasRoom = false;
  d->roomSources.clear();
  return true;
}

// Every path is checked before the device is touched, so a bad path returns false and leaves the
// earlier room playing.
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
    // The delay limit matters because the history is a ring: too long a delay would read a slot
    // that newer sound has overwritten.
    if (!src || p.channel >= src->deviceSpec.outputChannels || p.delayFrames > kMaxRoomDelayFrames) return false;
    sources.push_back(src);
  }
  for (auto& src : sources) ensureHistoryLocked(src.get());
  d->room = room;
  d->roomSources = std::move(sources);
  d->roomAlpha.clear();
  for (const auto& p : room.paths) {
    double rate = d->deviceSpec.sampleRate > 0 ? d->deviceSpec.sampleRate : kSampleRate;
    // One-pole smoothing factor. A 1000 Hz corner at 48000 Hz gives 1 - exp(-0.1309), about 0.123.
    // A path without a low-pass gets 1, which makes each pole pass its input through unchanged.
    d->roomAlpha.push_back(p.lowpassHz > 0 ? 1.0 - std::exp(-kTwoPi * p.lowpassHz / rate) : 1.0);
  }
  d->roomState.assign(room.paths.size() * kRoomLowpassPoles, 0.0);
  d->roomRampStart.assign(room.paths.size(), cycle_ * F);
  d->roomColourState.assign(room.paths.size(), {0.0, 0.0});
  d->noiseState = room.seed ? room.seed : 1;
  d->hasRoom = true;
  return true;
}

// The filter states are kept, so the sound carries on through the change. The ramp restarts from
// the new delay at the next frame to be made: a ramp of 2 adds 96 frames, or 2 ms, over the
// following 48000 frames.
bool SimAudioSystem::setRoomPathDelay(const std::string& uid, size_t path, uint32_t delayFrames, double rampMsPerSec) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || !d->hasRoom || path >= d->room.paths.size() || delayFrames > kMaxRoomDelayFrames) return false;
  d->room.paths[path].delayFrames = delayFrames;
  d->room.paths[path].rampMsPerSec = rampMsPerSec;
  d->roomRampStart[path] = cycle_ * F;
  return true;
}

bool SimAudioSystem::addRoomSound(const std::string& uid, uint64_t hostTime, const float* samples, size_t count,
                                  float gain) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || !d->hasRoom) return false;
  // Allocated on first use here, since the cycle that consumes it may not allocate.
  if (d->addedSound.empty()) d->addedSound.assign(kHistoryFrames, 0.f);
  if (hostTime < anchorHost_) return true;
  // The input frame heard at hostTime (1e9 / 48000 ns per frame), rounded to the nearest.
  const uint64_t first = ((hostTime - anchorHost_) * 3ull + 31250ull) / 62500ull;
  const uint64_t made = cycle_ * F;  // input frames before this one are already made
  for (size_t i = 0; i < count; ++i) {
    const uint64_t t = first + i;
    // Samples outside this window are dropped. Earlier frames have already been made, and later
    // ones would wrap onto slots that still wait for an earlier frame.
    if (t < made || t >= made + kHistoryFrames) continue;
    d->addedSound[size_t(t & (kHistoryFrames - 1))] += gain * samples[i];
  }
  return true;
}

// The time of the first input frame not yet made, which is also the next cycle's inputHostTime.
// After 3 cycles of 512 frames it is 32000000 ns past the anchor.
uint64_t SimAudioSystem::hostTimeNow() {
  std::lock_guard<UnfairLock> guard(lock_);
  return anchorHost_ + cycle_ * F * 62500ull / 3ull;  // 1e9 / 48000 per frame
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
        // The delay in frames, fractional while it ramps (linear interpolation between frames).
        double delay = path.delayFrames;
        if (path.rampMsPerSec != 0) {
          // The min keeps the unsigned subtraction from wrapping when t is before the ramp's
          // start. The clamp then keeps a long ramp within what the ring can serve.
          const double ramped = double(t - std::min(t, d.roomRampStart[p])) * path.rampMsPerSec / 1000.0;
          delay = std::clamp(delay + ramped, 0.0, double(kMaxRoomDelayFrames));
        }
        // A delay of 100.25 blends 0.75 of the frame 100 back with 0.25 of the frame 101 back.
        const uint64_t whole = uint64_t(delay);
        const double frac = delay - double(whole);
        if (t >= whole + 1 && !src.history.empty()) {
          const size_t stride = src.deviceSpec.outputChannels;
          // Input and output share one frame count. The previous cycle filled the ring up to (k +
          // 2) * F, so even a delay of 0 finds its frame already written.
          const uint64_t played = t - whole;
          const float now = src.history[size_t(played & (kHistoryFrames - 1)) * stride + path.channel];
          const float before = src.history[size_t((played - 1) & (kHistoryFrames - 1)) * stride + path.channel];
          x = (1.0 - frac) * now + frac * before;
        } else if (t >= whole && !src.history.empty()) {
          // Here t equals whole, so this is output frame 0 and there is no earlier frame to blend
          // with.
          x = src.history[size_t((t - whole) & (kHistoryFrames - 1)) * src.deviceSpec.outputChannels + path.channel];
        }
        for (size_t pole = 0; pole < kRoomLowpassPoles; ++pole) {
          // Each pole feeds the next, and its state lasts from cycle to cycle, so block edges
          // leave no step in the sound.
          double& y = d.roomState[p * kRoomLowpassPoles + pole];
          y += d.roomAlpha[p] * (x - y);
          x = y;
        }
        // The path's colour, transposed direct form II.
        const SimBiquad& q = path.colour;
        auto& z = d.roomColourState[p];
        const double y = q.b0 * x + z[0];
        // z[0] needs the old z[1], so it must be updated first.
        z[0] = q.b1 * x - q.a1 * y + z[1];
        z[1] = q.b2 * x - q.a2 * y;
        sum += double(path.gain) * y;
      }
      if (!d.addedSound.empty()) {
        float& added = d.addedSound[size_t(t & (kHistoryFrames - 1))];
        sum += added;
        // The slot comes round again kHistoryFrames later, and without the clear the sound would
        // repeat.
        added = 0.f;
      }
      float v = float(sum) + (d.room.noiseAmplitude > 0 ? noiseSample(d.noiseState, d.room.noiseAmplitude) : 0.f);
      // The room is heard as one signal, noise included, copied to every channel.
      for (uint32_t c = 0; c < channels; ++c) out[size_t(i) * channels + c] = v;
    }
    return;
  }
  const SimSignal& s = d.signal;
  if (s.kind == SimSignal::Kind::silence) {
    std::fill(d.input.begin(), d.input.end(), 0.f);
    return;
  }
  if (s.kind == SimSignal::Kind::samples) {
    // What sampleAt gives, with the signal frame stepped from one input frame to the next
    // instead of divided out for every sample.
    const uint32_t sc = s.sampleChannels;
    // Whole frames only: 7 samples in 2 channels make 3 frames. Missing samples or zero channels
    // give 0, which plays as silence.
    const uint64_t total = s.samples && sc > 0 ? s.samples->size() / sc : 0;
    uint64_t lastT = 0, pos = 0;
    bool stepped = false;
    for (uint32_t i = 0; i < F; ++i) {
      const uint64_t t = firstFrame + i - std::min<uint64_t>(d.signalStart, firstFrame + i);
      const float* frame = nullptr;
      if (total > 0 && (t < total || s.loop)) {
        if (t < total) {
          pos = t;
        } else if (stepped && t == lastT + 1) {
          // Steps from the last frame back to 0 at the end of the loop: with 3 frames, pos 2 is
          // followed by 0.
          pos = pos + 1 == total ? 0 : pos + 1;
        } else {
          // Needed for the first looped frame of a block, since stepped and pos do not outlive the
          // call.
          pos = t % total;
        }
        frame = s.samples->data() + pos * sc;
        stepped = true;
        lastT = t;
      } else {
        stepped = false;
      }
      // Device channels beyond those in the samples stay silent; a mono signal is not spread.
      for (uint32_t c = 0; c < channels; ++c) out[size_t(i) * channels + c] = frame && c < sc ? frame[c] : 0.f;
    }
    return;
  }
  for (uint32_t i = 0; i < F; ++i) {
    uint64_t t = firstFrame + i - std::min<uint64_t>(d.signalStart, firstFrame + i);
    for (uint32_t c = 0; c < channels; ++c) {
      float v;
      if (s.kind == SimSignal::Kind::noise) {
        // Noise is drawn separately for each channel that plays, and silent channels do not
        // advance noiseState.
        v = s.playsOn(c) ? noiseSample(d.noiseState, s.amplitude) : 0.f;
      } else {
        v = s.sampleAt(t, c, rate);
      }
      out[size_t(i) * channels + c] = v;
    }
  }
}
