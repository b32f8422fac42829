#pragma once
// Section E of the layout-renderer evaluation: per-class additivity of joins. For every join
// case, each device already in the room is rendered alone and with the joiners (layout switch
// on, the case's force), per separation and leg; its BS.1770 loudness change per leg is printed
// as the additivity instrument's cells, and a device of a case engaged before and after whose
// phantom did not move must come out bit-identical.
//
// Any control thread; renders synchronously on the calling thread.
#include <string>
#include <utility>
#include <vector>

#include "evaluation/LayoutRenderEvalFixtures.hpp"

namespace LayoutRenderEval {

struct HAdd {
  std::vector<std::string> lines;
  int bothEngaged = 0;
  double worstBoth = 0;  // dB
  int bitIdenticalBoth = 0;
  int devicesBoth = 0;
  int cfMovedBoth = 0;
  double worstAllCf = 0;    // dB
  double worstChanged = 0;  // dB
  bool finite = true;
};

// HA1 and the four moved-R5 cases HA-L+10 … HA-L2−10, built afresh on every call.
std::vector<Join> namedHAdd();

// The bit-identity suffix of a device's lanes, base against joined: "  (lanes bit-identical)"
// (true) when every lane pair has equal fingerprints, else the "lanes differ" text (false).
std::pair<bool, std::string> identitySuffix(const std::vector<std::vector<float>>& base,
                                            const std::vector<std::vector<float>>& joined);

// The twelve join cases with `full`, J1 and J3 alone without.
HAdd hAdd(bool full);

}  // namespace LayoutRenderEval
