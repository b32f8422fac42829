#pragma once
// Section A2 of the layout report: what of the stereo composition is left on the lanes of a
// discrete programme after the crossfade to the discrete feed. Each discrete golden case is
// rendered again with the crossfade gain pinned at 1 once its target engages (the discrete feed
// alone, D), and the residual lane - dmC * D is measured per lane over a window from the
// engagement to the end; a control repeats it on F6's devices with every tuneFLo at 30 Hz.
// Synchronous on the caller's thread; renders only through the offline render driver.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"

namespace LayoutEval {

// One lane measured against its pinned partner from sample `from`.
struct LaneLeak {
  double resReLane = 0;   // dB
  double compReLane = 0;  // dB
  double laneDBFS = 0, resDBFS = 0;
  double peak = 0;
  bool fed = false;  // the pinned lane carries a discrete feed over the window
};

// Absent when from >= the shorter length.
std::optional<LaneLeak> measureLane(const std::vector<float>& lane, const std::vector<float>& pinned,
                                    float dmC, int from);

// A render of devices over an input at a separation, the crossfade pinned or not, with the
// golden arguments otherwise.
using LeakRender = std::function<HarnessSelfTest::LayoutRenderResult(
    const std::vector<LayoutDev>&, const LayoutInput&, double separation, bool pinDiscrete)>;

// The section's lines, heading included, over section A's case runs.
std::vector<std::string> discreteLeak(const std::vector<LayoutGolden::CaseRun>& runs);
std::vector<std::string> discreteLeak(const std::vector<LayoutGolden::CaseRun>& runs,
                                      const LeakRender& render);

// "discCur a[…b] (1 − discCur … dB; 20·log10 discCur … dB)" over the finite values of discCur;
// "discCur n/a" without one.
std::string discLabel(const LayoutGolden::CaseRun& run);

}  // namespace LayoutEval
