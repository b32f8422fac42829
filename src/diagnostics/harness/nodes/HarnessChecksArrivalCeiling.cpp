#include "diagnostics/harness/nodes/HarnessChecksArrivalCeiling.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"

namespace HarnessArrivalLaw {

std::optional<double> accept(double raw, double bridge, double minMs, int marginMs) {
  const double margin = std::max(marginMs, 0);
  if (raw <= margin + kCollisionFloorMs) return std::nullopt;
  const double relative = raw + bridge - minMs;
  if (relative <= margin + kImpossibleBelowMs) return std::nullopt;
  if (relative >= margin + kCeilingMs) return std::nullopt;
  return relative;
}

std::optional<double> reconcile(double stored, std::optional<int> taggedMarginMs, int marginNowMs) {
  if (taggedMarginMs) {
    const double marginFree = stored - *taggedMarginMs;
    if (!(marginFree > kMinMarginFreeMs)) return std::nullopt;
    return marginFree + std::max(marginNowMs, 0);
  }
  if (!(stored >= kMinMarginFreeMs)) return std::nullopt;
  return stored;
}

}  // namespace HarnessArrivalLaw

namespace HarnessChecks {

namespace {

const char kArrivalPassText[] =
    "ceiling = 320 + margin (0\u2192320, 75\u2192395, 100\u2192420, 200\u2192520); rel 155 ok and 330 rejected "
    "unmargined; Sep 229.7 at 75 ok; Oct 355.1 at 200 ok, the same at 0 or 25 rejected, 255.1 at 100 ok; bridge "
    "counts; floors (80 abs, 60 rel) move with the margin; stored figures reconcile to the margin in force on read "
    "(229.7@75 \u2192 354.7@200 / 154.7@0), a tagged figure must clear 60 margin-free, legacy untagged unshifted";

constexpr double kTolerance = 0.01;

using HarnessArrivalLaw::accept;
using HarnessArrivalLaw::reconcile;

bool matches(std::optional<double> got, double wanted) { return got && std::fabs(*got - wanted) <= kTolerance; }

// A stored figure, the margin it was tagged with (none for a legacy figure), the margin in force
// and what it must read as (none: it does not count).
struct Stored {
  double stored;
  std::optional<int> tagged;
  int now;
  std::optional<double> wanted;
};

bool reads(const Stored& s) {
  const auto got = reconcile(s.stored, s.tagged, s.now);
  return s.wanted ? matches(got, *s.wanted) : !got;
}

}  // namespace

HarnessSelfTest::Outcome nodeArrivalCeiling() {
  std::vector<std::string> fail;

  // The measured figures: raw arrival, canary bridge and the minimum over the outputs.
  if (!matches(accept(239.7, 0, 10, 75), 229.7)) fail.push_back("Sep rel");
  const bool octAccepted = matches(accept(365.1, 0, 10, 200), 355.1);
  const bool octRejectedNarrow = !accept(365.1, 0, 10, 0) && !accept(365.1, 0, 10, 25);
  if (!(octAccepted && octRejectedNarrow)) fail.push_back("Oct rel");
  if (!matches(accept(265.1, 0, 10, 100), 255.1)) fail.push_back("255 at 100 figure");

  const Stored reconciled[] = {
      {229.7, 75, 200, 354.7}, {229.7, 75, 0, 154.7},  {255.1, 100, 200, 355.1},
      {355.1, 200, 0, 155.1},  {355.1, 200, 75, 230.1}, {154.7, 0, 75, 229.7},
  };
  if (!std::all_of(std::begin(reconciled), std::end(reconciled), reads)) fail.push_back("reconciledArrival");

  if (!matches(accept(219.7, 20, 10, 75), 229.7)) fail.push_back("bridge rel");

  // A tagged figure 55 ms margin-free does not count; a legacy figure is read as stored.
  const Stored tagged[] = {{130, 75, 0, std::nullopt}, {229.7, std::nullopt, 200, 229.7}};
  if (!std::all_of(std::begin(tagged), std::end(tagged), reads)) fail.push_back("tagged reconcile");

  // What the pass text also states: the ceiling at each margin (exclusive), the unmargined
  // figures and the floors that move with the margin (exclusive).
  bool ceiling = true;
  for (int margin : {0, 75, 100, 200}) {
    const double top = 320.0 + margin;
    ceiling = ceiling && !accept(top + 10, 0, 10, margin) && matches(accept(top + 9.9, 0, 10, margin), top - 0.1);
  }
  if (!ceiling) fail.push_back("ceiling");
  if (!(matches(accept(165, 0, 10, 0), 155) && !accept(340, 0, 10, 0))) fail.push_back("unmargined");
  bool floors = true;
  for (int margin : {0, 75, 200}) {
    floors = floors && !accept(margin + 80, 100, 0, margin) && accept(margin + 80.1, 100, 0, margin) &&
             !accept(margin + 90, 0, 30, margin) && matches(accept(margin + 90.1, 0, 30, margin), margin + 60.1);
  }
  if (!floors) fail.push_back("floors");

  if (!fail.empty()) return {false, HarnessText::failures(fail), {}};
  return {true, kArrivalPassText, {}};
}

}  // namespace HarnessChecks
