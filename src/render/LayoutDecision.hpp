#pragma once
// layoutDecide: whether the positional layout renderer engages for a device set, and the
// lane rows it renders with. Every channel that plays a front role (L, C, R, or no role) at an
// azimuth within ±60° is a front lane at t = tan φ / tan 30°. The sector directions are
// t_k = k/2, k = -2 … 2 (0°, ±16.10°, ±30°).
//
//  - Coverage: each sounding lane adds 2·max(0, 1 - |t - t_k|) to direction k (a lone lane
//    at distance d covers 2(1 - d)); a centre device adds 2 to direction 0 only. The gate
//    opens when the smallest coverage reaches coverFloor (1.9) and, once open, closes below
//    1.7.
//  - Canonical: every sounding front lane within 2° of 0° or ±30°; once canonical, out only
//    beyond 3°. A canonical room plays its role map: it does not engage.
//  - Centre band: a C lane at |t| < 0.05 is a centre device (it takes the centre direction
//    only); once in, it leaves at |t| ≥ 0.10.
//  - Engaged: forced, or, under the additive law, the gate open on a room that is not canonical.
//  - Weights: direction 0 goes to the centre devices when there are any; every other
//    direction goes to the lanes bracketing it, linearly in t (a lane on the direction takes
//    it whole; outside the lanes' span the outermost lane takes it). Each direction's weights
//    sum to 1.
//  - Pair decorrelation: lanes of different devices under 10° apart form clusters whose
//    pairG alternate +0.4, -0.4 in azimuth order, left first; every other lane has 0.
//
// With no memory the decision depends on its arguments only; with one, the previous gate,
// canonical and centre state are read and the memory is updated. Never fails.
//
// Threads: any control thread (allocates).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/EngineState.hpp"
#include "model/LayoutRenderStatus.hpp"
#include "render/LayoutMemory.hpp"

// One front lane of a decision.
struct LayoutLaneRow {
  std::string uid;
  int index = 0;          // the channel of the device
  double azimuthDeg = 0;  // at the seat, negative left
  double t = 0;
  std::vector<double> tent;  // per sector direction
  std::vector<double> w;     // per sector direction (t = -1, -0.5, 0, 0.5, 1)
  std::string s0;            // what carries the lane's share of the centre direction
  bool sounding = false;
  bool centre = false;  // a centre device: takes the centre direction only
  float pairG = 0;
};

struct LayoutPlanDecision {
  LayoutRenderStatus status;
  bool engaged = false;
  EngineState state;
  // device uid -> channel -> index into rows
  std::map<std::string, std::map<int, int>> lanes;
  std::vector<LayoutLaneRow> rows;
};

namespace LayoutLaw {
inline constexpr int kDirections = 5;
inline constexpr double kFrontLimitDeg = 60;
inline constexpr double kGateOpen = 1.9;   // the instruments' and the app's cover floor
inline constexpr double kGateClose = 1.7;
inline constexpr double kCanonicalInDeg = 2.0;
inline constexpr double kCanonicalOutDeg = 3.0;
inline constexpr double kCentreIn = 0.05;   // |t|
inline constexpr double kCentreOut = 0.10;  // |t|
// t of an azimuth in degrees.
double tOf(double azimuthDeg);
// The angle at which t is 0.5: atan(tan 30° / 2) = 16.102…°.
double a16();
}  // namespace LayoutLaw

LayoutPlanDecision layoutDecide(const EngineState& state, const std::set<std::string>& failedOver,
                                bool additive, bool force, LayoutMemory* memory,
                                double coverFloor = LayoutLaw::kGateOpen);
