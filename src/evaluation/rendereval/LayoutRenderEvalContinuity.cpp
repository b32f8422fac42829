/*
 * Renders the "dlg" programme through fixture rooms with the engaged path off and on, and measures
 * how far the lanes differ sample by sample. continuity() runs the whole section: its run closure
 * turns each render into an R, count folds the engaged renders it is given into the finite and
 * engagedAll flags, and the differences end up as worst-case figures or printed lines in one Cont.
 * A room's shipped render is its baseline, so both renders of a pair must share devices and
 * separation. The order of the blocks sets the order of the printed lines.
 */
#include "evaluation/rendereval/LayoutRenderEvalContinuity.hpp"
#include "evaluation/common/EvalRate.hpp"

#include <algorithm>
#include <cmath>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "platform/ReportText.hpp"

namespace LayoutRenderEval {

namespace {


LayoutRenderOpts shippedOpts() { return LayoutRenderOpts{}; }

// force is for rooms that would not engage by themselves, such as R5 with its centre dragged. A
// ceiling of 0 leaves the engaged path nothing to steer; 1 leaves it free.
LayoutRenderOpts engagedOpts(bool force, float ceiling) {
  LayoutRenderOpts o;
  o.on = true;
  o.force = force;
  o.ceiling = ceiling;
  return o;
}

// "L -60.00 → -59.00 LUFS, …" in lane-name order.
std::string perLane(const std::vector<LayoutDev>& devs, const R& shipped, const R& engaged) {
  const std::vector<std::string> names = LayoutGolden::laneNames(devs);
  std::string out;
  // Names and lanes are matched by index, so the loop stops at the shortest of the three lists
  // instead of reading past a render that has fewer lanes.
  for (size_t i = 0; i < names.size() && i < shipped.lanes.size() && i < engaged.lanes.size(); ++i) {
    // Every lane is measured alone as a one-channel programme, so the figures are loudness per
    // lane and do not add up to that of the room.
    const double a = Harness::integratedLUFS({shipped.lanes[i]}, std::nullopt, kRate);
    const double b = Harness::integratedLUFS({engaged.lanes[i]}, std::nullopt, kRate);
    out += (out.empty() ? "" : ", ") + ReportText::format("%@ %.2f → %.2f LUFS", names[i], a, b);
  }
  return out;
}

// The list is taken by value, so a fixture's own devices stay unchanged when a room is extended.
std::vector<LayoutDev> with(std::vector<LayoutDev> devs, const LayoutDev& d) {
  devs.push_back(d);
  return devs;
}

}  // namespace

// Aggregate initialisation: the order here must follow the field order of R. The vectors are moved
// out, so the caller's result must not be read for its lanes afterwards.
R keep(HarnessSelfTest::LayoutRenderResult&& r) {
  return R{std::move(r.lanes), r.lfFrom,   r.limiterMin,          std::move(r.kernelNs),
           r.lfBlock,          std::move(r.blocks), std::move(r.laneKeys), std::move(r.dirtyAt)};
}

double legResidual(const R& engaged, const R& shipped, const R& phantom, const std::vector<size_t>& lanes) {
  double m = 0;
  for (size_t i : lanes) {
    // An index missing from one of the three renders is skipped, so an empty or unmatched list
    // yields 0.
    if (i >= engaged.lanes.size() || i >= shipped.lanes.size() || i >= phantom.lanes.size()) continue;
    const auto &e = engaged.lanes[i], &s = shipped.lanes[i], &p = phantom.lanes[i];
    const size_t n = std::min({e.size(), s.size(), p.size()});
    for (size_t j = 0; j < n; ++j) {
      // The subtraction runs in 32-bit floats and is widened afterwards. With e = 0.25, s = 0.75
      // and p = 0.5 the residual is 0: the engaged lane is the shipped one without its phantom
      // part.
      const double d = double(std::fabs(e[j] - (s[j] - p[j])));
      if (d > m) m = d;
    }
  }
  return m;
}

Cont continuity() {
  Cont c;
  const LayoutInput input = programme("dlg");
  auto run = [&](const std::vector<LayoutDev>& devs, double sep, const LayoutRenderOpts& o,
                 LayoutLeg leg = LayoutLeg::all) { return keep(render(devs, input, sep, leg, o)); };
  // A counted engaged render feeds finite and engagedAll.
  auto count = [&](const R& r) {
    c.finite = c.finite && allFinite(r.lanes);
    // An absent lfFrom means the render did not reach the layout path. A value of 0 passes and 1
    // already fails, and one failure sticks for the rest of the section.
    c.engagedAll = c.engagedAll && r.lfFrom && *r.lfFrom < 1;
  };
  const Fix r5 = five(), r4 = four(), t3 = three();

  // 1. Asserted at ceiling 0: rooms whose centre share sits on a centre device at 0°.
  for (const auto& [fix, force] : {std::pair{t3, true}, std::pair{r5, false}}) {
    for (double sep : {1.0, 0.5}) {
      const R shipped = run(fix.devs, sep, shippedOpts());
      const R engaged = run(fix.devs, sep, engagedOpts(force, 0));
      count(engaged);
      const double d = maxAbsDiff(engaged.lanes, shipped.lanes);
      c.c0Worst = std::max(c.c0Worst, d);
      c.lines.push_back(ReportText::format(
          "c = 0 (ceiling 0) %@ sep %.1f (a C device at 0°: asserted): max |engaged − shipped| %.2e over every lane "
          "and sample (engaged from delivered sample %@)",
          fix.id, sep, d, engaged.lfFrom ? std::to_string(*engaged.lfFrom) : std::string("never")));
      // One case is enough to show that the zero differences above do not come from an inert path:
      // with the ceiling free the engaged render should differ from the shipped one. The second,
      // identical render is there for the bit-for-bit repeat check.
      if (fix.id == "R5" && sep == 1.0) {
        const R a = run(fix.devs, 1, engagedOpts(false, 1));
        const R b = run(fix.devs, 1, engagedOpts(false, 1));
        count(a);
        count(b);
        c.differsAtC1 = maxAbsDiff(a.lanes, shipped.lanes);
        c.deterministic = sameLaneHashes(a.lanes, b.lanes);
      }
    }
  }

  // 2. Separation 0, the ceiling free.
  for (const auto& [fix, force] : {std::pair{r5, false}, std::pair{r4, false}, std::pair{t3, true}}) {
    const R shipped = run(fix.devs, 0, shippedOpts());
    // The ceiling is 1 here, so agreement has to come from the separation alone. That is why R4
    // can join this group although its ceiling-0 difference is just printed.
    const R engaged = run(fix.devs, 0, engagedOpts(force, 1));
    count(engaged);
    const double d = maxAbsDiff(engaged.lanes, shipped.lanes);
    c.sep0Worst = std::max(c.sep0Worst, d);
    c.lines.push_back(ReportText::format("separation 0 %@: max |engaged − shipped| %.2e", fix.id, d));
  }

  // 3. R4 at ceiling 0 (printed).
  const R shipped4 = run(r4.devs, 1, shippedOpts());
  const R engaged4 = run(r4.devs, 1, engagedOpts(false, 0));
  // The difference of this render is not asserted, yet the render still counts towards finite and
  // engagedAll.
  count(engaged4);
  c.fourC0 = maxAbsDiff(engaged4.lanes, shipped4.lanes);
  c.lines.push_back(ReportText::format(
                        "c = 0 R4 (no C) sep 1 — OPEN owner question (no-C rooms): max |engaged − shipped| %.2e; the "
                        "phantom block's input is W[ch,0]·S0, so the outer pair (W[ch,0] = 0) stops carrying the "
                        "phantom and the inner pair (W = 1 = its base) carries it as today; per lane, shipped → "
                        "engaged: ",
                        c.fourC0) +
                    perLane(r4.devs, shipped4, engaged4));

  // 4. Leg isolation over R4's outer pair.
  const R phantom4 = run(r4.devs, 1, shippedOpts(), LayoutLeg::phantom);
  // The outer pair is found by name, so the check does not depend on where the lanes stand in the
  // room.
  std::vector<size_t> outer;
  const std::vector<std::string> names = LayoutGolden::laneNames(r4.devs);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "L" || names[i] == "R") outer.push_back(i);
  }
  // Subtracting a leg presumes that the legs add linearly. A limiter that acts would break that,
  // so both limiter minima are printed beside the residual.
  c.lines.push_back(ReportText::format(
      "  the outer pair, engaged at c = 0 against the shipped render minus its own phantom leg (leg isolation): max "
      "residual %.2e (limiter min %.6f shipped, %.6f engaged)",
      legResidual(engaged4, shipped4, phantom4, outer), double(shipped4.limiterMin), double(engaged4.limiterMin)));

  // 5. Printed rooms.
  std::vector<LayoutDev> dragged = r5.devs;
  for (LayoutDev& d : dragged) {
    if (d.uid == "C") d = dev("C", Role::C, 8);
  }
  const struct {
    const char* text;
    std::vector<LayoutDev> devs;
    bool force;
  } printed[] = {
      {"R5 with C drawn at +8° (forced: its gate is closed)", dragged, true},
      {"R4 + X, an L-role device drawn at 0° (a ctr lane; engaged)", with(r4.devs, dev("X", Role::L, 0)), false},
      {"the inner pair alone {L2, R2} (forced; every S0 carrier at W = 1 = the phantom's base)",
       {dev("L2", Role::L, -a16), dev("R2", Role::R, a16)},
       true},
  };
  // These renders are not passed to count, so they affect the printed lines but none of the flags.
  for (const auto& p : printed) {
    const R shipped = run(p.devs, 1, shippedOpts());
    const R engaged = run(p.devs, 1, engagedOpts(p.force, 0));
    c.lines.push_back(ReportText::format("c = 0 %@, sep 1 — printed: max |engaged − shipped| %.2e; per lane, shipped → "
                                         "engaged: ",
                                         p.text, maxAbsDiff(engaged.lanes, shipped.lanes)) +
                      perLane(p.devs, shipped, engaged));
  }
  // The lines add up as 4 (two rooms at two separations) + 3 + 1 + 1 + 3 = 12.
  return c;
}

}  // namespace LayoutRenderEval
