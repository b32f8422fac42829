#pragma once
// The device-count bisect report (TOPO2): one short programme through one to seven clean
// one-role devices, then the corpus through five fixed topologies that separate the user's
// roles from the user's trims, with a lag-compensated projection per lane, the coherent sum, an
// in-room sum through simulated room responses and the array balance, and a summary over the
// corpus. Figures only.
//
// Threads: synchronous on the calling thread; keeps nothing between calls; allocates freely.
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/rendercore/HarnessRender.hpp"

namespace TopologyDiag2 {

struct LagProjection {
  double gL = 0, gR = 0, expl = 0;
  int lag = 0;
};

// The lag (0...maxLag) at which y best matches the mid of A and B (correlation every 7th sample
// over at most 96,000 samples; the first strictly largest |c| wins), then y from that lag
// projected on A and B. A window under 4,801 samples gives (0, 0, 0, 0).
LagProjection projectLag(const std::vector<float>& y, const std::vector<float>& A, const std::vector<float>& B,
                         int maxLag);

// The lanes played into a simulated room: lane i through a response with seed seed0 + 977 i,
// direct delay 120 + 37 i samples, 4,800 samples long.
std::vector<float> roomSum(const HarnessSelfTest::RenderLanes& lanes, uint64_t seed0);

// The largest absolute value (0 for none).
double maxAbs(const std::vector<double>& xs);
// The most negative value, the largest loss (0 for none).
double worstLoss(const std::vector<double>& xs);

// The report; every line is written live as it is made and the whole text returned.
std::string run();

}  // namespace TopologyDiag2
