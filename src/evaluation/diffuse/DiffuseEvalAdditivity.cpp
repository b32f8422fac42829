// DiffuseEval section G: the diffuse stage is additive over joins. In the plan, every existing
// lane keeps its decorrelator, its pure-leg D weights and its floor gains bit for bit when
// devices join (pair coefficient changes are listed, not failed); live, with every step-5 bit on,
// every existing device plays the same samples with or without the join arriving mid-programme,
// apart from the devices declared to change.
#include <algorithm>
#include <cmath>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/diffuse/DiffuseEvalDetail.hpp"
#include "evaluation/rendereval/LayoutRenderEvalHAdd.hpp"
#include "evaluation/rendereval/LayoutRenderEvalJoinLive.hpp"
#include "platform/ReportText.hpp"

namespace DiffuseEval {

namespace {

using detail::join;
using detail::joined;
using detail::sameBits;
using HarnessSelfTest::LayoutDiffuseLane;
using HarnessSelfTest::LayoutDiffuseLanes;
using ReportText::format;

// +3.01 dB: the floor forced to ρ = 2.
constexpr double kForcedFloorDB = 3.010299956639812;

// Overloads the imported float comparison, which the lambda calls for each pair. The size test
// comes first because std::equal is given no end for b and would run past a shorter vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
           return sameBits(x, y);
         });
}

// Returns a pointer into view.lanes, so the view must outlive the result and stay unmodified;
// calling it on a temporary would leave the pointer dangling. Null means that the plan has no lane
// under that key.
const LayoutDiffuseLane* find(const LayoutDiffuseLanes& view, const std::string& key) {
  const auto it = std::find_if(view.lanes.begin(), view.lanes.end(),
                               [&](const LayoutDiffuseLane& l) { return l.key == key; });
  return it == view.lanes.end() ? nullptr : &*it;
}

bool sameDecorrelator(const LayoutDiffuseLane& a, const LayoutDiffuseLane& b) {
  return a.seed == b.seed && a.length == b.length && a.split == b.split && sameBits(a.lpA, b.lpA) &&
         a.delays == b.delays && sameBits(a.gainsFull, b.gainsFull) && sameBits(a.gainsBand, b.gainsBand);
}

// The weights must match in any case. The engL / engR flags are compared only when both lanes have
// a row; if either has none, the weights alone decide.
bool sameWeights(const LayoutDiffuseLane& a, const LayoutDiffuseLane& b) {
  if (!sameBits(a.pureSideW, b.pureSideW) || !sameBits(a.pureSideWR, b.pureSideWR)) return false;
  return !(a.row && b.row) || (a.engL == b.engL && a.engR == b.engR);
}

// Null on either side counts as a difference, so planPart can pass find() results straight in, and
// a lane missing from a forced-floor plan is reported as a floor change.
bool sameFloor(const LayoutDiffuseLane* a, const LayoutDiffuseLane* b) {
  return a && b && sameBits(a->floorGL, b->floorGL) && sameBits(a->floorGR, b->floorGR);
}

// Holds the separation at 1.0 and the last argument at null, so two plans from here can differ
// only through the devices, the force flag and the floor.
LayoutDiffuseLanes view(const std::vector<LayoutDev>& devs, bool force, std::optional<double> floorDB) {
  return HarnessSelfTest::layoutDiffuseLanes(devs, 1.0, force, floorDB, nullptr);
}

// A missing lane reads as 0, the value pairKind treats as off, so a lane that disappears is
// described as a pair turned off.
float pairGOf(const LayoutDiffuseLanes& view, const std::string& key) {
  const LayoutDiffuseLane* l = find(view, key);
  return l ? l->pairG : 0.0f;
}

// Builds four plans, base and joined, each with the planned floor and with the floor forced, then
// looks up every base lane by key in the joined ones. Lanes that exist only after the join are not
// examined.
void planPart(const LayoutRenderEval::Join& j, Add& add) {
  const std::vector<LayoutDev> all = joined(j);
  const LayoutDiffuseLanes b = view(j.base, j.force, std::nullopt);
  const LayoutDiffuseLanes jv = view(all, j.force, std::nullopt);
  const LayoutDiffuseLanes bf = view(j.base, j.force, kForcedFloorDB);
  const LayoutDiffuseLanes jf = view(all, j.force, kForcedFloorDB);
  const bool toggled = b.engaged != jv.engaged;

  int identical = 0;
  std::vector<std::string> bad, pairs;
  for (const LayoutDiffuseLane& lane : b.lanes) {
    const LayoutDiffuseLane* after = find(jv, lane.key);
    if (!after) {
      // A lost lane goes into bad and is skipped before planLanes is raised, so planLanes counts
      // the lanes present both before and after the join.
      bad.push_back(lane.key + " lost");
      continue;
    }
    ++add.planLanes;
    const bool decorrelator = sameDecorrelator(lane, *after);
    const bool weights = sameWeights(lane, *after);
    // A join that toggles the engaged flag excuses only the forced-floor comparison.
    const bool floorOK =
        sameFloor(&lane, after) && (toggled || sameFloor(find(bf, lane.key), find(jf, lane.key)));
    if (decorrelator && weights && floorOK) {
      ++identical;
    } else {
      bad.push_back(lane.key + (decorrelator ? "" : " filter") + (weights ? "" : " D weight") +
                    (floorOK ? "" : " floor"));
    }
    // Kept apart from bad, so a changed coefficient is listed without spoiling the identical
    // count. The plain comparison treats 0 and −0 as equal.
    if (lane.pairG != after->pairG) {
      pairs.push_back(format("%@ %+.1f → %+.1f (%@)", lane.key, double(lane.pairG), double(after->pairG),
                             pairKind(lane.pairG, after->pairG)));
    }
  }

  add.planIdentical += identical;
  add.planPairToggles += int(pairs.size());
  // The totals add up over successive joins, so each entry carries the join's id, for example
  // "J1:L#0 floor".
  for (const std::string& e : bad) add.planBad.push_back(j.id + ":" + e);
  add.lines.push_back(format(
      "%@ %@%@: engaged %@ → %@; %d existing lanes: decorrelator (seed, taps, both gain variants, split, tail), "
      "pure-leg D weights%@ and floor gains bit-identical %d%@; pair coefficient changed on %@",
      j.id, j.name, j.force ? " (forced)" : "", b.engaged ? "yes" : "no", jv.engaged ? "yes" : "no",
      int(b.lanes.size()), b.engaged && jv.engaged ? ", engL / engR" : "", identical,
      bad.empty() ? "" : " — CHANGED: " + join(bad, ", "), pairs.empty() ? "none" : join(pairs, ", ")));
}

// Renders the base layout twice with the same options, the second time with the join as an event,
// and compares the two device by device. Both plans are also built, to find the devices whose pair
// coefficient the join changes.
void livePart(const LayoutRenderEval::Join& j, const LayoutInput& input, Add& add) {
  constexpr int joinAt = LayoutRenderEval::kJoinFrame - LayoutRenderEval::kSkip;  // delivered 25152
  const std::vector<LayoutDev> all = joined(j);
  LayoutRenderOpts opts;
  opts.on = true;
  opts.force = j.force;
  opts.step5 = 7;
  // This render has to come before the event is pushed, because the same opts object is reused for
  // the second one.
  const auto alone = LayoutRenderEval::render(j.base, input, 1, LayoutLeg::all, opts).lanes;
  LayoutEvent e;
  e.at = LayoutRenderEval::kJoinFrame;
  e.devs = all;
  opts.events.push_back(std::move(e));
  const auto withJoin = LayoutRenderEval::render(j.base, input, 1, LayoutLeg::all, opts).lanes;
  const LayoutDiffuseLanes p = view(j.base, j.force, std::nullopt);
  const LayoutDiffuseLanes q = view(all, j.force, std::nullopt);
  const std::map<std::string, std::vector<std::string>> repanned = LayoutRenderEval::repans(j.base, all, j.force);

  // Copies count lanes starting at first, stopping at the end of the list, so a render with fewer
  // lanes gives a shorter slice and no read out of range.
  const auto slice = [](const std::vector<std::vector<float>>& lanes, size_t first, size_t count) {
    std::vector<std::vector<float>> out;
    for (size_t i = first; i < first + count && i < lanes.size(); ++i) out.push_back(lanes[i]);
    return out;
  };

  std::vector<std::string> items;
  size_t offset = 0;
  for (const LayoutDev& d : j.base) {
    const size_t count = d.chans.size();
    const LayoutRenderEval::BitDiff diff =
        LayoutRenderEval::bitDiff(slice(alone, offset, count), slice(withJoin, offset, count));
    // Lanes are taken in the order of j.base, one per channel: a two-channel device followed by a
    // mono one reads lanes 0–1, then lane 2. The offset must advance before the continue below, or
    // later devices would be compared on the wrong lanes.
    offset += count;

    const bool retired = j.id == "J1" && (d.uid == "L2" || d.uid == "R2");
    std::vector<std::string> kinds;
    for (size_t k = 0; k < count; ++k) {
      const std::string key = d.uid + "#" + std::to_string(k);
      const float before = pairGOf(p, key), after = pairGOf(q, key);
      if (before != after) kinds.push_back(pairKind(before, after));
    }
    // A retired device gets the end iterator without a lookup, so retirement takes precedence and
    // no re-pan reason is added for it.
    const auto repan = retired ? repanned.end() : repanned.find(d.uid);
    // A declared device is reported with its measured difference but is neither checked nor
    // failed, and it may still turn out bit for bit.
    if (retired || !kinds.empty() || repan != repanned.end()) {
      std::vector<std::string> why;
      if (!kinds.empty()) why.push_back(join(kinds, ", "));
      if (repan != repanned.end()) why.push_back("re-pan");
      add.liveDeclared.push_back(j.id + ":" + d.uid + (retired ? " (retirement)" : " (" + join(why, "; ") + ")"));
      const std::string state =
          diff.first ? "differs from delivered " + std::to_string(*diff.first) : std::string("bit for bit");
      std::vector<std::string> reasons;
      if (!kinds.empty()) reasons.push_back("the pair trigger: " + join(kinds, ", "));
      if (repan != repanned.end()) reasons.push_back(LayoutRenderEval::repanReason(repan->second));
      const std::string reason = retired ? std::string("decision 1's phantom retirement")
                                         : join(reasons, "; ") + " — relational by design" +
                                               (kinds.empty() ? "" : " (Q12)");
      items.push_back(format("%@ %@ (%@; max |Δ| %.2e)", d.uid, state, reason, diff.max));
      continue;
    }
    // Counts undeclared devices only, while liveObserved below adds all base devices; the gap
    // between the two is the number of declared ones.
    ++add.liveChecked;
    if (!diff.first) {
      ++add.liveIdentical;
      items.push_back(d.uid + " bit for bit");
    } else {
      add.liveBad.push_back(j.id + ":" + d.uid);
      items.push_back(format("%@ DIFFERS from delivered %d (max |Δ| %.2e)", d.uid, *diff.first, diff.max));
    }
  }
  add.liveObserved += int(j.base.size());
  add.lines.push_back(format("%@ live with step 5 (sep 1, dlg, the join at delivered %d): ", j.id, joinAt) +
                      join(items, "; "));
}

}  // namespace

const std::vector<std::string>& liveSet() {
  static const std::vector<std::string> set = {"J1", "J3", "J4", "J5", "JP", "JF", "HA1", "HA-L\u221210"};
  return set;
}

// Meant for values that differ, which both callers test first. 0 → 0.5 is "turned on", 0.5 → 0
// "turned off", 0.5 → −0.5 "sign flipped" and 0.5 → 0.7 "changed". The zero tests come first
// because the sign of a zero says nothing here.
std::string pairKind(float before, float after) {
  if (before == 0) return "turned on";
  if (after == 0) return "turned off";
  return std::signbit(before) == std::signbit(after) ? "changed" : "sign flipped";
}

// Runs the plan comparison on every join, but the costlier live one on a subset: the join must be
// forced or engaged both before and after, and without full it must also be in liveSet().
Add additivity(bool full) {
  Add add;
  const std::vector<LayoutRenderEval::Join> list = joins();
  for (const LayoutRenderEval::Join& j : list) planPart(j, add);

  const LayoutInput input = LayoutRenderEval::withLead(prog("dlg").input);
  for (const LayoutRenderEval::Join& j : list) {
    const bool qualifies = j.force || (detail::decide(j.base, j.force).status.engaged &&
                                       detail::decide(joined(j), j.force).status.engaged);
    if (!qualifies) continue;
    if (!full && std::find(liveSet().begin(), liveSet().end(), j.id) == liveSet().end()) continue;
    livePart(j, input, add);
  }
  return add;
}

}  // namespace DiffuseEval
