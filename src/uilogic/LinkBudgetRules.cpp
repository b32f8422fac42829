/*
 * Steps and limits a link budget and words it beside the rate in use. The line and the over-budget
 * test both take that rate from inUse, so they agree for the same facts.
 */
#include "uilogic/LinkBudgetRules.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ReportText.hpp"

namespace LinkBudgetRules {

double snap(double proposed) {
  double t = std::round(proposed / kStepMbps) * kStepMbps;
  if (t <= kMinMbps) t = kMinMbps;
  if (t > kMaxMbps) t = kMaxMbps;
  return t;
}

// Clamps without rounding to the step, so a value between steps stays between them until it meets
// a limit.
double proposeUp(double shown) { return std::clamp(shown + kStepMbps, kMinMbps, kMaxMbps); }
double proposeDown(double shown) { return std::clamp(shown - kStepMbps, kMinMbps, kMaxMbps); }

std::string budgetText(double shown) { return ReportText::format("%.1f Mbps", shown); }
std::string accessibleValue(double shown) { return ReportText::format("%.1f megabits per second", shown); }

double inUse(const LinkFacts& facts) { return facts.live ? facts.sentMbps : facts.plannedMbps; }

std::string linkLine(const LinkFacts& facts) {
  return ReportText::format("%.1f of %.1f Mbps in use ", inUse(facts), facts.budgetMbps) + "\u00b7 " +
         std::to_string(facts.streams) + " node stream" + (facts.streams == 1 ? "" : "s");
}

// Using exactly the budget does not count as over.
bool linkOver(const LinkFacts& facts) { return facts.budgetMbps < inUse(facts); }

std::string statusLine(const LinkFacts& facts, bool unset) {
  return linkLine(facts) + (unset ? std::string(kUnsetSuffix) : std::string());
}

}  // namespace LinkBudgetRules
