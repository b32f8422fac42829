/*
 * Builds plans of the same room with the layout switch off and on, reduces each to text lines and
 * compares those. planOf makes a snapshot from fresh state, dspClass turns it into lines, and
 * parity turns two snapshots into one verdict. parityLines runs this over the golden rooms and
 * then the engaged fixtures, where it also compares numeric fingerprints, and ends with R5
 * rendered twice under the shared mixing law.
 */
#include "evaluation/rendereval/LayoutRenderEvalParity.hpp"

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/layout/LayoutPlanSnapshot.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "platform/ReportText.hpp"
#include "render/LayoutDecision.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace LayoutRenderEval {

namespace {

// Positions of the "L" and "cf" flags in a plan row's role-mix flags.
constexpr size_t kFlagL = 0, kFlagCf = 8;

// The plan of the golden plan cases with only the layout switch and force set.
LayoutPlanSnapshot planOf(const std::vector<LayoutDev>& devs, bool on, bool force, bool prePart2) {
  RenderPlanArgs a = HarnessSelfTest::layoutPlanArgs(HarnessSelfTest::layoutState(devs, 1.0, false, false),
                                                     HarnessSelfTest::layoutOffsets(devs), 2, true, 0);
  a.layoutRender = on;
  a.layoutForce = force;
  // A new carried state per plan keeps each decision fresh: no hysteresis or glide from a plan
  // built earlier can leak into the comparison.
  CarriedStates carried;
  return layoutSnapshot(*buildRenderPlan(a, carried), prePart2);
}

bool hasRoleless(const std::vector<LayoutDev>& devs) {
  for (const LayoutDev& d : devs) {
    for (const auto& c : d.chans) {
      if (c.empty()) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> dspClass(const LayoutPlanSnapshot& s) {
  std::vector<std::string> lines;
  auto yn = [](bool v) { return v ? "y" : "n"; };
  for (const LayoutDevRow& d : s.devices) {
    // The gain is compared as printed, to three decimals, so a difference that rounds away does
    // not count as a change of class.
    lines.push_back(ReportText::format("%@ HP %@ HP-low %@ presence %@ ambience %.3f", d.uid, yn(d.hasHP),
                                       yn(d.hasHPLow), yn(d.hasPresence), double(d.ambGain)));
  }
  for (const LayoutPlanRow& r : s.rows) {
    // The L flag matters only once cf is set: cf with L gives +0.4, cf without L gives −0.4, and a
    // lane without cf reads the same whatever its L flag.
    const char* cf = !r.flags[kFlagCf] ? "no cf" : r.flags[kFlagL] ? "cf +0.4" : "cf −0.4";
    lines.push_back(r.uid + "#" + std::to_string(r.index) + " " + cf);
  }
  return lines;
}

std::string parity(const LayoutPlanSnapshot& a, const LayoutPlanSnapshot& b) {
  // Comparing whole line lists also catches an added, missing or reordered device or lane, not
  // just a changed flag.
  return dspClass(a) == dspClass(b) ? "the HP and HP-low flags and presence per device, the ambience gain, and the cf "
                                      "flag and Vickers sign per lane equal today's"
                                    : "DSP CLASS DIFFERS";
}

std::vector<std::string> parityLines() {
  std::vector<std::string> lines;
  for (const LayoutGolden::Fixture& f : LayoutGolden::fixtures()) {
    lines.push_back(f.id + ": " + parity(planOf(f.devs, false, false, false), planOf(f.devs, true, false, false)));
  }

  struct Engaged {
    std::string id;
    std::vector<LayoutDev> devs;
    bool force;
  };
  // T3 is the one fixture that is forced; the others have to open the gate by themselves, and the
  // line prints whether they did.
  std::vector<Engaged> fixtures = {{"R5", five().devs, false}, {"R4", four().devs, false}, {"T3", three().devs, true}};
  for (const Join& j : joins()) {
    Engaged e{j.id + "+", j.base, false};
    e.devs.insert(e.devs.end(), j.join.begin(), j.join.end());
    fixtures.push_back(std::move(e));
  }
  for (const Engaged& f : fixtures) {
    const LayoutPlanSnapshot off = planOf(f.devs, false, false, false);
    const LayoutPlanSnapshot on = planOf(f.devs, true, f.force, false);
    const LayoutPlanSnapshot pre = planOf(f.devs, true, f.force, true);
    // The field lists are compared along with the numbers, so equal values under different fields
    // do not pass as the same plan.
    const bool same = pre.numeric == off.numeric && pre.numericFields == off.numericFields;
    std::string line = f.id + " (engaged " + (on.layoutEngaged ? "yes" : "no") + "): " + parity(off, on) +
                       "; the engaged plan's pre-part-2 fingerprint equals the switch-off plan's: " + (same ? "yes" : "NO");
    // A NO is expected here, so the line says why, to keep it from being read as a regression.
    if (hasRoleless(f.devs)) {
      line += " (expected: a role-less lane takes a derived role only in the engaged plan; switch off it is a silent "
              "role-less lane)";
    }
    lines.push_back(line);
  }

  // The shared mixing law.
  const std::vector<LayoutDev> r5 = five().devs;
  const LayoutPlanDecision d =
      layoutDecide(HarnessSelfTest::layoutState(r5, 1.0, false, false), {}, false, false, nullptr, LayoutLaw::kGateOpen);
  const LayoutRenderStatus& st = d.status;
  // The first cause that applies wins: the law is tested before the canonical check, and coverage
  // is named only when neither of those explains it.
  const char* reason = st.engaged      ? "none"
                       : !st.additive  ? "additive-law off"
                       : st.canonical  ? "canonical"
                       : st.gateOpen   ? "none"
                                       : "coverage";
  const LayoutInput input = programme("dlg");
  LayoutRenderOpts off, on;
  on.on = true;
  const auto a = HarnessSelfTest::layoutRenderEx(r5, input, 1, {}, 0, LayoutLeg::all, {}, kSkip, false, false, off);
  // The arguments match the call above except for the switch, so any differing sample comes from
  // the switch alone.
  const auto b = HarnessSelfTest::layoutRenderEx(r5, input, 1, {}, 0, LayoutLeg::all, {}, kSkip, false, false, on);
  const BitDiff diff = bitDiff(a.lanes, b.lanes);
  lines.push_back(ReportText::format(
      "R5 under the shared mixing law: engaged %@ (reason: %@); the switch-on render against the switch-off render, "
      "both shared: %@",
      st.engaged ? "yes" : "no", reason, diff.first ? ReportText::format("DIFFER (max %.2e)", diff.max) : "bit for bit"));
  return lines;
}

}  // namespace LayoutRenderEval
