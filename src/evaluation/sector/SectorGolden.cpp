// The sector checks on the recorded golden mixture: the fingerprints of the twelve shipped lanes
// with the sectors off, on and toggled, the six call schedules and the switch lifecycle.
#include "evaluation/scene/SceneBusGolden.hpp"
#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/sector/SectorEval.hpp"

namespace SectorEval {

namespace {

// Lanes are paired with the recorded table by position, so a missing or reordered lane lowers the
// count; a full match is 12.
int matched(const std::vector<SceneBusGolden::Lane>& lanes) {
  const std::vector<SceneBusGolden::Lane>& golden = SceneEval::golden();
  int count = 0;
  for (size_t j = 0; j < lanes.size() && j < 12 && j < golden.size(); ++j)
    count += SceneBusGolden::matches(lanes[j], golden[j]) ? 1 : 0;
  return count;
}

}  // namespace

// Gives each of the three runs its own bus, so no filter or fade state carries over. off, on and
// tog count matches against the recorded table, while equal compares the runs with one another.
Prints fingerprints() {
  Prints p;
  std::vector<SceneBusGolden::Lane> off, on, tog;
  {
    ExtractionBus bus(48000.0);
    off = SceneBusGolden::run(bus);
    p.offHops = bus.harnessSectorHops();
  }
  {
    ExtractionBus bus(48000.0);
    bus.sectorFlag.store(true);
    on = SceneBusGolden::run(bus, [&](int i) {
      // Energy is summed from callback 1 onwards; a nonzero total shows that the sector lanes
      // carried signal.
      if (i < 1) return;
      for (int k = 0; k < 5; ++k) {
        const float* s = bus.secLane(k);
        for (int a = 0; a < SceneBusGolden::kFrames; ++a) p.onEnergy += double(s[a]) * double(s[a]);
      }
    });
    p.onHops = bus.harnessSectorHops();
  }
  {
    ExtractionBus bus(48000.0);
    tog = SceneBusGolden::run(bus, [&](int i) {
      // The switch flips every 37 calls: off for 0–36, on for 37–73, off again from 74. The change
      // is counted before the store, which would hide it.
      const bool want = (i / 37) % 2 == 1;
      if (want != bus.sectorFlag.load()) ++p.toggles;
      bus.sectorFlag.store(want);
    });
  }
  p.off = matched(off);
  p.on = matched(on);
  p.tog = matched(tog);
  for (const auto& [label, lanes] : {std::pair<const char*, const std::vector<SceneBusGolden::Lane>*>{"on", &on},
                                     {"toggled", &tog}}) {
    for (size_t i = 0; i < off.size() && i < lanes->size(); ++i)
      if (!SceneBusGolden::sameSamples(off[i], (*lanes)[i])) p.differing.push_back(off[i].name + " (" + label + ")");
    // The loop above stops at the shorter list, so a differing lane count must be reported
    // separately or it would pass as equal.
    if (lanes->size() != off.size()) p.differing.push_back(std::string("lane count (") + label + ")");
  }
  p.equal = p.differing.empty();
  return p;
}

std::vector<PathResult> shippedPaths() {
  const SceneBusGolden::Mixture m = SceneBusGolden::mixture();
  return schedulePaths(m.l, m.r);
}

Lifecycle lifecycle() {
  const SceneBusGolden::Mixture m = SceneBusGolden::mixture();
  return lifecycleOf(m.l, m.r);
}

}  // namespace SectorEval
