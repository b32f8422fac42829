#pragma once
// Two short sections of the layout-renderer evaluation.
//
// Section S: the store's stage-to-angle rule (StageAzimuth::degrees) evaluated with the default
// listener point: abeam points read ±90°, points ahead read 0°, left is negative and the room
// width cancels over a grid; and where the stage editor's default slots point from the default
// listener point and from autoPlace's reserved one.
//
// Section T: layout lane state carried into a transition never makes the engaged path take
// over. Seven scenarios render R5 (or a variant) engaged, then make one transition (switch off,
// restart, a device absent and back, a failover); each renders twice, once as it is and once
// with the named devices' carried layout state cleared by hand at the transition, and the two
// must agree bit for bit.
//
// Any control thread; carriedFloors renders synchronously on the calling thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"

namespace LayoutRenderEval {

struct Conv {
  bool ok = false;
  std::string headline;
  std::vector<std::string> lines;  // the eight default-slot lines
};

// (x, y, lx, ly, widthM) → degrees.
using AzimuthRule = std::function<double(double, double, double, double, double)>;

// Section S over the store's rule, or over another rule (to see a failing one reported).
Conv storeConversion();
Conv storeConversion(const AzimuthRule& rule);

// Section S's grid: x = 0.02 + k·0.04 (k = 0 … 24, x = 0.5 left out) and y = 0.04 + k·0.06
// (k = 0 … 10), each one fused multiply-add.
std::vector<double> gridX();
std::vector<double> gridY();

// Every channel cut to its first n samples (n ≥ 0).
LayoutInput prefix(const LayoutInput& input, int n);

struct Carried {
  std::string id;
  std::string name;
  double max = 0;
  std::optional<int> first;
  int at = 0;
  std::vector<std::string> dirty;
  std::string mustBeDirty;
  bool engagedBefore = false;
  std::optional<bool> reengaged;

  // The gate's rule: identical renders, the named device dirty, engaged before, re-engaged
  // where checked.
  bool passes() const;
};

// Whether each of the last min(count, 50) status bytes is on the engaged path (true for none).
bool lastCallsEngaged(const std::vector<uint8_t>& blocks);

// Section T: scenarios A … G.
std::vector<Carried> carriedFloors();
std::string carriedLine(const Carried& c);

}  // namespace LayoutRenderEval
