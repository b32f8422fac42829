#pragma once
// Helpers the diffuse instrument's render sections share: joining texts, comparing floats bit
// for bit, a join's whole room, the offline layout decision of a room, and one offline render
// of the engaged path with the step-5 bits and the floor level given (separation and devices as
// asked; no failed devices, no ambience, every leg, skip 96000, additive law, layout switch on).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "evaluation/layout/LayoutTypes.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "render/LayoutDecision.hpp"

namespace DiffuseEval::detail {

// 10 log10 of a over b, each floored at 1e-30.
inline double ratioDB(double a, double b) { return 10.0 * std::log10(std::max(a, 1e-30) / std::max(b, 1e-30)); }

// a and b hold the same bits (NaNs and signed zeros told apart).
inline bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

inline std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The join's base devices followed by the joining ones.
inline std::vector<LayoutDev> joined(const LayoutRenderEval::Join& j) {
  std::vector<LayoutDev> all = j.base;
  all.insert(all.end(), j.join.begin(), j.join.end());
  return all;
}

// The layout decision of a room at separation 1 as the driver's first plan takes it: no failed
// devices, the additive law, no memory, cover floor 1.9.
inline LayoutPlanDecision decide(const std::vector<LayoutDev>& devs, bool force) {
  return layoutDecide(HarnessSelfTest::layoutState(devs, 1.0, false, false), {}, true, force, nullptr, 1.9);
}

inline HarnessSelfTest::LayoutRenderResult render(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                                  uint8_t step5, bool force = false, double separation = 1,
                                                  std::optional<double> floorDB = std::nullopt,
                                                  bool captureBus = false) {
  LayoutRenderOpts opts;
  opts.on = true;
  opts.force = force;
  opts.ceiling = 1.0f;
  opts.step5 = step5;
  opts.floorDB = floorDB;
  opts.captureBus = captureBus;
  return HarnessSelfTest::layoutRenderEx(devs, input, separation, {}, 0, LayoutLeg::all, {},
                                         LayoutRenderEval::kSkip, true, false, opts);
}

}  // namespace DiffuseEval::detail
