#pragma once
// Section E of the layout-renderer evaluation: per-class additivity of joins. For every join
// case, each device already in the room is rendered alone and with the joiners (layout switch
// on, the case's force), per separation and leg; its BS.1770 loudness change per leg is printed
// as the additivity instrument's cells, and a device of a case engaged before and after whose
// phantom did not move must come out bit-identical.
//
// Besides decision 1's phantom retirement and the pair trigger, one more change of an existing
// device is relational by design, the bracket re-pan: every sector direction's weights sum to 1
// over the lanes that bracket it (a lane on the direction takes it whole, outside the lanes'
// span the outermost lane takes it), so a joiner that lands inside a direction's bracket, or
// beyond the lane that held a direction outside the span, takes its linear share of that
// direction from the lanes that had it. Giving the joiner the direction on top would play the
// direction twice, at two places, and move its image. At separation 0 the layout plays nothing,
// so the bit-identity check still holds there.
//
// Any control thread; renders synchronously on the calling thread.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"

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
  int repannedBoth = 0;      // device × separation entries declared as the bracket re-pan
  double worstRepan = 0;     // dB, lowest class-leg change among them (never above 0)
  bool finite = true;
};

// The bracket re-pan of a join: for each existing device of `base` whose lane weights moved
// between the fresh decisions of `base` and of `joined` (separation 1, the force flag) and only
// fell, the moved directions as "uid#index θ old → new" texts (θ the direction's angle, "%+.2f°";
// weights "%.3g"). A device whose weights rose or that lost a lane is not listed.
std::map<std::string, std::vector<std::string>> repans(const std::vector<LayoutDev>& base,
                                                      const std::vector<LayoutDev>& joined, bool force);

// The reason printed for a re-panned device: "the bracket re-pan: " + the texts joined by ", ".
std::string repanReason(const std::vector<std::string>& texts);

// HA1 and the four moved-R5 cases HA-L+10 … HA-L2−10, built afresh on every call.
std::vector<Join> namedHAdd();

// The bit-identity suffix of a device's lanes, base against joined: "  (lanes bit-identical)"
// (true) when every lane pair has equal fingerprints, else the "lanes differ" text (false).
std::pair<bool, std::string> identitySuffix(const std::vector<std::vector<float>>& base,
                                            const std::vector<std::vector<float>>& joined);

// The twelve join cases with `full`, J1 and J3 alone without.
HAdd hAdd(bool full);

}  // namespace LayoutRenderEval
