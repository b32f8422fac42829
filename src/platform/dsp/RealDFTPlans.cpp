/*
 * Looks up a transform by size in a short per-thread list ordered by last use, and on a miss
 * builds one and puts it at the front.
 */
#include "platform/dsp/RealDFTPlans.hpp"

#include <algorithm>
#include <vector>

namespace RealDFTPlans {

std::shared_ptr<RealDFT> forThread(int n) {
  if (n > kMaxKeptSize) return std::make_shared<RealDFT>(n);
  // Most recently used first.
  thread_local std::vector<std::shared_ptr<RealDFT>> kept;
  auto hit = std::find_if(kept.begin(), kept.end(), [n](const auto& p) { return p->size() == n; });
  if (hit != kept.end()) {
    std::rotate(kept.begin(), hit, hit + 1);
    return kept.front();
  }
  auto plan = std::make_shared<RealDFT>(n);
  // The back holds the size unused for longest.
  if (int(kept.size()) == kKeptSizes) kept.pop_back();
  kept.insert(kept.begin(), plan);
  return plan;
}

}  // namespace RealDFTPlans
