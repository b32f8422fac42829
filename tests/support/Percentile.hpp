#pragma once
// The nearest-rank percentile the clock tests and the timing benches report.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace test_stats {

// The nearest-rank percentile (q in 0 … 1) of a list; NaN for an empty one.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

}  // namespace test_stats
