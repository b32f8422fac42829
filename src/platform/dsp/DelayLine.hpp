#pragma once
// DelayLine: a fractional, glitch-free delay for one channel. The wanted delay may change from
// sample to sample: the first wanted delay is taken at once; afterwards a change of more than
// 96 samples cross-fades (equal power, 2048 samples) from the old read position to the new one,
// and a smaller change slews the delay by at most 0.001 samples per sample. Reads interpolate
// linearly between the two neighbouring stored samples.
//
// The constructor allocates the store (build it with the plan, off the IO thread); process()
// allocates nothing and runs on the IO thread. One line belongs to one thread at a time.
#include <vector>

class DelayLine {
 public:
  static constexpr float kCrossfadeThreshold = 96.0f;  // samples; larger changes cross-fade
  static constexpr int kCrossfadeLength = 2048;        // samples
  static constexpr float kSlewPerSample = 0.001f;      // samples of delay per sample

  // A store of max(capacity, 4) zero samples; no delay chosen yet.
  explicit DelayLine(int capacity);

  // Writes x, then returns the sample delayed by delaySamples, clamped to 0 ... size() - 2.
  float process(float x, float delaySamples);
  // process() over n samples: out[i] = process(in[i], delaySamples); in and out may be the
  // same array. A settled delay (no slew, no cross-fade) reads with one position for the block.
  void processBlock(const float* in, float* out, int n, float delaySamples);

  int size() const { return int(buf.size()); }

  std::vector<float> buf;
  int writeIdx = 0;
  float cur = -1.0f;   // current delay in samples; negative: none chosen yet
  float xfFrom = 0.0f; // the delay a running cross-fade starts from
  int xfLeft = 0;      // samples left in the running cross-fade

 private:
  float readAt(float delay) const;
};
