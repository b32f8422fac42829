#pragma once
// How a stream's jitter margin moves while it plays. A larger margin is taken at once, at the
// next packet boundary: the node's deadlines step later by the difference; its output never
// plays audio twice, so it glides a small step (playing slower for some seconds) and holds still
// for a larger one (a silence of the step's length, beginning at the packet that took it), and
// its buffer grows by the step with nothing missing (a stall may be on its way, and the node is
// then in time with the rest of the array, whose delays move at once too). A smaller margin glides down at kMarginGlide of the stream's time
// (1 ms a second): the node's deadlines come that much sooner per frame, which its playout
// timeline follows as a rate well inside what it steers (2000 ppm), so nothing is skipped.
// Pure and allocation-free: the real-time pass runs it.
#include <algorithm>

namespace NetNode {

constexpr double kMarginGlide = 0.001;

// The margin in force (µs) after elapsedUs more of the stream, moving from inForceUs to targetUs.
constexpr double nextMarginUs(double inForceUs, double targetUs, double elapsedUs) {
  if (targetUs >= inForceUs) return targetUs;
  return std::max(targetUs, inForceUs - kMarginGlide * std::max(elapsedUs, 0.0));
}

}  // namespace NetNode
