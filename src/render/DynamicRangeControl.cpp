/*
 * Smooths each block's mean square into a level, compares it with a slowly following anchor and
 * ramps the gain across that same block. State carries over from call to call, so blocks must
 * arrive in order.
 */
#include "render/DynamicRangeControl.hpp"

#include <algorithm>
#include <cmath>

void DynamicRangeControl::process(float* left, float* right, int n, bool enabled) {
  // Only the gain restarts from unity; the measured level and the anchor are kept for the next
  // enabled block.
  if (!enabled || n <= 0) {
    gainDB_ = 0;
    gain_ = 1;
    return;
  }
  const double blockSec = double(n) / fs_;
  double sumsq = 0;
  for (int f = 0; f < n; ++f) {
    sumsq += 0.5 * (double(left[f]) * double(left[f]) + double(right[f]) * double(right[f]));
  }
  // A NaN or infinite sum would stay in the smoothed level for good, so such a block counts as
  // silence.
  if (!std::isfinite(sumsq)) sumsq = 0;
  const double blockMS = sumsq / double(n);
  shortMS_ = measured_ ? shortMS_ + (blockMS - shortMS_) * (1.0 - std::exp(-blockSec / 0.3)) : blockMS;
  measured_ = true;
  const float levelDB = float(10.0 * std::log10(shortMS_ + 1e-12));

  if (levelDB > -70.f) {
    if (!anchored_) {
      anchorDB_ = levelDB;
      anchored_ = true;
    } else {
      anchorDB_ += (levelDB - anchorDB_) * float(1.0 - std::exp(-blockSec / 12.0));
    }
  }
  // With the level 10 dB below the anchor this gives 2.3 + 0.15 * 10 = 3.8 dB.
  const float wanted =
      anchored_ ? std::clamp(kMakeupDB + kSlope * (anchorDB_ - levelDB), kMinDB, kMaxDB) : kMakeupDB;
  // Smooth gain: faster down (attack) than up (release).
  const double tau = wanted < gainDB_ ? 0.05 : 0.3;
  gainDB_ += (wanted - gainDB_) * float(1.0 - std::exp(-blockSec / tau));
  const float target = std::pow(10.f, gainDB_ / 20.f);
  const float step = (target - gain_) / float(n);
  float g = gain_;
  for (int f = 0; f < n; ++f) {
    g += step;
    left[f] *= g;
    right[f] *= g;
  }
  gain_ = target;
}
