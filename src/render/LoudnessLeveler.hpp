#pragma once
// LoudnessLeveler: the front end's slow loudness leveler and the listener's intent ride.
//
// The leveler measures the programme's loudness through a K-weighting (the powers of left,
// right and, for a discrete bed, the centre, surround and top channels; never the LFE), and
// moves its gain toward a correction window: programme inside the window is left alone,
// quieter programme is lifted by at most kMaxLiftDB, louder programme is cut by at most
// kMaxCutDB. The gain glides (kGlideDBPerSec; a fall of more than kFastFallThresholdDB
// glides at kFastFallDBPerSec) and is capped so that the held true peak never exceeds
// kPeakCeiling. On top of it the intent ride lifts the programme as the master intent goes
// from kIntentFloor to 1: up to 4 dB for stereo, 8 dB for a discrete bed, and up to what the
// peak ceiling allows when the intent is unlimited. The ride is gainDB() + intentDB().
//
// Threads: the render thread (process); constructed off it. No allocation.
#include <array>

#include "platform/dsp/Biquad.hpp"

class LoudnessLeveler {
 public:
  static constexpr float kWindowLowDB = -20;   // programme below this is lifted
  static constexpr float kWindowHighDB = -12;  // programme above this is cut
  static constexpr float kMaxLiftDB = 6;
  static constexpr float kMaxCutDB = 12;
  static constexpr float kGlideDBPerSec = 2;
  static constexpr float kFastFallDBPerSec = 8;
  static constexpr float kFastFallThresholdDB = 8;
  static constexpr float kPeakCeiling = 0.7f;
  static constexpr float kIntentFloor = 0.7f;
  static constexpr float kStereoCeilingDB = 4;
  static constexpr float kDiscreteCeilingDB = 8;
  static constexpr float kUnlimitedCeilingDB = 12;
  static constexpr float kIntentDBPerSec = 6;
  static constexpr float kReleaseDBPerSec = 6;  // back to 0 dB once switched off

  explicit LoudnessLeveler(double sampleRate);

  // The inputs of one block: the stereo pair and, for a discrete bed, the other channels
  // counted in the loudness (null when absent), and the bed's raw peak (0 when none).
  struct Block {
    float* left;
    float* right;
    const float* extra[6];  // centre, surrounds, tops (never the LFE)
    int extraCount;
    float bedRawPeak;
    int frames;
  };

  // Measures the block, moves the gains and applies gain and intent to left and right.
  void process(const Block& block, bool enabled, float masterIntent, bool discrete,
               bool unlimited);

  float gainDB() const { return gainDB_; }
  float intentDB() const { return intentDB_; }
  // The linear gain applied at the end of the last block.
  float appliedGain() const { return appliedLin_; }

 private:
  // Scales both channels by a gain ramping linearly from the last block's to target over the
  // block, and keeps target for the next one.
  void rampGainTo(const Block& b, float target);

  double fs_;
  BiquadCoeffs shelf_, highPass_;
  BiquadState kState_[8][2]{};
  // The right channel's K-weighted samples of a block, filtered beside the left's and summed
  // after them (blocks up to this long; longer ones filter one channel after the other).
  static constexpr int kPairFrames = 4096;
  std::array<float, kPairFrames> rightK_{};
  double meanSquare_ = 0;
  bool measured_ = false;
  float msCoef_;
  float peakHold_ = 0;
  float peakRelease_;  // per-block factor
  float gainDB_ = 0;
  float intentDB_ = 0;
  float appliedLin_ = 1;
};
