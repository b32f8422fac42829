#pragma once
// MicCapture: records the default input device (the microphone) for a while and answers the
// samples with the host time of the first one. Blocks its caller for the recording time; any
// normal thread (never the main loop's while audio must keep flowing, never an IO thread).
//
// When the device runs at another nominal rate it is switched (best effort) and its old rate is
// remembered in savedRate under rateLock, for whoever stops sync tracking to put back.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioSystem.hpp"

namespace MicCapture {

struct Recording {
  std::vector<float> samples;  // mono (the first channel)
  uint64_t startHost = 0;      // host time of samples[0]
};

// A recording, or the user sentence saying why there is none.
struct Result {
  std::optional<Recording> recording;
  std::string error;
  explicit operator bool() const { return recording.has_value(); }
};

// How long past the recording time a capture may take before it is given up (wall-clock time).
inline std::atomic<double>& timeoutSlackSeconds() {
  static std::atomic<double> slack{3.0};
  return slack;
}
// Tests that run a simulated device's clock themselves pace the capture by that clock, which on
// a busy machine (or under a sanitizer) runs far slower than the wall's: they allow more.
inline void setTimeoutSlackForTesting(double seconds) { timeoutSlackSeconds() = seconds; }

// On the process's audio system.
Result record(double seconds, double sampleRate);
Result record(AudioSystem& system, double seconds, double sampleRate);

struct SavedRate {
  AudioDeviceId id = 0;
  double rate = 0;
};
std::mutex& rateLock();
// Guarded by rateLock().
std::optional<SavedRate>& savedRate();
// Sets a device's nominal rate; best effort (failures are ignored).
void trySetRate(AudioSystem& system, AudioDeviceId id, double rate);

}  // namespace MicCapture
