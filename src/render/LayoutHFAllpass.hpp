#pragma once
// LayoutHFAllpass: the high-frequency pair decorrelator of one layout lane. Four cascaded
// one-poles (a += 0.382 × (in - a)) split the signal; the high leg passes a 96-sample
// Schroeder allpass of coefficient g (the lane's pairG, ±0.4 inside a close pair, 0 outside)
// and is added back to the low leg. With g = 0 the output is the input delayed by 96 samples
// in the high band only.
//
// Threads: the render thread (plain value, no allocation).
#include <array>

struct LayoutHFAllpass {
  static constexpr int kRing = 96;
  static constexpr float kA = 0.382f;

  float lp1 = 0, lp2 = 0, lp3 = 0, lp4 = 0;
  int idx = 0;
  std::array<float, kRing> ring{};

  float process(float in, float g) {
    lp1 += kA * (in - lp1);
    lp2 += kA * (lp1 - lp2);
    lp3 += kA * (lp2 - lp3);
    lp4 += kA * (lp3 - lp4);
    const float low = lp4;
    const float high = in - low;
    const float v = ring[size_t(idx)] - g * high;
    ring[size_t(idx)] = high + g * v;
    if (++idx == kRing) idx = 0;
    return low + v;
  }
  void reset() { *this = LayoutHFAllpass{}; }
};
