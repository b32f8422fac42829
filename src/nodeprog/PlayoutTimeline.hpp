#pragma once
// PlayoutTimeline: the node's running estimate of when each frame of the stream is due, on the
// node clock, made from the playout times of timed packets. Each timed packet says when its
// first frame is to be heard; the timeline follows those deadlines with an alpha-beta tracker
// (a smoothed anchor and a smoothed rate in µs per frame), so the jitter of single deadlines
// does not reach the output's pitch while a steady drift of the sender's clock against the
// node's is followed without a lasting error. A deadline more than kJumpUs away from the
// prediction (the sender re-timed its stream) re-anchors the timeline on that packet.
// A plain value owned by the receive thread; allocation-free.
#include <cstdint>

class PlayoutTimeline {
 public:
  static constexpr double kNominalUsPerFrame = 1e6 / 48000.0;
  static constexpr double kJumpUs = 5000;
  static constexpr double kAlpha = 0.05;
  // Critically damped pairing for the rate (beta = alpha² / (2 − alpha)).
  static constexpr double kBeta = kAlpha * kAlpha / (2 - kAlpha);
  // The rate never leaves nominal by more than this (2000 ppm): a steered output would sound
  // wrong beyond it, and no real clock pair is that far apart.
  static constexpr double kMaxRateDeviation = 0.002;

  // Takes the deadline of the packet whose first frame is stream frame `frame`. Frames must
  // rise from call to call (older packets are ignored: false). True when taken; jumped() tells
  // whether it re-anchored.
  bool update(int64_t frame, double playoutUs);
  void reset();

  bool valid() const { return valid_; }
  bool jumped() const { return jumped_; }
  // The frame the latest re-anchoring (after the first) began at: where the sender re-timed its
  // stream, so the frames before it keep the deadlines they had; −1 before any.
  int64_t jumpFrame() const { return jumpFrame_; }
  int64_t anchorFrame() const { return anchorFrame_; }
  double anchorUs() const { return anchorUs_; }
  double usPerFrame() const { return usPerFrame_; }
  // The (fractional) stream frame due at node time t.
  double frameAt(double nodeUs) const { return double(anchorFrame_) + (nodeUs - anchorUs_) / usPerFrame_; }
  // The node time at which a stream frame is due.
  double timeOf(double frame) const { return anchorUs_ + (frame - double(anchorFrame_)) * usPerFrame_; }

 private:
  bool valid_ = false;
  bool jumped_ = false;
  int64_t jumpFrame_ = -1;
  int64_t anchorFrame_ = 0;
  double anchorUs_ = 0;
  double usPerFrame_ = kNominalUsPerFrame;
};
