// Prints the golden lane, plan and plan-extra blocks of this build between their record
// markers: the lane lines of a metrics run over the 90 golden cases, then the 30 plan lines and
// the 5 extra plan lines. scripts/record-layout-goldens.sh cuts the blocks out of this output.
#include <cstdio>
#include <string>

#include "evaluation/LayoutGoldenLanes.hpp"
#include "evaluation/LayoutGoldenPlans.hpp"

namespace {

void block(const char* name, const std::vector<std::string>& lines) {
  std::printf("BEGIN %s\n", name);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("END %s\n", name);
}

}  // namespace

int main() {
  std::vector<std::string> lanes, plans, extras;
  for (const LayoutGolden::CaseRun& run : LayoutGolden::runAll(true))
    for (const LayoutGolden::LaneFig& fig : run.figs) lanes.push_back(fig.line());
  for (const LayoutGolden::PlanCase& c : LayoutGolden::planCases())
    plans.push_back(LayoutGolden::planLine(c.key, LayoutGolden::planSnapshot(c)));
  for (const LayoutGolden::PlanCase& c : LayoutGolden::planCasesExtra())
    extras.push_back(LayoutGolden::planLine(c.key, LayoutGolden::planSnapshot(c)));
  block("LAYOUT_RECORD", lanes);
  block("PLAN_RECORD", plans);
  block("PLAN_EXTRA_RECORD", extras);
  return 0;
}
