/*
 * Walks two sets of rendered lanes in step and compares only the lanes both hold, so a caller that
 * cares about the lane count has to compare it separately.
 */
#include "evaluation/layout/LaneCompare.hpp"

#include <algorithm>
#include <cmath>

#include "platform/dsp/LayoutFNV.hpp"

namespace LayoutRenderEval {

double maxAbsDiff(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  double m = 0;
  for (size_t c = 0; c < a.size() && c < b.size(); ++c) {
    const size_t n = std::min(a[c].size(), b[c].size());
    for (size_t j = 0; j < n; ++j) {
      const double d = double(std::fabs(a[c][j] - b[c][j]));
      if (d > m) m = d;  // NaN compares false
    }
  }
  return m;
}

bool allFinite(const std::vector<std::vector<float>>& lanes) {
  for (const auto& l : lanes) {
    for (float x : l) {
      if (!std::isfinite(x)) return false;
    }
  }
  return true;
}

// Each shared lane is hashed over its own full length, without the trimming to the shorter one
// that maxAbsDiff does; the first unequal pair ends the search.
bool sameLaneHashes(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  for (size_t c = 0; c < a.size() && c < b.size(); ++c) {
    LayoutFNV x, y;
    x.samples(a[c].data(), a[c].size());
    y.samples(b[c].data(), b[c].size());
    if (x.hash != y.hash) return false;
  }
  return true;
}

}  // namespace LayoutRenderEval
