#pragma once
// The diffuse-lane view of a plan: builds one plan for a device list the way the offline render
// driver does and lists, per output channel, how the plan builder designed its diffuse stage
// (the velvet-noise filter, the layout row's engaged sides and pair all-pass gain, and the
// diffuse floor the channel would receive). Nothing is rendered.
//
// Control thread; allocates. Stateless except for the decision memory passed in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/layout/LayoutTypes.hpp"
#include "render/LayoutDecision.hpp"

namespace HarnessSelfTest {

struct LayoutDiffuseLane {
  std::string key;  // uid + "#" + the channel plan's index
  std::string uid;
  int index = 0;
  uint64_t seed = 0;
  int length = 0;
  int split = 0;
  float lpA = 0;
  std::vector<int> delays;
  std::vector<float> gainsFull;
  std::vector<float> gainsBand;
  float pureSideW = 0;
  float pureSideWR = 0;
  bool row = false;  // the channel has a layout row
  bool engL = false;
  bool engR = false;
  float pairG = 0;
  bool leftFam = false;   // plays L, RL or TL
  bool rightFam = false;  // plays R, RR or TR
  bool floorLane = false;  // in a family, no row, and the plan is layout-engaged
  float floorGL = 0;
  float floorGR = 0;
};

struct LayoutDiffuseLanes {
  bool engaged = false;
  std::vector<LayoutDiffuseLane> lanes;
};

// floorDB: the floor level in dB (none: the production rear floor).
LayoutDiffuseLanes layoutDiffuseLanes(const std::vector<LayoutDev>& devs, double separation, bool force,
                                      std::optional<double> floorDB, LayoutMemory* memory);

}  // namespace HarnessSelfTest
