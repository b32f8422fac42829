#pragma once
// Small helpers the sync tracker's files share: host ticks per second (host time is in
// nanoseconds), the seconds between two host times, a map's value or a fallback, and the median
// the tracker uses (the element at count / 2 of the sorted values). Any thread.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace SyncValues {

inline constexpr double kHostTicksPerSecond = 1e9;

// to − from on the host clock in seconds, read as signed (a from later than to gives a negative
// difference).
inline double secondsBetween(uint64_t from, uint64_t to) { return double(int64_t(to - from)) / kHostTicksPerSecond; }

template <typename Map>
typename Map::mapped_type valueOr(const Map& map, const std::string& key, typename Map::mapped_type fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

// Not empty.
inline double upperMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace SyncValues
