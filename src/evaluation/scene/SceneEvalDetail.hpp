#pragma once
// Small helpers shared by the scene measures, the harness case and the report.
#include <cmath>
#include <string>
#include <vector>

#include "model/SceneSnapshot.hpp"
#include "platform/ReportText.hpp"

namespace SceneEval::detail {

// A band has energy when its slow power is above 1e-12 (single precision).
inline bool hasEnergy(const SceneSnapshot& s, size_t k) { return s.energy[k] > 1e-12f; }

inline std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The number in `fmt` when finite, else `otherwise`.
inline std::string fmtOr(double x, const char* fmt, const char* otherwise = "—") {
  return std::isfinite(x) ? ReportText::format(fmt, x) : std::string(otherwise);
}

}  // namespace SceneEval::detail
