/*
 * Builds a fixed list of render plans, reduces each to a one-line fingerprint and compares that
 * text with the recorded blocks. planGate drives the work: a case passes through planBuild,
 * planSnapshot and planLine, and its key picks the recorded line it must equal. A second part runs
 * a sensitivity audit per room, to show that the fingerprint would notice an edit. Both parts feed
 * one verdict and one detail text. Keys, case list and line format belong to the record, so
 * changing any of them fails the gate until the recorded blocks agree.
 */
#include "evaluation/layout/LayoutGoldenPlans.hpp"

#include <algorithm>
#include <climits>

#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutGoldenRecorded.hpp"
#include "evaluation/layout/LayoutPlanSensitivity.hpp"
#include "evaluation/layout/LayoutPlanSnapshot.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "platform/ReportText.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace LayoutGolden {
namespace {

// An id that matches no room yields the first one, F1. The reference points into the static table,
// so it stays valid after the call.
const Fixture& fixture(std::string_view id) {
  for (const Fixture& f : fixtures())
    if (f.id == id) return f;
  return fixtures().front();
}

// text filled with spaces on the right, or cut, to exactly `width` characters (UTF-8 code
// points; every text here is ASCII).
std::string fit(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

// Exactly zero prints as "0", which sets an unused route apart from a tiny weight, printed as
// "0.0000".
std::string weight(float w) { return w == 0 ? std::string("0") : ReportText::format("%.4f", double(w)); }

const char* yesNo(bool v) { return v ? "yes" : "no"; }

// Paired with the weights of a row by position alone, so the order here has to follow that array.
constexpr std::array<const char*, 18> kWeightLabels = {
    "gain", "cfGain", "bedL", "bedR", "pureR", "bedC", "pureL", "pureC", "sub",
    "dL",   "dR",     "dLs",  "dRs",  "dC",    "dLFE", "dTL",   "dTR",   "aud"};
// Position i labels row.flags[i]; weightTable takes its loop bound from this array.
constexpr std::array<const char*, 9> kFlagLabels = {"L", "R", "C", "SUB", "RL", "RR", "TL", "TR", "cf"};

}  // namespace

// Five cases for each of the six rooms make 30, with keys such as "F1|tap2|s05" and "F1|tap8|s1".
// The key doubles as the lookup into the recorded block.
std::vector<PlanCase> planCases() {
  std::vector<PlanCase> cases;
  for (const Fixture& f : fixtures()) {
    for (double sep : separations) cases.push_back({f.id + "|tap2|" + sepToken(sep), f, sep, 2, {}});
    for (int tap : {6, 8}) cases.push_back({f.id + "|tap" + std::to_string(tap) + "|s1", f, 1, tap, {}});
  }
  return cases;
}

// Each extra departs in one respect from a tap-2, separation-1 case. The initialisers are
// positional (failed, ambience, presence, comp), so a new PlanCase field in the middle would shift
// them.
std::vector<PlanCase> planCasesExtra() {
  std::vector<PlanCase> cases;
  cases.push_back({"F2|tap2|s1|fail-C", fixture("F2"), 1, 2, {"C"}});
  cases.push_back({"F6|tap2|s1|fail-bar", fixture("F6"), 1, 2, {"bar"}});
  cases.push_back({"F4|tap2|s1|amb1", fixture("F4"), 1, 2, {}, 1.0});
  cases.push_back({"F6|tap2|s1|presence", fixture("F6"), 1, 2, {}, 0, true});
  cases.push_back({"F6|tap2|s1|comp", fixture("F6"), 1, 2, {}, 0, false, true});
  return cases;
}

// The carried state is local to the call, so nothing from one build reaches the next. That is what
// lets planGate demand equal fingerprints from two builds of the same case.
std::shared_ptr<const RenderPlan> planBuild(const PlanCase& c) {
  const HarnessSelfTest::LayoutOffsets offsets = HarnessSelfTest::layoutOffsets(c.fixture.devs);
  const EngineState state = HarnessSelfTest::layoutState(c.fixture.devs, c.sep, c.presence, c.comp);
  RenderPlanArgs a = HarnessSelfTest::layoutPlanArgs(state, offsets, c.tap, true, c.ambience);
  a.failedOver = c.failed;
  CarriedStates carried;
  return buildRenderPlan(a, carried, nullptr, nullptr);
}

LayoutPlanSnapshot planSnapshot(const PlanCase& c) { return layoutSnapshot(*planBuild(c), false); }

std::string planLine(const std::string& key, const LayoutPlanSnapshot& s) {
  // Both hashes print as 16 zero-padded upper-case hex digits. The gate compares whole strings, so
  // even a change of case or spacing here is a mismatch.
  return ReportText::format("%@ %016llX %d %016llX", key, s.numeric, s.numericFields, s.text);
}

std::map<std::string, std::string> recordedPlanMap(bool extra) {
  // The parser is shared with the lane block. It keeps the last line of a repeated key, so the
  // map's size counts distinct keys.
  return recordedMap(extra ? recordedPlanExtraBlock().text : recordedPlanBlock().text);
}

std::vector<std::string> weightTable(const LayoutPlanSnapshot& s) {
  std::vector<std::string> lines;
  // These widths must match those of the row lines below, or the headings drift off their columns.
  std::string header = fit("channel", 10) + "    " + fit("flags", 18);
  for (const char* label : kWeightLabels) header += fit(label, 7);
  lines.push_back(std::move(header));
  for (const LayoutPlanRow& row : s.rows) {
    std::string flags;
    for (size_t i = 0; i < kFlagLabels.size(); ++i) {
      if (!row.flags[i]) continue;
      if (!flags.empty()) flags += "+";
      flags += kFlagLabels[i];
    }
    // Long flag lists are cut: all nine would read "L+R+C+SUB+RL+RR+TL+TR+cf", 24 characters, of
    // which 18 remain.
    std::string line = fit(row.uid + "#" + std::to_string(row.index), 10) + "    " + fit(flags, 18);
    for (float w : row.weights) line += fit(weight(w), 7);
    lines.push_back(std::move(line));
  }
  for (const LayoutDevRow& d : s.devices) {
    lines.push_back(ReportText::format(
        "    device %@: offset %d, delay %d smp, HP %@, HP-low %@, presence %@, ambience %.3f, duck "
        "%@, keep-alive %@, sub shelf %.3f, centre %.3f, exciter %.3f, bleed %.3f",
        d.uid, d.outputOffset, d.delaySamples, yesNo(d.hasHP), yesNo(d.hasHPLow), yesNo(d.hasPresence),
        double(d.ambGain), yesNo(d.duck), yesNo(d.keepAlive), double(d.subShelfGain),
        double(d.centerGain), double(d.exGain), double(d.bleed)));
  }
  std::string folds = "    folds: ";
  for (size_t i = 0; i < s.folds.size(); ++i) {
    if (i > 0) folds += "; ";
    folds += s.folds[i];
  }
  lines.push_back(std::move(folds));
  return lines;
}

PlanGate planGate(const std::map<std::string, std::string>& map, std::string_view provenance,
                  const std::map<std::string, std::string>& extraMap, std::string_view extraProvenance) {
  int identical = 0, matched = 0, extraMatched = 0;
  int minFields = INT_MAX, maxFields = 0;
  std::optional<std::string> firstMismatch;
  // Builds a case twice. Agreement of the two builds counts in the shared `identical`, agreement
  // with the record in the caller's `hits`; a missing key and a differing line are both misses,
  // and the first such key is kept for the report.
  auto check = [&](const PlanCase& c, const std::map<std::string, std::string>& m, int& hits) {
    const LayoutPlanSnapshot a = planSnapshot(c), b = planSnapshot(c);
    if (a.numeric == b.numeric && a.text == b.text && a.numericFields == b.numericFields) ++identical;
    const auto it = m.find(c.key);
    if (it != m.end() && it->second == planLine(c.key, a))
      ++hits;
    else if (!firstMismatch)
      firstMismatch = c.key;
    return a.numericFields;
  };
  const std::vector<PlanCase> cases = planCases(), extras = planCasesExtra();
  for (const PlanCase& c : cases) {
    const int fields = check(c, map, matched);
    minFields = std::min(minFields, fields);
    maxFields = std::max(maxFields, fields);
  }
  // The extras' field counts are dropped, so the printed range covers the main cases alone.
  for (const PlanCase& c : extras) check(c, extraMap, extraMatched);

  HarnessSelfTest::LayoutSensitivity sum;
  int identities = 0;
  bool auditGood = true;
  std::string auditText;
  for (const Fixture& f : fixtures()) {
    const HarnessSelfTest::LayoutSensitivity s = HarnessSelfTest::layoutPlanSensitivity(f.devs, 1);
    sum.changed += s.changed;
    sum.total += s.total;
    sum.indexChanged += s.indexChanged;
    sum.indexTotal += s.indexTotal;
    sum.deviceChanged += s.deviceChanged;
    sum.deviceTotal += s.deviceTotal;
    sum.planChanged += s.planChanged;
    sum.planTotal += s.planTotal;
    if (s.identity) ++identities;
    // A failing audit's text must survive the rooms after it: once auditGood is false, a passing
    // room no longer overwrites it, though a later failure does.
    if (!s.audit.ok) {
      auditGood = false;
      auditText = s.audit.detail;
    } else if (auditGood) {
      auditText = s.audit.detail;
    }
  }

  const int nMain = int(cases.size()), nExtra = int(extras.size());
  PlanGate out;
  // Comparing map sizes as well as matches rejects a record with leftover lines that no case
  // claims. Empty maps fail, and sum.total >= 1 keeps the field audit from passing on no edits.
  // With 30 cases and 5 extras, `identical` has to reach 35.
  out.pass = !map.empty() && int(map.size()) == nMain && matched == nMain && !extraMap.empty() &&
             int(extraMap.size()) == nExtra && extraMatched == nExtra && identical == nMain + nExtra &&
             sum.changed == sum.total && sum.total >= 1 && identities == int(fixtures().size()) &&
             sum.indexChanged == sum.indexTotal && sum.deviceChanged == sum.deviceTotal &&
             sum.planChanged == sum.planTotal && auditGood;
  out.detail = ReportText::format(
      "%d/%d plans (6 layouts × sep 0/0.5/1 on a 2-ch tap, + 6- and 8-ch taps at sep 1) equal the "
      "recorded G-ID fingerprints (%d…%d numeric fields per plan, text hash beside; %d recorded, by "
      "%@); plan-only extras (failed C / bar, ambience 1, presence, comp) %d/%d (%d recorded, by %@); "
      "two builds identical %d/%d (fresh state objects each: no pointer is hashed); sensitivity: "
      "%d/%d single-field edits (each channel weight one ULP up, each RoleMix flag flipped) change "
      "the fingerprint — by construction for listed fields; identity control (no-edit copy = base) "
      "%d/%d; ChannelPlan.index + 1 %d/%d; device ambGain/exGain one ULP %d/%d; plan separation one "
      "ULP %d/%d; field audit (Mirror labels = hashed ∪ text ∪ excluded): %@ (%@). ARMED: the "
      "renderer-off ⇒ today's-plan check needs step 4's switch",
      matched, nMain, minFields, maxFields, int(map.size()), provenance, extraMatched, nExtra,
      int(extraMap.size()), extraProvenance, identical, nMain + nExtra, sum.changed, sum.total,
      identities, int(fixtures().size()), sum.indexChanged, sum.indexTotal, sum.deviceChanged,
      sum.deviceTotal, sum.planChanged, sum.planTotal, auditGood ? "yes" : "NO", auditText);
  if (firstMismatch) out.detail += "; first mismatch " + *firstMismatch;
  return out;
}

PlanGate planHarnessCase() {
  return planGate(recordedPlanMap(false), recordedPlanBlock().provenance, recordedPlanMap(true),
                  recordedPlanExtraBlock().provenance);
}

}  // namespace LayoutGolden
