#pragma once
// Section C of the layout-renderer evaluation: the engaged positional renderer against the
// shipped role map where the two must agree. With the bus's confidence ceiling at 0 the engaged
// path has nothing to steer, so on rooms whose centre share sits on a centre device at 0° it
// must render exactly as the role map; at separation 0 the same holds with the ceiling free.
// Rooms where the paths need not agree are printed, not asserted (R4 with a leg-isolation check
// that explains its difference, a dragged centre, an L-role device at 0°, the inner pair
// alone). Also: the engaged render differs when the ceiling is free, takes the layout path by
// the first delivered sample, repeats bit for bit, and stays finite.
//
// Any control thread; renders synchronously on the calling thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/layout/LaneCompare.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"

namespace LayoutRenderEval {

struct Cont {
  double c0Worst = 0;     // worst max |engaged − shipped| of the asserted ceiling-0 renders
  double sep0Worst = 0;   // worst of the separation-0 renders
  bool engagedAll = true; // every counted engaged render on the layout path by delivered sample 0
  double fourC0 = 0;      // R4 at ceiling 0, separation 1 (printed)
  double differsAtC1 = 0; // R5 at separation 1 with the ceiling free
  bool deterministic = true;
  bool finite = true;     // every sample of every counted engaged render
  std::vector<std::string> lines;
};

// The part of one render result the sections keep.
struct R {
  std::vector<std::vector<float>> lanes;
  std::optional<int> lfFrom;
  float limiterMin = 1;
  std::vector<uint64_t> kernelNs;
  std::optional<int> lfBlock;
  std::vector<uint8_t> blocks;
  std::vector<std::string> laneKeys;
  std::vector<std::vector<std::string>> dirtyAt;
};
R keep(HarnessSelfTest::LayoutRenderResult&& r);

// Largest |engaged − (shipped − phantom)| over the lanes at the given indices and the samples
// the three lanes share.
double legResidual(const R& engaged, const R& shipped, const R& phantom, const std::vector<size_t>& lanes);

// Section C: twelve lines and the figures.
Cont continuity();

}  // namespace LayoutRenderEval
