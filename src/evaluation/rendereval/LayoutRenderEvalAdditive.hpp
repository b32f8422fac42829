#pragma once
// Section B of the layout-renderer evaluation: a device joining a room leaves the existing
// devices' layout rows alone on the live plan path. Per join the base plan and the joined plan
// are built with one decision memory (the joined build reads what the base build left, as the
// engine's next plan does), unforced; where both engage, every existing lane row is compared
// bit for bit, and the engaged flag may change only on the two joins declared to open the
// coverage gate. Built plans only, no audio.
//
// Pure functions; any control thread.
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"

namespace LayoutRenderEval {

struct AddRows {
  int lanes = 0;            // base-plan layout lanes over the joins whose plans both engage
  int identical = 0;        // lanes whose row and routing are bit-identical
  int retired = 0;          // lanes whose only change is their S0 share retiring
  int retiredPositive = 0;  // of those, the lanes whose base S0 entry was above 0
  std::vector<std::string> flips;  // "<id> no→yes", in join order
  std::vector<std::string> lines;

  // {"J2 no→yes", "J7 no→yes"}.
  static const std::set<std::string>& declaredFlips();
};

// One layout lane of a snapshot: the five weights (wM2, wM1, wZ, wP1, wP2) and seven flags
// (latR, engL, engR, addL, addR, ctr, cfS0).
struct LaneRow {
  std::array<float, 5> w{};
  std::array<bool, 7> f{};
};

// "uid#index" → row over the snapshot's present layout entries (a later key replaces).
std::map<std::string, LaneRow> laneRowTable(const LayoutPlanSnapshot& snapshot);

// Adds one join's comparison of its base and joined snapshots: sums, flip and line.
void addJoin(AddRows& into, const std::string& id, const std::string& name, const LayoutPlanSnapshot& base,
             const LayoutPlanSnapshot& joined);

// The closing line from the flips gathered so far.
std::string closingLine(const AddRows& rows);

// The section over J1 … J7: seven join lines, then the closing line.
AddRows additiveRows();

}  // namespace LayoutRenderEval
