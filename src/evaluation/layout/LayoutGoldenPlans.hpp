#pragma once
// G-ID: 35 fixed plan cases built with the production plan builder (layout rendering off), each
// fingerprinted by layoutSnapshot and compared with the recorded plan blocks; two builds of a
// case must agree, and the sensitivity audits show that single-field edits change the
// fingerprint. Also the printable weight table of a snapshot. Synchronous on the caller's
// thread; every build starts from fresh state objects.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/layout/LayoutTypes.hpp"
#include "render/RenderPlan.hpp"

namespace LayoutGolden {

struct PlanCase {
  std::string key;
  Fixture fixture;
  double sep = 0;
  int tap = 2;  // tap output channels in front of the device lanes
  std::set<std::string> failed;
  double ambience = 0;
  bool presence = false;
  bool comp = false;
};

// Per room: tap 2 at s0, s05, s1, then tap 6 and tap 8 at s1.
std::vector<PlanCase> planCases();
// fail-C, fail-bar, amb1, presence, comp.
std::vector<PlanCase> planCasesExtra();

// The case's plan, freshly built (fresh carried state objects).
std::shared_ptr<const RenderPlan> planBuild(const PlanCase& c);

// The snapshot (without the layout-only fields) of the case's freshly built plan.
LayoutPlanSnapshot planSnapshot(const PlanCase& c);

// "key numeric fields text".
std::string planLine(const std::string& key, const LayoutPlanSnapshot& s);

// The recorded plan block's map (extra: the plan-only extras' block).
std::map<std::string, std::string> recordedPlanMap(bool extra);

// The header, one line per channel row, one per device and the folds.
std::vector<std::string> weightTable(const LayoutPlanSnapshot& s);

struct PlanGate {
  bool pass = false;
  std::string detail;
};

// The G-ID gate.
PlanGate planHarnessCase();

// The gate against given maps and provenances (planHarnessCase passes the recorded ones).
PlanGate planGate(const std::map<std::string, std::string>& map, std::string_view provenance,
                  const std::map<std::string, std::string>& extraMap, std::string_view extraProvenance);

}  // namespace LayoutGolden
