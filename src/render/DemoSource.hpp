#pragma once
// DemoSource: the built-in demo programme as the render core plays it: six interleaved lanes
// (L, R, C, LFE, Ls, Rs), a play position and a finished flag. While an unfinished source is
// installed in the EngineCore its frames replace the tap input.
//
// Threads: made on a control thread; pull() on the IO thread (copies only); finished() and
// position() from any thread.
#include <atomic>
#include <cstdint>
#include <vector>

class DemoSource {
 public:
  static constexpr int kLanes = 6;
  static constexpr int64_t kFrames = 480000;

  // The built-in demo programme (DemoProgramme), rendered whole: lanes L, R, C, LFE, Ls, Rs.
  // Allocates and computes for a while: make it off the main thread.
  DemoSource();
  // interleaved: kLanes samples per frame; frames past kFrames are never played.
  explicit DemoSource(std::vector<float> interleaved);

  // IO thread: copies up to frames frames into dst (kLanes per frame) and advances; returns
  // the frames copied (0 once finished). Frames not available are written as silence.
  int pull(float* dst, int frames);

  bool finished() const { return finished_.load(std::memory_order_acquire); }
  int64_t position() const { return position_.load(std::memory_order_relaxed); }

 private:
  std::vector<float> samples_;
  int64_t length_;
  std::atomic<int64_t> position_{0};
  std::atomic<bool> finished_{false};
};
