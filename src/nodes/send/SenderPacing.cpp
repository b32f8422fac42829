/*
 * Stateless integer arithmetic on frame counts; passBudget takes its floor from steadyPackets and
 * never exceeds due or the ring's whole packets.
 */
#include "nodes/send/SenderPacing.hpp"

#include <algorithm>
#include <cmath>

namespace NetNodeSenderPacing {

int64_t duePackets(int64_t avail, int packetFrames, int ringFrames) {
  if (packetFrames <= 0 || avail <= 0) return 0;
  return std::min<int64_t>(avail / packetFrames, ringFrames / packetFrames);
}

int64_t steadyPackets(int blockFrames, int packetFrames) {
  if (packetFrames <= 0) return 0;
  const int64_t keep = int64_t(std::max(blockFrames, packetFrames)) + packetFrames;
  // Rounds up: 512-frame blocks and 60-frame packets keep 572 frames, and 631 / 60 gives 10.
  return (keep + packetFrames - 1) / packetFrames;
}

int64_t passBudget(int64_t due, double elapsedUs, int blockFrames, int packetFrames, int ringFrames) {
  if (packetFrames <= 0 || due <= 0) return 0;
  const int64_t steady = steadyPackets(blockFrames, packetFrames);
  const double ms = std::ceil(std::max(elapsedUs, 0.0) / 1000.0);
  // Clamped before the cast, so a huge gap cannot overflow; 2.3 ms counts as 3, giving 48.
  const int64_t burst = 16 * int64_t(std::min(std::max(ms, 1.0), 4.0));
  return std::min({due, int64_t(ringFrames / packetFrames), std::max(steady, burst)});
}

}  // namespace NetNodeSenderPacing
