#pragma once
// NodeClock: the node's own clock, in µs. On a real node it is the host's monotonic clock; for
// tests it can be shifted by a fixed offset and made to run fast or slow by a number of parts
// per million, so that a node on the same machine as its sender behaves like one whose crystal
// differs: node µs = host µs × (1 + ppm / 10^6) + offset µs. Everything the node says about
// time (time-sync replies, playout deadlines, output times) is on this clock.
// An immutable value: any thread, real-time safe.
#include <cstdint>

class NodeClock {
 public:
  NodeClock() = default;
  NodeClock(double offsetUs, double driftPpm) : offsetUs_(offsetUs), scale_(1.0 + driftPpm * 1e-6) {}

  // The node time of a host time (host nanoseconds, HostClock).
  double fromHostNs(uint64_t hostNs) const { return double(hostNs) * 1e-3 * scale_ + offsetUs_; }
  // The host time (ns) of a node time.
  double toHostNs(double nodeUs) const { return (nodeUs - offsetUs_) / scale_ * 1e3; }
  // Node time now.
  double nowUs() const;
  // Node µs per host µs.
  double scale() const { return scale_; }
  double offsetUs() const { return offsetUs_; }

 private:
  double offsetUs_ = 0;
  double scale_ = 1.0;
};
