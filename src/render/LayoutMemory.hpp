#pragma once
// What the sector layout renderer remembers from one plan build to the next: the engage
// decision (LayoutMemory), the per-channel rows it ramps from (LayoutRampMemory), and what the
// render kernel last reported of its layout glide (LayoutKernelReport). The plan builder reads
// and updates them; the engine owns them and resets them when the layout renderer restarts.
//
// Threads: the control thread that builds plans.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "render/RenderPlan.hpp"

struct LayoutMemory {
  bool fresh = true;
  bool gateOpen = false;
  bool canonical = false;
  std::set<std::string> centre;

  void reset() { *this = LayoutMemory{}; }
};

struct LayoutRampMemory {
  std::map<std::string, std::map<int, LayoutChannel>> rows;
  bool carried = false;
  uint64_t gen = 0;
  uint64_t lastEngagedGen = 0;

  void reset() { *this = LayoutRampMemory{}; }
};

// The layout generation and engage weight the render kernel last reported (offline: 0, 0).
struct LayoutKernelReport {
  uint64_t gen = 0;
  float e = 0;
};
