/*
 * Renders a stereo mixture offline and, through the after-block hook, captures the extraction bus
 * once per block, so that lanes and captures describe the same render.
 */
#include "diagnostics/rendercore/HarnessProbedRender.hpp"

#include <algorithm>
#include <cstdint>

#include "diagnostics/rendercore/RealEngineFixtures.hpp"

namespace HarnessSelfTest {

ProbedRender renderProbed(const std::vector<float>& l, const std::vector<float>& r,
                          const std::vector<RoleSet>& roles, double separation, int skip,
                          bool b31OutsideLoop) {
  ProbedRender out;
  if (roles.empty()) return out;
  constexpr int kBlock = SepBusProbe::kHop;
  const int64_t frames = int64_t(std::min(l.size(), r.size()));
  // Rounds up to whole blocks: 1000 frames in blocks of 256 need 4 captures.
  out.probe.reserve((frames + kBlock - 1) / kBlock);

  const EngineState state = harnessState(
      {RealEngineFixtures::device("harnessDev", RealEngineFixtures::channels(roles))}, separation);
  SepBusProbe& probe = out.probe;
  out.lanes = renderBlocks(
      l, r, harnessPlanArgs(state), kBlock,
      [&](int frame, RealEngineFixtures::OfflineRender& render) {
        // Done before the first block only; the setting then stays for the whole render.
        if (frame == 0 && b31OutsideLoop) render.front->bus.setB31OutsideLoop(true);
      },
      [&](int, RealEngineFixtures::OfflineRender& render) { probe.capture(render.front->bus, kBlock); });
  // Trims the lanes alone, so the probe still starts at frame 0.
  trimLanes(out.lanes, skip);
  return out;
}

}  // namespace HarnessSelfTest
