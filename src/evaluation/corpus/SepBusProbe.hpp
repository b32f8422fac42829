#pragma once
// SepBusProbe: a record of what the extraction bus did inside, hop by hop: the per-bin mask it
// applied, the phase of its slow cross-spectrum, its smoothed mask target, its mask states, its
// expander strengths, whether the expander ran outside the mask loop, five of its output lanes
// and its onset counters. From the record come the latency-aligned lanes, the onset-gate shares
// and a replay check of the mask recursion; the shadow filter reuses the mask and phase.
// Evaluation code only; one owner, one thread.
#include <cstdint>
#include <vector>

class ExtractionBus;

class SepBusProbe {
 public:
  static constexpr int kBins = 513;
  static constexpr int kHop = 256;
  static constexpr int kLatency = 768;
  static constexpr int kWarmHops = 187;

  // Per-hop rows (hop h, bin j at h * 513 + j).
  std::vector<float> mask;         // the mask applied at that hop
  std::vector<float> cosP, sinP;   // unit phasor of the slow cross-spectrum (32-bit)
  std::vector<float> psiS;         // smoothed mask target
  std::vector<float> authority;    // expander strengths, taken at the first capture
  std::vector<float> maskSm;       // outside-loop smoother state
  std::vector<float> maskShipped;  // in-loop mask table
  std::vector<bool> hopOutside;    // that hop ran with the expander outside the loop
  int64_t hops = 0;
  bool aligned = true;
  std::vector<float> outC, outSL, outSR, outPL, outPR;  // SC, SL, SR, PL, PR lanes
  int64_t onsetOpenBins = 0, onsetWonBins = 0;
  int64_t onsetOpenAtWarm = 0, onsetWonAtWarm = 0;

  SepBusProbe();

  // Room for that many hops, so a run appends without reallocating.
  void reserve(int64_t hopCount);
  // Records the state after one process call of `frames` frames.
  void capture(const ExtractionBus& bus, int frames);

  // max(hops * 256 - 768, 0): the latency-free output samples.
  int64_t length() const;
  // x (a recorded lane or any array) from index 768 on, at most length() samples.
  std::vector<float> alignedLane(const std::vector<float>& x) const;

  // Shares of bin-hops after the first 187 hops with the onset path open / winning; NaN until
  // hop 188.
  double onsetOpenFraction() const;
  double onsetWonFraction() const;

  // Largest difference between the recorded masks and a replay of the mask recursion; NaN with
  // fewer than two hops or tables out of step, or when a difference is NaN.
  double replayMaxError() const;

  // A fresh 48 kHz bus driven in whole 256-sample blocks at separation 1 (the expander outside
  // the loop from the first call when asked), captured after every block.
  static SepBusProbe run(const std::vector<float>& l, const std::vector<float>& r, bool outsideLoop);

 private:
  std::vector<float> m_, c_, s_, ps_, xw_, sm_, sh_;  // one capture's rows
  double fraction(int64_t now, int64_t atWarm) const;
};
