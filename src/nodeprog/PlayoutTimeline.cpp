/*
 * Predicts each deadline from the last anchor and rate, then corrects both by a fraction of the
 * error; the first deadline or a large miss sets the anchor outright.
 */
#include "nodeprog/PlayoutTimeline.hpp"

#include <algorithm>
#include <cmath>

bool PlayoutTimeline::update(int64_t frame, double playoutUs) {
  jumped_ = false;
  if (!valid_) {
    valid_ = true;
    jumped_ = true;
    anchorFrame_ = frame;
    anchorUs_ = playoutUs;
    usPerFrame_ = kNominalUsPerFrame;
    return true;
  }
  if (frame <= anchorFrame_) return false;
  const double span = double(frame - anchorFrame_);
  const double predicted = anchorUs_ + span * usPerFrame_;
  const double error = playoutUs - predicted;
  if (std::fabs(error) > kJumpUs) {
    jumped_ = true;
    jumpFrame_ = frame;
    // Only the anchor moves here: the learnt rate outlives a jump.
    anchorFrame_ = frame;
    anchorUs_ = playoutUs;
    return true;
  }
  anchorFrame_ = frame;
  // A 200 µs error moves the anchor 10 µs off the prediction. The rate's share is divided by span,
  // which the check above keeps positive.
  anchorUs_ = predicted + kAlpha * error;
  usPerFrame_ += kBeta * error / span;
  usPerFrame_ = std::clamp(usPerFrame_, kNominalUsPerFrame * (1 - kMaxRateDeviation),
                           kNominalUsPerFrame * (1 + kMaxRateDeviation));
  return true;
}

void PlayoutTimeline::reset() { *this = PlayoutTimeline(); }
