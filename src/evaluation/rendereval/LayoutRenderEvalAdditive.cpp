/*
 * Builds a room's plan before and after each join and reports whether the existing lanes kept
 * their weights and routing. additiveRows takes two snapshots per join, base first, and hands them
 * to addJoin, which matches lanes by key and adds sums, flips and a text line to one growing
 * AddRows. closingLine judges the flips gathered there, so it has to run after the last join.
 */
#include "evaluation/rendereval/LayoutRenderEvalAdditive.hpp"

#include <algorithm>
#include <bit>

#include "evaluation/layout/LayoutPlanSnapshot.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "platform/ReportText.hpp"
#include "render/LayoutMemory.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace LayoutRenderEval {

namespace {


// Tells 0.0 from -0.0, which == would not, and accepts two NaNs with the same bits.
bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// The snapshot of the plan the engine would build for devs with this decision memory.
LayoutPlanSnapshot livePlan(const std::vector<LayoutDev>& devs, LayoutMemory& memory) {
  RenderPlanArgs a = HarnessSelfTest::layoutPlanArgs(HarnessSelfTest::layoutState(devs, 1.0, false, false),
                                                     HarnessSelfTest::layoutOffsets(devs), 2, true, 0);
  a.layoutRender = true;
  a.layoutForce = false;
  a.layoutRampKernel = LayoutKernelReport{0, 0};
  // Starts fresh on each call, so the decision memory is the only state the caller hands from the
  // base build to the joined one.
  CarriedStates carried;
  return layoutSnapshot(*buildRenderPlan(a, carried, &memory, nullptr), false);
}

}  // namespace

// Compared as whole strings with what addJoin pushes, so the arrow and the yes/no wording must
// stay the same in both places.
const std::set<std::string>& AddRows::declaredFlips() {
  static const std::set<std::string> flips = {"J2 no→yes", "J7 no→yes"};
  return flips;
}

std::map<std::string, LaneRow> laneRowTable(const LayoutPlanSnapshot& snapshot) {
  std::map<std::string, LaneRow> table;
  for (const auto& e : snapshot.lf) {
    if (e) table[e->uid + "#" + std::to_string(e->index)] = LaneRow{e->w, e->flags};
  }
  return table;
}

void addJoin(AddRows& into, const std::string& id, const std::string& name, const LayoutPlanSnapshot& base,
             const LayoutPlanSnapshot& joined) {
  const bool b = base.layoutEngaged, j = joined.layoutEngaged;
  if (b != j) into.flips.push_back(id + " " + yesNo(b) + "→" + yesNo(j));
  if (!(b && j)) {
    into.lines.push_back(ReportText::format(
        "%@ %@: engaged (live plan path, unforced) %@ → %@ — the existing devices %@; rows not comparable (B2 "
        "prints this join's level change on the live render)",
        id, name, yesNo(b), yesNo(j),
        !b && j ? "switch from the role map to the engaged path at the hand-off" : "change path"));
    return;
  }
  const std::map<std::string, LaneRow> before = laneRowTable(base), after = laneRowTable(joined);
  int identical = 0, retired = 0, positive = 0;
  std::vector<std::string> changed;
  // Walks the base lanes only, so lanes that the joiners bring are not counted. Keys sort as text:
  // a#10 comes before a#2.
  for (const auto& [key, x] : before) {  // ascending key order
    const auto it = after.find(key);
    if (it == after.end()) {
      changed.push_back(key + " lost");
      continue;
    }
    const LaneRow& y = it->second;
    bool sameButS0 = true;
    // Index 2, the S0 weight, is left out here and flag 6 below, because a retiring lane may
    // change both.
    for (int k : {0, 1, 3, 4}) sameButS0 = sameButS0 && sameBits(x.w[size_t(k)], y.w[size_t(k)]);
    for (size_t k = 0; k < 6; ++k) sameButS0 = sameButS0 && x.f[k] == y.f[k];
    if (sameButS0 && sameBits(x.w[2], y.w[2]) && x.f[6] == y.f[6]) {
      ++identical;
    } else if (sameButS0 && x.f[6] && !y.f[6] && y.w[2] == 0.0f) {
      // With flag 6 set and S0 at 0.3 in the base, then clear and 0 once joined, a lane counts
      // here and in positive; a base S0 of 0 or below counts here only.
      ++retired;
      if (x.w[2] > 0) ++positive;
    } else {
      changed.push_back(key);
    }
  }
  const int lanes = int(before.size());
  into.lanes += lanes;
  into.identical += identical;
  into.retired += retired;
  into.retiredPositive += positive;
  std::string suffix;
  for (size_t i = 0; i < changed.size(); ++i) suffix += (i ? "," : " — CHANGED: ") + changed[i];
  into.lines.push_back(ReportText::format(
      "%@ %@: engaged (live plan path, unforced) yes → yes; %d existing front lanes, W rows and routing "
      "bit-identical %d, decision 1's phantom retirement %d (the lane's S0 share leaves the phantom block; its "
      "entry was > 0 on %d)%@",
      id, name, lanes, identical, retired, positive, suffix));
}

std::string closingLine(const AddRows& rows) {
  std::string list;
  for (size_t i = 0; i < rows.flips.size(); ++i) list += (i ? ", " : "") + rows.flips[i];
  // The set drops order and repeats, and the equality is exact, so a declared flip that did not
  // happen gives NO just as an extra one does.
  const std::set<std::string> set(rows.flips.begin(), rows.flips.end());
  return "engaged-flag identity: flips on " + (list.empty() ? std::string("none") : list) +
         "; the declared set is J2 and J7, false → true only: " + (set == AddRows::declaredFlips() ? "yes" : "NO");
}

AddRows additiveRows() {
  AddRows rows;
  for (const Join& j : joins()) {
    // Scoped to one join, so its decisions do not reach the next.
    LayoutMemory memory;
    const LayoutPlanSnapshot base = livePlan(j.base, memory);
    std::vector<LayoutDev> all = j.base;
    all.insert(all.end(), j.join.begin(), j.join.end());
    const LayoutPlanSnapshot joined = livePlan(all, memory);
    addJoin(rows, j.id, j.name, base, joined);
  }
  rows.lines.push_back(closingLine(rows));
  return rows;
}

}  // namespace LayoutRenderEval
