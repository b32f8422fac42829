/*
 * Delays both inputs through two rings that share one position and fills the lanes from the
 * delayed samples; ring and hop positions persist between calls, so block sizes may vary.
 */
#include "render/StandInExtractionBus.hpp"

#include <algorithm>

StandInExtractionBus::StandInExtractionBus(double rate)
    : bufL(kMaxFrames, 0.f),
      bufR(kMaxFrames, 0.f),
      bufC(kMaxFrames, 0.f),
      bufPL(kMaxFrames, 0.f),
      bufPR(kMaxFrames, 0.f),
      sampleRate(rate),
      ringL_(kLatency, 0.f),
      ringR_(kLatency, 0.f) {}

void StandInExtractionBus::process(const float* inL, const float* inR, int frames, float) {
  frames = std::clamp(frames, 0, kMaxFrames);
  for (int i = 0; i < frames; ++i) {
    // Read before the slot is overwritten: it holds the input from kLatency frames earlier, or the
    // initial zero.
    const float l = ringL_[ringPos_];
    const float r = ringR_[ringPos_];
    ringL_[ringPos_] = inL[i];
    ringR_[ringPos_] = inR[i];
    ringPos_ = ringPos_ + 1 == kLatency ? 0 : ringPos_ + 1;
    bufL[i] = l;
    bufR[i] = r;
    bufPL[i] = l;
    bufPR[i] = r;
    bufC[i] = 0.5f * (l + r);
    if (++hopFill_ == 256) {
      hopFill_ = 0;
      b31Prev.store(b31Flag.load(std::memory_order_relaxed), std::memory_order_relaxed);
      if (sectorFlag.load(std::memory_order_relaxed)) {
        // The count stops at 2^30, so a long run cannot overflow it.
        if (secReadyHops_ < (1 << 30)) ++secReadyHops_;
      } else {
        secReadyHops_ = 0;
      }
    }
  }
}
