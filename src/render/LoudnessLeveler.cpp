#include "render/LoudnessLeveler.hpp"

#include <algorithm>
#include <cmath>

namespace {

// The two stages of the K-weighting (a high shelf of about +4 dB above 1.7 kHz and a
// high-pass near 38 Hz) for any sample rate.
BiquadCoeffs kShelf(double fs) {
  const double g = 3.99984385397, q = 0.7071752369554193, fc = 1681.974450955533;
  const double k = std::tan(M_PI * fc / fs);
  const double vh = std::pow(10.0, g / 20.0), vb = std::pow(vh, 0.4996667741545416);
  const double a0 = 1.0 + k / q + k * k;
  return BiquadCoeffs{float((vh + vb * k / q + k * k) / a0), float(2.0 * (k * k - vh) / a0),
                      float((vh - vb * k / q + k * k) / a0), float(2.0 * (k * k - 1.0) / a0),
                      float((1.0 - k / q + k * k) / a0)};
}

BiquadCoeffs kHighPass(double fs) {
  const double q = 0.5003270373253953, fc = 38.13547087613982;
  const double k = std::tan(M_PI * fc / fs);
  const double a0 = 1.0 + k / q + k * k;
  return BiquadCoeffs{1.f, -2.f, 1.f, float(2.0 * (k * k - 1.0) / a0),
                      float((1.0 - k / q + k * k) / a0)};
}

}  // namespace

LoudnessLeveler::LoudnessLeveler(double sampleRate)
    : fs_(sampleRate),
      shelf_(kShelf(sampleRate)),
      highPass_(kHighPass(sampleRate)),
      msCoef_(0),
      peakRelease_(0) {}

void LoudnessLeveler::process(const Block& b, bool enabled, float masterIntent, bool discrete,
                              bool unlimited) {
  const int n = b.frames;
  if (n <= 0) return;
  if (!enabled) {
    // Off: the gains return to 0 dB (gliding, so switching off never steps), then the
    // programme passes untouched.
    measured_ = false;
    peakHold_ = 0;
    if (gainDB_ == 0.f && intentDB_ == 0.f && appliedLin_ == 1.f) return;
    const float step = float(kReleaseDBPerSec * double(n) / fs_);
    gainDB_ -= std::clamp(gainDB_, -step, step);
    intentDB_ -= std::clamp(intentDB_, -step, step);
    const float target = (gainDB_ == 0.f && intentDB_ == 0.f) ? 1.f
                                                              : std::pow(10.f, (gainDB_ + intentDB_) / 20.f);
    rampGainTo(b, target);
    return;
  }
  const double blockSec = double(n) / fs_;

  // K-weighted power of the counted channels, and the block's peak.
  double sumsq = 0;
  float peak = 0;
  // Coefficients, states and the sum in locals for the loop, so the state stores cannot
  // force them to be read again for every sample.
  auto measure = [&](const float* x, BiquadState* st) {
    const BiquadCoeffs shelf = shelf_, highPass = highPass_;
    BiquadState s0 = st[0], s1 = st[1];
    double sum = sumsq;
    for (int f = 0; f < n; ++f) {
      const float y = s1.process(highPass, s0.process(shelf, x[f]));
      sum += double(y) * double(y);
    }
    st[0] = s0;
    st[1] = s1;
    sumsq = sum;
  };
  if (n <= kPairFrames) {
    // Left and right filtered in one loop, so that the two recursions overlap; the sum still
    // takes every left sample, then every right one.
    const BiquadCoeffs shelf = shelf_, highPass = highPass_;
    BiquadState l0 = kState_[0][0], l1 = kState_[0][1], r0 = kState_[1][0], r1 = kState_[1][1];
    float* rightK = rightK_.data();
    double sum = sumsq;
    for (int f = 0; f < n; ++f) {
      const float y = l1.process(highPass, l0.process(shelf, b.left[f]));
      rightK[f] = r1.process(highPass, r0.process(shelf, b.right[f]));
      sum += double(y) * double(y);
    }
    for (int f = 0; f < n; ++f) sum += double(rightK[f]) * double(rightK[f]);
    kState_[0][0] = l0, kState_[0][1] = l1, kState_[1][0] = r0, kState_[1][1] = r1;
    sumsq = sum;
  } else {
    measure(b.left, kState_[0]);
    measure(b.right, kState_[1]);
  }
  for (int f = 0; f < n; ++f) peak = std::max(peak, std::max(std::fabs(b.left[f]), std::fabs(b.right[f])));
  const int extra = std::min(b.extraCount, 6);
  for (int c = 0; c < extra; ++c) {
    if (b.extra[c]) measure(b.extra[c], kState_[2 + c]);
  }
  if (!std::isfinite(sumsq)) {
    for (auto& pair : kState_) pair[0] = pair[1] = BiquadState{};
    sumsq = 0;
  }
  const double blockMS = sumsq / double(n);
  const double coef = 1.0 - std::exp(-blockSec / 1.0);
  meanSquare_ = measured_ ? meanSquare_ + (blockMS - meanSquare_) * coef : blockMS;
  measured_ = true;
  const float loudness = float(10.0 * std::log10(meanSquare_ + 1e-12));

  if (std::isfinite(b.bedRawPeak)) peak = std::max(peak, b.bedRawPeak);
  const float release = float(std::pow(10.0, -1.5 * blockSec / 20.0));
  peakHold_ = std::max(peak, peakHold_ * release);
  const float capDB = peakHold_ > 1e-9f ? 20.f * std::log10(kPeakCeiling / peakHold_) : 1e9f;

  // The leveler's target inside the correction window.
  float desired = gainDB_;
  if (loudness > -70.f) {
    if (loudness < kWindowLowDB) desired = std::min(kWindowLowDB - loudness, kMaxLiftDB);
    else if (loudness > kWindowHighDB) desired = std::max(kWindowHighDB - loudness, -kMaxCutDB);
    else desired = 0;
  }
  desired = std::min(desired, capDB);
  const float glide = float(kGlideDBPerSec * blockSec);
  if (desired < gainDB_) {
    const float fall = gainDB_ - desired;
    const float rate = fall > kFastFallThresholdDB ? float(kFastFallDBPerSec * blockSec) : glide;
    gainDB_ -= std::min(fall, rate);
  } else {
    gainDB_ += std::min(desired - gainDB_, glide);
  }

  // The intent ride above it.
  const float weight = std::clamp((masterIntent - kIntentFloor) / (1.f - kIntentFloor), 0.f, 1.f);
  float ceiling = discrete ? kDiscreteCeilingDB : kStereoCeilingDB;
  if (unlimited) ceiling = kUnlimitedCeilingDB;
  float intentTarget = ceiling * weight;
  intentTarget = std::max(0.f, std::min(intentTarget, capDB - gainDB_));
  const float intentStep = float(kIntentDBPerSec * blockSec);
  intentDB_ += std::clamp(intentTarget - intentDB_, -intentStep, intentStep);

  // Apply, ramping from the last block's gain to this one's.
  const float target = std::pow(10.f, (gainDB_ + intentDB_) / 20.f);
  rampGainTo(b, target);
}

void LoudnessLeveler::rampGainTo(const Block& b, float target) {
  const float step = (target - appliedLin_) / float(b.frames);
  float g = appliedLin_;
  for (int f = 0; f < b.frames; ++f) {
    g += step;
    b.left[f] *= g;
    b.right[f] *= g;
  }
  appliedLin_ = target;
}
