#include "model/RoomEQLoader.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/Paths.hpp"

namespace RoomEQLoader {

bool isArrayOfArrays(const nlohmann::json& v) {
  if (!v.is_array()) return false;
  for (const auto& row : v)
    if (!row.is_array()) return false;
  return true;
}

std::vector<BiquadCoeffs> sectionsFromRows(const nlohmann::json& rows) {
  std::vector<BiquadCoeffs> sections;
  if (!rows.is_array()) return sections;
  size_t taken = 0;
  for (const auto& row : rows) {
    if (taken++ >= kMaxRows) break;
    if (!row.is_array()) continue;
    double n[6];
    size_t count = 0;
    for (const auto& entry : row) {
      if (!entry.is_number()) continue;  // booleans, texts, nulls and containers are skipped
      if (count < 6) n[count] = entry.get<double>();
      ++count;
    }
    if (count != 6 || n[3] == 0.0) continue;
    const double a0 = n[3];
    const double q[5] = {n[0] / a0, n[1] / a0, n[2] / a0, n[4] / a0, n[5] / a0};
    // A coefficient beyond single precision would reach the filters as infinity.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (!std::all_of(std::begin(q), std::end(q), [](double v) { return std::fabs(v) <= kMax; })) continue;
    sections.push_back(BiquadCoeffs{float(q[0]), float(q[1]), float(q[2]), float(q[3]), float(q[4])});
  }
  return sections;
}

std::optional<RoomEQProfile> profileFromRows(const nlohmann::json& rows, double sampleRate) {
  std::vector<BiquadCoeffs> sections = sectionsFromRows(rows);
  if (sections.empty()) return std::nullopt;
  return RoomEQProfile::make(std::move(sections), sampleRate);
}

std::map<std::string, RoomEQProfile> load(const std::string& path, double sampleRate) {
  std::map<std::string, RoomEQProfile> result;
  try {
    std::string text;
    if (!Paths::readFile(path, text)) return result;
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return result;  // also the discarded value of a parse error
    for (const char* key : {"mac", "jbl"}) {
      const auto it = root.find(key);
      if (it == root.end() || !isArrayOfArrays(*it)) continue;
      if (auto profile = profileFromRows(*it, sampleRate)) result.emplace(key, std::move(*profile));
    }
  } catch (...) {
    // Nothing here throws by design; a failure of any kind (memory included) gives no profiles.
    result.clear();
  }
  return result;
}

}  // namespace RoomEQLoader
