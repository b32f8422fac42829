#pragma once
// The lens diagnostic (LENS_DIAG): lettered probes that render test tones and corpus programmes
// through small hand-made device lists and print how the array treats the same sound spread
// over more devices, asymmetric role sets, a mono lane beside a pair, a mute or failover in
// mid-play, bass- and centre-only devices and the centre-solo switch. Figures only.
//
// Threads: synchronous on the calling thread; keeps nothing between calls; allocates freely.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "diagnostics/reports/TopologyDiag.hpp"
#include "model/Role.hpp"

namespace LensDiag {

// One fixture device: one role list per output channel, and whether it is audible.
struct D {
  std::string uid;
  std::vector<std::vector<Role>> chans;
  bool audible = true;
};

// The harness render (leveler off, neutral voicing) over the fixture devices, with `failed`
// failed over. With swapAt, the first block starting at or after that frame renders with a
// second plan: swapDevs (or devs) with the first plan's channel offsets and total, swapFailed
// failed over and the same carried states (a device absent from devs gets no offset and is
// left out). soloC sets the front end's centre-solo switch before the first block.
HarnessSelfTest::RenderLanes render(const std::vector<float>& l, const std::vector<float>& r,
                                    const std::vector<D>& devs, double sep, const std::set<std::string>& failed,
                                    std::optional<int> swapAt, const std::optional<std::vector<D>>& swapDevs,
                                    const std::set<std::string>& swapFailed, bool soloC, int skip);

// n samples of amp * sin(f * 6.283185 * i / 48000) in single precision.
std::vector<float> tone(int n, float f, float amp);

// Energy in dB of a signal (-999 for an empty one, -160 for silence).
double energyDB(const std::vector<float>& x);

// The switch-survivor probe of the first lane around switch frame b (renders skipping 12,000):
// writes the "(d)" line and the array-sum window line.
void survivorProbe(TopologyDiag::LineWriter& p, const std::string& name, const HarnessSelfTest::RenderLanes& lanes,
                   int b);

// The report: "LENS_DIAG" (kept, not written), then every probe line, each written live.
std::string run();

}  // namespace LensDiag
