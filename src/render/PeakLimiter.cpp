#include "render/PeakLimiter.hpp"

#include <algorithm>
#include <cmath>

PeakLimiter::PeakLimiter(double sampleRate)
    : releaseCoef_(float(1.0 - std::exp(-1.0 / (0.08 * sampleRate)))) {
  reset();
}

void PeakLimiter::reset() {
  for (auto& ring : delay_) ring.fill(0.f);
  delayPos_ = 0;
  // A window of ones: one entry of 1 stands for all of them (every new value is at most 1).
  qHead_ = 0;
  qSize_ = 1;
  qValue_[0] = 1.f;
  qAt_[0] = -1;
  sampleNo_ = 0;
  boxRing_.fill(1.f);
  boxPos_ = 0;
  boxSum_ = kLookAhead;
  follow_ = 1;
  minGain_ = 1;
}

void PeakLimiter::process(float* const* buffers, int channels, int n) {
  const int read = std::min(channels, kMaxChannels);
  float minGain = 1;
  for (int f = 0; f < n; ++f) {
    float peak = 0;
    for (int c = 0; c < read; ++c) peak = std::max(peak, std::fabs(buffers[c][f]));
    const float need = peak > kCeiling ? kCeiling / peak : 1.f;
    // Release follower: falls at once, recovers with the release time.
    follow_ = std::min(need, follow_ + (1.f - follow_) * releaseCoef_);
    // Sliding minimum: drop the candidate that left the window and those the new value
    // beats, then queue the new value; the head is the window's minimum.
    if (qSize_ > 0 && qAt_[size_t(qHead_)] <= sampleNo_ - kWindow) {
      qHead_ = qHead_ + 1 == kWindow ? 0 : qHead_ + 1;
      --qSize_;
    }
    while (qSize_ > 0) {
      const int back = (qHead_ + qSize_ - 1) % kWindow;
      if (qValue_[size_t(back)] < follow_) break;
      --qSize_;
    }
    const int tail = (qHead_ + qSize_) % kWindow;
    qValue_[size_t(tail)] = follow_;
    qAt_[size_t(tail)] = sampleNo_;
    ++qSize_;
    ++sampleNo_;
    const float m = qValue_[size_t(qHead_)];
    boxSum_ += double(m) - double(boxRing_[size_t(boxPos_)]);
    boxRing_[size_t(boxPos_)] = m;
    boxPos_ = boxPos_ + 1 == kLookAhead ? 0 : boxPos_ + 1;
    const float g = std::min(1.f, float(boxSum_ / kLookAhead));
    minGain = std::min(minGain, g);
    for (int c = 0; c < read; ++c) {
      const float delayed = delay_[size_t(c)][size_t(delayPos_)];
      delay_[size_t(c)][size_t(delayPos_)] = buffers[c][f];
      buffers[c][f] = delayed * g;
    }
    delayPos_ = delayPos_ + 1 == kLookAhead ? 0 : delayPos_ + 1;
  }
  minGain_ = minGain;
}
