#pragma once
// The harness checks of the laws the layout rendering and its evaluation rest on: the
// listening-test power table (H11), conservation of a centre lane and of a stacked channel
// (H12), the energy and velocity vectors of simple pans (H13), the cue, nonlinearity and
// colouration metrics (H14), the decay of a diffusion allpass (H15), the additive law (H17),
// the voice without a centre lane (H18), the continuity of the separation morph on odd
// topologies (H19), and the cost of a small fully connected layer against the render budget
// (H16). Renders go through HarnessSelfTest::render (one fixture device, one channel per role
// set, skip 24 000). Every comparison is strict and a NaN figure never passes. Nothing is
// stored and no setting or file is touched. Main thread (the harness run).
#include <functional>
#include <vector>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "model/Role.hpp"

namespace HarnessChecks {

// H11 "ABX power table": abxPowerTableWith(Harness::binomial).
HarnessSelfTest::Outcome abxPowerTable();
// The listening-test table H11 holds: Harness::binomial's arguments (trials, alpha, the true
// success rate) and result.
using BinomialTable = std::function<Harness::BinomialTest(int n, double alpha, double pTrue)>;
// H11 over a given table: 16 trials need 12 right and 40 need 26 at alpha 0.05, and the power of
// 16 trials at 0.75 lies in (0.55, 0.72).
HarnessSelfTest::Outcome abxPowerTableWith(const BinomialTable& binomial);
// H12 "conservation & pressure equivalence": conservationWith(HarnessSelfTest::render).
HarnessSelfTest::Outcome conservation();
// H12 over a given render: a three-tone programme in both inputs at separation 1 gives a C lane
// 6.02 dB (±0.9) over the input (the pair sum) and a C+L+RL lane within 0.6 dB of it.
HarnessSelfTest::Outcome conservationWith(const HarnessSelfTest::Renderer& render);
// H13 "Gerzon vectors (B23)".
HarnessSelfTest::Outcome gerzonPans();
// H14 "cue/nonlin/colouration (B23)".
HarnessSelfTest::Outcome cueMetrics();
// H15 "diffusion ring bound (B23)".
HarnessSelfTest::Outcome diffusionRing();
// H17 "additive law (no lane changes on add)". Its pass flag goes on to H67.
HarnessSelfTest::Outcome additiveLaw();
// H18 "no-centre array keeps the voice (B31)". Its pass flag goes on to H67.
HarnessSelfTest::Outcome noCentreVoice();
// H19 "morph continuity on odd topologies (additive)".
HarnessSelfTest::Outcome morphContinuity();
// H16 "BNNS inference spike (B29)": the time per apply of an (8, 4) fully connected layer.
HarnessSelfTest::Outcome inferenceSpike();

// ---- the render figures of H17, H18 and H19 ----

// The integrated loudness of each lane alone of a render of the item's l and r, each * 0.35,
// in lane order.
std::vector<double> laneLUFS(const Harness::Item& item, const std::vector<RoleSet>& roles, double separation);

// The level (dB) of the sample-wise sum of the lanes of a render of (l, r) whose role sets pass
// the filter (every lane when it is empty). The sum is as long as the first lane; each lane adds
// its first min(lane, sum) samples. -200 when the render gives no lane.
double sumDB(const std::vector<float>& l, const std::vector<float>& r, const std::vector<RoleSet>& roles,
             double separation, const std::function<bool(RoleSet)>& filter = nullptr);

}  // namespace HarnessChecks
