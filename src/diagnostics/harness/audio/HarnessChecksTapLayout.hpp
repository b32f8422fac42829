#pragma once
// The harness check of the tap layout (H61): the tap map built from channel labels and its
// flattened indices, the layouts declared for 16 and 12 channels, the maps of the known layout
// tags and of channel descriptions, the refusal of bitmaps, identity tables and broken beds, the
// unread channels, the bed width and the pair-fold law, the format badge, heights, the layout
// choice, the names of label tables and the layout report's line for each outcome. Main thread
// (the harness run); pure: nothing is written and nothing outlives the check.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "model/TapMap.hpp"

namespace HarnessChecks {

// H61 "tap layout: map, tags, badge, choice".
HarnessSelfTest::Outcome tapLayout();

}  // namespace HarnessChecks

// Steps of the check that the tests feed with broken inputs.
namespace HarnessTapLayout {

using Labels = std::vector<std::string>;

// The 9.1.6 map's checks over a made map: "916 nil" alone when there is none, else its finer
// labels ("916 bed", "916 rears", "916 wides", "916 tops", "916 shape", "916 indices").
void map916(const std::optional<TapMap>& map, Labels& fail);

// The badge grammar's nine rows over a badge rule; a row that differs adds "badge " and the
// wanted badge.
using BadgeRule = std::function<std::string(bool rears, bool wides, int activeTopRows)>;
void badges(const BadgeRule& code, Labels& fail);

}  // namespace HarnessTapLayout
