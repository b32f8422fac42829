#pragma once
// PeakLimiter: a device's look-ahead peak limiter. One gain for all the device's channels
// holds every output sample at or under the ceiling (-1 dBFS): the audio is delayed by the
// look-ahead, the gain each sample needs is smoothed by a release follower, spread by a
// running minimum over the look-ahead window and then a box average of the same length, so
// the gain has reached what a peak needs when that peak leaves the delay, with no step.
// The running minimum is a monotone queue on a fixed ring (amortised O(1) per sample) and the
// box average a running sum, so the cost does not grow with the look-ahead. While the gain holds
// still (the follower at a value its release step leaves unchanged, the window and the whole
// box at that value: at 1 while nothing is limited) and no frame of a chunk needs less, the
// chunk's gains are known without running the follower frame by frame: the state moves on as
// the frame-by-frame pass would move it, and the output has the same bits.
//
// Threads: constructed off the IO thread; process() on the IO thread (no allocation).
#include <array>
#include <cstdint>

class PeakLimiter {
 public:
  static constexpr int kLookAhead = 768;  // samples (16 ms at 48 kHz)
  static constexpr int kMaxChannels = 32;
  static constexpr float kCeiling = 0.8912509f;  // -1 dBFS

  explicit PeakLimiter(double sampleRate);

  // Limits n frames of `channels` (at most kMaxChannels) planar buffers in place.
  void process(float* const* buffers, int channels, int n);
  // Clears the delay and returns the gain to 1.
  void reset();
  // The smallest gain applied in the last process call (1 = no reduction).
  float lastMinGain() const { return minGain_; }

 private:
  // The gain holds still: the follower stands at a value its release step leaves bit for bit
  // unchanged, and the window's only entry and every box value are that value.
  bool still() const;
  // Whether no frame's peak needs a gain below the follower's.
  bool nothingNeedsLess(const float* peaks, int len) const;
  // Replace the len frames' peaks in gain by their gains and move the state on: skipStill
  // when still() and nothingNeedsLess(), runFollower otherwise.
  void skipStill(float* gain, int len, float& minGain);
  void runFollower(float* gain, int len, float& minGain);

  float releaseCoef_;
  std::array<std::array<float, kLookAhead>, kMaxChannels> delay_{};
  int delayPos_ = 0;
  // The minimum window: the follower's last kLookAhead + 1 values. The queue holds the
  // candidates for its minimum, values rising from head to tail, each with its sample number.
  static constexpr int kWindow = kLookAhead + 1;
  static constexpr int kChunk = 256;  // frames per pass of process()
  std::array<float, kWindow> qValue_{};
  std::array<int64_t, kWindow> qAt_{};
  int qHead_ = 0;
  int qSize_ = 0;
  int64_t sampleNo_ = 0;
  std::array<float, kLookAhead> boxRing_{};
  int boxPos_ = 0;
  double boxSum_ = kLookAhead;
  // The box ring's latest value and how many of its latest values equal it (capped at
  // kLookAhead: all of them).
  float boxLast_ = 1;
  int boxRun_ = kLookAhead;
  float follow_ = 1;
  float minGain_ = 1;
};
