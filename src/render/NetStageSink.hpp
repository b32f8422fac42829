#pragma once
// Where the render kernel hands a node's rendered lanes: the node sender implements this (the
// node layer sits above the render core, so the core knows it only through this interface).
//
// Threads: stage() and asleep() are called on the IO thread and must not allocate, block or
// log; the sender copies the frames into its own ring.
#include <cstdint>

class NetStageSink {
 public:
  virtual ~NetStageSink() = default;
  // True while the node is asleep: nothing is staged into it then.
  virtual bool asleep() const = 0;
  // Takes frames of interleaved lanes (the block's lane count per frame) rendered for hostTime.
  virtual void stage(const float* interleaved, int frames, uint64_t hostTime) = 0;
};
