#pragma once
// MeasurementIO: play-and-record through the array device. Plays every entry's template on its
// output channels from its start frame and, with localInput, records the default input device
// (the computer's own microphone) on the programme's time line until the programme and the tail
// have passed. Blocks its caller (a task's worker thread) for that time; the IO callbacks are its
// own (MeasurementIORt).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioSystem.hpp"

namespace MeasurementIO {

struct Entry {
  int64_t startFrame = 0;           // from the start of playback
  std::vector<uint32_t> channels;   // output channels of the array device
  std::vector<float> templ;          // played on every listed channel
};

struct Failure {
  std::string msg;
};

struct Result {
  std::vector<float> recording;  // at the array's rate; index j = programme output frame j
  std::optional<Failure> failure;
  explicit operator bool() const { return !failure.has_value(); }
};

constexpr const char* kCanceled = "Canceled.";
constexpr const char* kTimedOut = "Measurement timed out — the aggregate isn't pulling audio. Try Rebuild.";

// Host times (HostClock) written when known: the first input buffer's, the first output
// buffer's, and the time at which the first input callback ran. Without localInput nothing is
// recorded and the recording is empty.
Result run(AudioSystem& system, AudioDeviceId aggregateID, double sampleRate, const std::vector<Entry>& entries,
           double tailSeconds, const std::function<bool()>& shouldAbort, uint64_t* firstInputHost,
           uint64_t* firstOutputHost, uint64_t* firstInputWallHost, bool localInput);

}  // namespace MeasurementIO
