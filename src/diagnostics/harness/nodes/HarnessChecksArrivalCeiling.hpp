#pragma once
// The harness check of the node-arrival ceiling (H60): the law by which a measured node arrival
// is accepted during calibration (floors and a ceiling that move with the node's jitter margin)
// and by which a stored arrival is reconciled with the margin in force when it is read, both
// evaluated on constant figures. Calls nothing at run time; any thread.
#include <optional>

#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H60 "node-arrival ceiling follows the chirp margin".
HarnessSelfTest::Outcome nodeArrivalCeiling();

}  // namespace HarnessChecks

// The law the check holds the figures to (all in ms; strict comparisons throughout).
namespace HarnessArrivalLaw {

inline constexpr double kCeilingMs = 320;
inline constexpr double kCollisionFloorMs = 80;
inline constexpr double kImpossibleBelowMs = 60;
inline constexpr double kMinMarginFreeMs = 60;

// A measured arrival: rejected (none) when raw ≤ margin + 80, when relative = raw + bridge −
// minimum ≤ margin + 60, or when relative ≥ margin + 320; else the relative arrival. A negative
// margin counts as 0.
std::optional<double> accept(double raw, double bridge, double minMs, int marginMs);

// A stored figure read at the margin in force: tagged with the margin it was measured under, it
// reads stored − tagged + margin and counts only when stored − tagged > 60; untagged (legacy) it
// reads unshifted and counts only when at least 60.
std::optional<double> reconcile(double stored, std::optional<int> taggedMarginMs, int marginNowMs);

}  // namespace HarnessArrivalLaw
