#pragma once
// Real-time halves of the microphone capture and the play-and-record measurement: what their IO
// callbacks do each cycle. Everything is allocated in the constructors; onInput()/onOutput() run
// on the audio system's IO thread and neither allocate, lock, log nor throw. The waiting thread
// reads progress through the atomics.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/audio/AudioTypes.hpp"

namespace MeasureRt {

// Records the first channel of an input device into a fixed buffer. Sample 0 of the recording
// is the first frame of the first input buffer; its host time is kept.
class InputRecorder {
 public:
  explicit InputRecorder(std::size_t frames) : samples_(frames, 0.0f) {}

  // IO thread.
  void onInput(const AudioBufferListView& input, const AudioProcessTimes& times);

  bool done() const { return written_.load(std::memory_order_acquire) >= samples_.size(); }
  bool started() const { return startHost_.load(std::memory_order_acquire) != 0; }
  uint64_t startHost() const { return startHost_.load(std::memory_order_acquire); }
  // Read once done (or after the process callback is stopped).
  const std::vector<float>& samples() const { return samples_; }

 private:
  std::vector<float> samples_;
  std::atomic<std::size_t> written_{0};
  std::atomic<uint64_t> startHost_{0};
};

// One template played on a list of output channels from a programme frame on.
struct PlayEntry {
  int64_t startFrame = 0;
  std::vector<uint32_t> channels;
  std::vector<float> samples;
};

// Plays the programme on the array device and (when recording) lays the microphone's input on
// the programme's output time line: recording[j] is what the microphone heard at the host time
// output frame j played.
class PlayRecord {
 public:
  PlayRecord(std::vector<PlayEntry> entries, std::size_t totalFrames, double sampleRate, bool recording);

  // IO thread of the array device.
  void onOutput(const AudioBufferListView& output, const AudioProcessTimes& times);
  // IO thread of the input device (may be the same thread).
  void onInput(const AudioBufferListView& input, const AudioProcessTimes& times);

  // Every programme frame has been handed to the device (and, when recording, the recording is
  // filled).
  bool done() const;
  bool outputStarted() const { return firstOutputHost_.load(std::memory_order_acquire) != 0; }
  uint64_t firstOutputHost() const { return firstOutputHost_.load(std::memory_order_acquire); }
  uint64_t firstInputHost() const { return firstInputHost_.load(std::memory_order_acquire); }
  uint64_t firstInputWallHost() const { return firstInputWall_.load(std::memory_order_acquire); }
  const std::vector<float>& recording() const { return recording_; }

 private:
  std::vector<PlayEntry> entries_;
  std::size_t total_;
  double rate_;
  bool recordingOn_;
  std::vector<float> recording_;
  std::atomic<int64_t> played_{0};          // programme frames handed out
  std::atomic<int64_t> recordedUpTo_{0};    // recording index filled up to
  std::atomic<uint64_t> firstOutputHost_{0};
  std::atomic<uint64_t> firstInputHost_{0};
  std::atomic<uint64_t> firstInputWall_{0};
  // Input that arrived before the first output cycle is dropped (no time line yet).
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

}  // namespace MeasureRt
