#pragma once
// A stand-in for the extraction bus with the bus's interface and latency, used by the front
// end until the real STFT bus is wired in: every lane is the input delayed by the bus's 768
// samples; the L and R lanes (and PL/PR) carry the delayed left and right inputs and the C
// lane their mean, at every separation (what the real bus gives at separation 0).
//
// The interface follows the real bus (ExtractionBus): process, the lane readers srcL/srcR/
// srcC/srcPL/srcPR, the B31 request and its live value, and the kernel words.
//
// Threads: built on a control thread; process() and the lane buffers on the render thread
// (no allocation, no locks); the switches and kernel words are atomics any thread may touch.
#include <atomic>
#include <cstdint>
#include <vector>

class StandInExtractionBus {
 public:
  static constexpr int kLatency = 768;
  static constexpr int kMaxFrames = 4096;

  explicit StandInExtractionBus(double sampleRate);

  // Render thread: takes frames (clamped to 0 ... 4096) of each input; afterwards the first
  // frames samples of every lane buffer are this call's output.
  void process(const float* inL, const float* inR, int frames, float separation);

  std::vector<float> bufL, bufR, bufC, bufPL, bufPR;
  const float* srcL() const { return bufL.data(); }
  const float* srcR() const { return bufR.data(); }
  const float* srcC() const { return bufC.data(); }
  const float* srcPL() const { return bufPL.data(); }
  const float* srcPR() const { return bufPR.data(); }

  // The B31 request, taken up as the live value at the start of each 256-frame hop.
  void setB31OutsideLoop(bool on) { b31Flag.store(on, std::memory_order_relaxed); }
  bool b31OutsideLoop() const { return b31Flag.load(std::memory_order_relaxed); }
  // The value the bus used at its last hop.
  bool b31Ran() const { return b31Prev.load(std::memory_order_relaxed); }

  // The sector stage's switches. The stand-in has no sector stage: its sector lanes count as
  // complete once 32 hops have run with sectorFlag on (the real bus's readiness rule).
  std::atomic<bool> sectorFlag{false};
  std::atomic<bool> sectorRenderFlag{false};
  int secReadyHops() const { return secReadyHops_; }

  // Words the render kernel publishes its layout state in.
  std::atomic<uint64_t> kernelPlanGenWord{0};
  std::atomic<uint32_t> kernelLayoutEBits{0};
  std::atomic<uint64_t> kernelLayoutRampWord{0};

  double sampleRate;

 private:
  std::atomic<bool> b31Flag{false};
  std::atomic<bool> b31Prev{false};
  std::vector<float> ringL_, ringR_;  // kLatency samples of history
  int ringPos_ = 0;
  int hopFill_ = 0;  // frames gathered toward the next hop
  int secReadyHops_ = 0;
};
