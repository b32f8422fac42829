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
  minRing_.fill(1.f);
  minPos_ = 0;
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
    minRing_[size_t(minPos_)] = follow_;
    minPos_ = minPos_ == kLookAhead ? 0 : minPos_ + 1;
    float m = 1;
    for (float v : minRing_) m = std::min(m, v);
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
