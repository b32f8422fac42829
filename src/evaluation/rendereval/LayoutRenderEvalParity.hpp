#pragma once
// Section G of the layout-renderer evaluation: switching the layout renderer on changes only the
// routing, never a device's DSP class (high-pass flags, presence, ambience gain; the phantom
// fold flag and its sign per lane). The canonical golden rooms compare their switch-on plan with
// the switch-off plan; the engaged fixtures compare the engaged plan's class with the
// switch-off plan's and check that the engaged plan, fingerprinted without its layout fields,
// is the switch-off plan; R5 under the shared mixing law renders the same with the switch on
// and off.
//
// Any control thread; renders synchronously on the calling thread.
#include <string>
#include <vector>

#include "evaluation/layout/LayoutTypes.hpp"

namespace LayoutRenderEval {

// The DSP class of a plan: one line per device, then one per channel row.
std::vector<std::string> dspClass(const LayoutPlanSnapshot& s);

// The equal-class sentence, or "DSP CLASS DIFFERS".
std::string parity(const LayoutPlanSnapshot& a, const LayoutPlanSnapshot& b);

// The section's lines.
std::vector<std::string> parityLines();

}  // namespace LayoutRenderEval
