#pragma once
// How far behind its packet a wide stream's healing copy goes out, for the jitter margin in
// force. A packet leaves about the margin ahead of the time it must be at the node, so its copy
// may follow it by half the margin and still have the other half to cross the link in time. A
// margin grown for a link that stalls and loses in long bursts thus spreads the copies further
// back, and a burst shorter than the distance takes at most one of a packet's two sends. Never
// below the ring's 24 packets (30 ms), never beyond its kMaxReach. Pure and allocation-free: the
// real-time pass runs it.
#include "nodes/trust/Wire.hpp"

namespace NetNode {

constexpr double kPacketUs = 1e6 * NodeWire::kFramesPerPacket / NodeWire::kSampleRate;

// The copies' distance in packets for a margin of marginUs.
constexpr int healingReachPackets(double marginUs) {
  const double packets = marginUs / 2 / kPacketUs;
  if (!(packets > NodeWire::HealingRing::kPackets)) return NodeWire::HealingRing::kPackets;
  if (packets >= NodeWire::HealingRing::kMaxReach) return NodeWire::HealingRing::kMaxReach;
  return int(packets);
}

}  // namespace NetNode
