// Real-time code: runs on the audio system's IO thread. No allocation, lock, log or exception.
#include "measure/MeasurementIORt.hpp"

#include <algorithm>
#include <cmath>

#include "platform/HostClock.hpp"

namespace MeasureRt {

// Appends the first channel of the first buffer until the preallocated storage is full; later
// input is ignored. Samples go in order of arrival, without regard to host time, unlike
// PlayRecord::onInput.
void InputRecorder::onInput(const AudioBufferListView& input, const AudioProcessTimes& times) {
  if (input.count == 0 || input[0].numberChannels == 0 || !input[0].data) return;
  const AudioBuffer& b = input[0];
  std::size_t at = written_.load(std::memory_order_relaxed);
  if (at >= samples_.size()) return;
  if (at == 0 && startHost_.load(std::memory_order_relaxed) == 0)
    startHost_.store(times.inputHostTime != 0 ? times.inputHostTime : times.nowHostTime,
                     std::memory_order_release);
  const uint32_t frames = b.frames();
  const std::size_t n = std::min<std::size_t>(frames, samples_.size() - at);
  for (std::size_t i = 0; i < n; ++i) samples_[at + i] = b.data[i * b.numberChannels];
  // Published after the copy, so a reader that loads the count with acquire also sees the samples
  // it covers.
  written_.store(at + n, std::memory_order_release);
}

// All storage is sized here, so the callbacks need not allocate. Recording frames that no input
// buffer covers stay at 0.
PlayRecord::PlayRecord(std::vector<PlayEntry> entries, std::size_t totalFrames, double sampleRate,
                       bool recording)
    : entries_(std::move(entries)),
      total_(totalFrames),
      rate_(sampleRate),
      recordingOn_(recording),
      recording_(recording ? totalFrames : 0, 0.0f) {}

// Adds each entry's share of this buffer to what the buffer already holds, so entries that overlap
// on a channel are mixed. The first call also stamps the origin against which onInput places the
// microphone samples.
void PlayRecord::onOutput(const AudioBufferListView& output, const AudioProcessTimes& times) {
  const int64_t start = played_.load(std::memory_order_relaxed);
  if (start >= static_cast<int64_t>(total_)) return;
  if (start == 0 && firstOutputHost_.load(std::memory_order_relaxed) == 0)
    firstOutputHost_.store(times.outputHostTime != 0 ? times.outputHostTime : times.nowHostTime,
                           std::memory_order_release);
  uint32_t frames = 0;
  for (const AudioBuffer& b : output) frames = std::max(frames, b.frames());
  for (const PlayEntry& e : entries_) {
    // Overlap of the entry with this buffer, in programme frames. With start 1000, 512 frames and
    // a 100-sample entry at 1200 it is 1200 to 1300: buffer frames 200 to 299 take samples 0 to
    // 99.
    const int64_t from = std::max<int64_t>(start, e.startFrame);
    const int64_t to = std::min<int64_t>(start + frames, e.startFrame + static_cast<int64_t>(e.samples.size()));
    if (from >= to) continue;
    for (uint32_t ch : e.channels) {
      // Global channel -> buffer and channel within it.
      uint32_t c = ch;
      // With two stereo buffers, channel 3 passes the first, becomes 1 and lands on the second
      // buffer's right channel. A channel beyond the last buffer is skipped.
      for (const AudioBuffer& b : output) {
        if (c < b.numberChannels) {
          for (int64_t f = from; f < to; ++f)
            b.data[static_cast<std::size_t>(f - start) * b.numberChannels + c] +=
                e.samples[static_cast<std::size_t>(f - e.startFrame)];
          break;
        }
        c -= b.numberChannels;
      }
    }
  }
  played_.store(start + frames, std::memory_order_release);
}

// Places input by host time instead of arrival order, so a lost buffer leaves a silent gap and
// does not shift what follows.
void PlayRecord::onInput(const AudioBufferListView& input, const AudioProcessTimes& times) {
  const uint64_t now = HostClock::now();
  if (firstInputHost_.load(std::memory_order_relaxed) == 0) {
    firstInputHost_.store(times.inputHostTime, std::memory_order_release);
    firstInputWall_.store(now, std::memory_order_release);
  }
  if (!recordingOn_ || input.count == 0 || input[0].numberChannels == 0 || !input[0].data) return;
  const uint64_t origin = firstOutputHost_.load(std::memory_order_acquire);
  if (origin == 0) return;
  const AudioBuffer& b = input[0];
  // Recording index of this buffer's first frame: its host time on the output time line.
  const double offset = HostClock::secondsBetween(times.inputHostTime, origin) * rate_;
  const auto first = static_cast<int64_t>(std::llround(offset));
  const uint32_t frames = b.frames();
  for (uint32_t i = 0; i < frames; ++i) {
    const int64_t j = first + i;
    // The first buffer may begin before the origin: with first = -100, its first 100 frames are
    // skipped and the rest start at index 0.
    if (j < 0 || j >= static_cast<int64_t>(recording_.size())) continue;
    recording_[static_cast<std::size_t>(j)] = b.data[static_cast<std::size_t>(i) * b.numberChannels];
  }
  // A high-water mark, not a count of samples: it also advances over gaps and past the end of the
  // recording, so lost buffers cannot keep done() from turning true.
  const int64_t reached = first + frames;
  if (reached > recordedUpTo_.load(std::memory_order_relaxed)) recordedUpTo_.store(reached, std::memory_order_release);
}

// Playback alone is not enough when recording, because the input for the last frames arrives after
// they have been handed out.
bool PlayRecord::done() const {
  if (played_.load(std::memory_order_acquire) < static_cast<int64_t>(total_)) return false;
  return !recordingOn_ || recordedUpTo_.load(std::memory_order_acquire) >= static_cast<int64_t>(total_);
}

}  // namespace MeasureRt
