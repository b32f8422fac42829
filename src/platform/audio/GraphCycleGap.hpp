#pragma once
// GraphCycleGap: the frames a graph's driver ran without one node between two of that node's
// cycles. Each cycle of the node sees the driver's running frame position; when it has moved on
// by more than the node's previous cycle lasted, the driver ran cycles the node was not part of
// (a starved machine, a node left out of a cycle it was late for). Real-time: no allocation, no
// lock; kept by the one thread that runs the node's cycles.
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

 private:
  bool known_ = false;
  uint32_t driver_ = 0;
  uint64_t expected_ = 0;
};
