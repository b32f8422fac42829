// Zone rules.
#include "nodes/link/Zone.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"

namespace NetNode {

int pipeMsFromReading(std::optional<double> pipeMs) {
  if (!pipeMs || !std::isfinite(*pipeMs)) return kDefaultPipeMs;
  const double rounded = std::round(*pipeMs);  // halves away from zero
  // Both ends of int are exact as doubles, so after this clamp the cast cannot overflow, however
  // large the reading.
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  return int(std::clamp(rounded, lo, hi));
}

int effectiveZoneLagMs(int setting, int pipeMs) {
  if (pipeMs > kPlayoutBudgetMs) return 0;
  // The budget has the last word, even below the minimum of 150: a setting of 500 with a delay of
  // 210 gives 440, and a setting of 50 with a delay of 600 is raised to 150 and then cut to 50.
  const int raised = std::max(setting, kMinZoneLagInForceMs);
  return std::min(raised, kPlayoutBudgetMs - std::max(pipeMs, 0));
}

int wholeHomeStepMs(bool on, bool videoMode, const std::vector<int>& zoneLags) {
  if (!on || videoMode || zoneLags.empty()) return 0;
  return *std::max_element(zoneLags.begin(), zoneLags.end());
}

bool isZone(const std::string& uid) {
  auto e = entry(uid);
  return e && e->zone && !isPrimary(uid);
}

int zonePipeMs(const ProbeFacts& facts) { return pipeMsFromReading(facts.pipeMs); }

int zoneLagMs(const std::string& uid, const ProbeFacts& facts) {
  auto e = entry(uid);
  if (!e || !e->zone || isPrimary(uid)) return 0;
  return effectiveZoneLagMs(e->zoneLagMs, zonePipeMs(facts));
}

}  // namespace NetNode
