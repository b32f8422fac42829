#pragma once
// GraphCycleGap: the frames a graph's driver ran without one node. Between two of the node's
// cycles: each cycle sees the driver's running frame position; when it has moved on by more than
// the node's previous cycle lasted, the driver ran cycles the node was not part of (a starved
// machine, a node left out of a cycle it was late for). Within one cycle: a node the graph woke
// too late to finish before the driver's next cycle began ran, but the driver went on without
// what it made. Real-time: no allocation, no lock; kept by the one thread that runs the node's
// cycles.
#include <cstdint>

class GraphCycleGap {
 public:
  // The frames skipped before this cycle, given the driver's position at its start, the cycle's
  // length in frames and the driver's id. The first cycle, the first under another driver (whose
  // position counts from elsewhere) and a position that did not move on count nothing.
  uint64_t next(uint64_t position, uint32_t frames, uint32_t driver) {
    const uint64_t skipped = known_ && driver == driver_ && position > expected_ ? position - expected_ : 0;
    known_ = true;
    driver_ = driver;
    expected_ = position + frames;
    return skipped;
  }

  // The frames of a cycle the driver went on without because the graph woke the node too late:
  // the node finished (doneNs) after the driver's next cycle began (nextCycleNs) although its own
  // work, from its wake-up (wokeNs), took less than half the cycle. A cycle the node's own work
  // made late counts nothing: that loss is the node's. Times on one monotonic clock; a next cycle
  // not after the cycle's start (unknown) counts nothing.
  static uint64_t wokeTooLate(uint64_t cycleNs, uint64_t nextCycleNs, uint64_t wokeNs, uint64_t doneNs,
                              uint32_t frames) {
    if (nextCycleNs <= cycleNs || doneNs <= nextCycleNs || doneNs < wokeNs) return 0;
    return (doneNs - wokeNs) * 2 < nextCycleNs - cycleNs ? frames : 0;
  }

 private:
  bool known_ = false;
  uint32_t driver_ = 0;
  uint64_t expected_ = 0;
};
