/*
 * Turns small speaker rooms, written as device lists, into engine state and layout decisions. A
 * room passes through stateOf, whose result fresh and heldAfter hand to layoutDecide; row then
 * finds one device in the decision. fresh passes no memory, while heldAfter shares one across two
 * decisions.
 */
#pragma once
// Rooms for the layout tests: one-channel devices (unless given more) at drawn azimuths.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "model/EngineState.hpp"
#include "render/LayoutDecision.hpp"

namespace layout_fixtures {

struct Dev {
  std::string uid;
  std::vector<RoleSet> chans;
  std::optional<double> az;
};

inline EngineState stateOf(const std::vector<Dev>& devs, double separation = 1.0) {
  EngineState s;
  s.separation = separation;
  for (const Dev& d : devs) {
    DeviceRenderState r;
    r.uid = d.uid;
    for (size_t i = 0; i < d.chans.size(); ++i) r.channels.push_back(ChannelRender{int(i), d.chans[i], 0});
    r.tuneFLo = 30;
    r.azimuthDeg = d.az;
    // Without an azimuth the source keeps its default, so the device doesn't count as drawn.
    if (d.az) r.azimuthSource = AzimuthSource::drawn;
    s.devices.push_back(r);
  }
  return s;
}

// Inverts t = tan(deg) / tan(30°): t = 1 gives 30, t = 0.5 about 16.1, and the sign carries
// through.
inline double degOfT(double t) {
  return std::atan(t * std::tan(30.0 * M_PI / 180.0)) * 180.0 / M_PI;
}

inline std::vector<Dev> r5(double cDeg = 0) {
  const double a = LayoutLaw::a16();
  // Tests index devices by this left-to-right order (2 is C), so keep it.
  return {{"L", {{Role::L}}, -30}, {"L2", {{Role::L}}, -a}, {"C", {{Role::C}}, cDeg},
          {"R2", {{Role::R}}, a},  {"R", {{Role::R}}, 30}};
}
inline std::vector<Dev> r4() {
  const double a = LayoutLaw::a16();
  return {{"L", {{Role::L}}, -30}, {"L2", {{Role::L}}, -a}, {"R2", {{Role::R}}, a}, {"R", {{Role::R}}, 30}};
}
inline std::vector<Dev> t3() {
  return {{"L", {{Role::L}}, -40}, {"C", {{Role::C}}, 0}, {"R", {{Role::R}}, 40}};
}

inline LayoutPlanDecision fresh(const std::vector<Dev>& devs, bool force = false) {
  return layoutDecide(stateOf(devs), {}, true, force, nullptr, 1.9);
}
// Decided with a memory first used on `first`.
inline LayoutPlanDecision heldAfter(const std::vector<Dev>& first, const std::vector<Dev>& devs) {
  LayoutMemory m;
  // Run only for what it leaves in m; the decision itself is dropped.
  layoutDecide(stateOf(first), {}, true, false, &m, 1.9);
  return layoutDecide(stateOf(devs), {}, true, false, &m, 1.9);
}

inline const LayoutLaneRow* row(const LayoutPlanDecision& d, const std::string& uid) {
  for (const auto& r : d.rows) {
    // Points into d.rows, so the decision must outlive the pointer.
    if (r.uid == uid) return &r;
  }
  return nullptr;
}

}  // namespace layout_fixtures
