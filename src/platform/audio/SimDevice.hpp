#pragma once
// The simulated backend's private parts, shared by its files: a simulated device (its spec, state
// and IO buffers), a process callback, and the constants of the simulated clock. Everything here is guarded
// by SimAudioSystem::lock_; the IO cycle holds that lock while it runs.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MathConstants.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace simaudio {

inline constexpr uint32_t F = SimAudioSystem::kCycleFrames;
// Frames of played output each device keeps for the room (a power of two, longer than the
// longest room delay plus the cycles between playing and hearing).
inline constexpr uint32_t kHistoryFrames = 1u << 17;
// The room's low-pass: this many one-pole sections in a row (24 dB per octave).
inline constexpr size_t kRoomLowpassPoles = 4;
static_assert(kHistoryFrames > SimAudioSystem::kMaxRoomDelayFrames + 4 * F);
// Falling further behind than this many cycles re-anchors the clock instead of catching up.
inline constexpr uint64_t kMaxLagCycles = 8;

inline uint32_t nextNoise(uint32_t& state) {
  uint32_t x = state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state = x;
  return x;
}

inline float noiseSample(uint32_t& state, float amplitude) {
  return amplitude * float(double(nextNoise(state)) / 4294967296.0 * 2.0 - 1.0);
}

}  // namespace simaudio

struct SimAudioSystem::Device {
  AudioDeviceId id = 0;
  SimDeviceSpec deviceSpec;
  bool alive = true;
  bool present = true;
  uint32_t bufferFrames = simaudio::F;
  std::map<uint32_t, float> volumes;
  bool muted = false;
  // The preferred layout of each scope; none = no layout property.
  std::optional<AudioChannelLayout> outLayout, inLayout;
  SimReadFaults readFaults;
  SimLayoutWrite layoutWrite = SimLayoutWrite::accept;

  bool aggregate = false;
  std::vector<std::shared_ptr<Device>> subs;
  std::string mainSub;
  std::vector<std::string> drift;

  // IO side: this cycle's input, what the IO callbacks played this cycle, the played history
  // (for the room) and the capture.
  std::vector<float> input;
  std::vector<float> mix;
  // Whether a callback mixed into `mix` this cycle: only such a mix is cleared after the cycle.
  bool mixed = false;
  // A tap's loop: what was played into it last cycle, heard at its input this cycle.
  std::vector<float> loop;
  std::vector<float> history;
  std::vector<float> captureBuf;
  uint32_t captureFrames = 0;
  uint32_t captureMax = 0;

  SimSignal signal;
  uint64_t signalStart = 0;
  uint32_t noiseState = 1;
  bool hasRoom = false;
  SimRoom room;
  std::vector<std::shared_ptr<Device>> roomSources;
  std::vector<double> roomAlpha;
  std::vector<double> roomState;
  std::vector<uint64_t> roomRampStart;  // per path: the frame its ramp starts from
  std::vector<std::array<double, 2>> roomColourState;  // per path: the biquad's two delays
  // Sound added from outside (addRoomSound), by input frame modulo kHistoryFrames; each slot
  // is heard once and cleared. Empty until the first addition.
  std::vector<float> addedSound;

  bool answers() const { return alive && present; }
};

struct SimAudioSystem::Proc {
  AudioProcessHandle id = 0;
  std::shared_ptr<Device> device;
  AudioProcessCallback callback;
  bool started = false;
  std::vector<float> outStorage;
  std::vector<AudioBuffer> outBuffers;
  std::vector<Device*> outTargets;
  std::vector<AudioBuffer> inBuffers;
  std::vector<Device*> inSources;
};

template <class Key, class Change>
AudioStatus SimAudioSystem::changeDevice(const Key& idOrUID, Change&& change) {
  Fired fired;
  AudioStatus status = AudioError::badObject;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    Device* d = findLocked(idOrUID);
    if (!d) return status;
    status = change(*d, fired);
  }
  fire(std::move(fired));
  return status;
}
