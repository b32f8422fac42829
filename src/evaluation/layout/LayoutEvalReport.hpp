#pragma once
// evaluation/layout: the offline render of the layout path and LAYOUT_EVAL over it: the render
// driver and plan snapshots, the golden programmes, lanes and plans with their recorded blocks
// (golden/), the additivity and pointing baselines and the lane comparisons.
//
// The LAYOUT_EVAL report: the step-0 instruments of layout-free rendering over the current role
// map, run offline through the production plan builder, render kernel and front end. Sections A
// (golden lanes), A2 (discrete-lane leak), B (plan fingerprints and weight tables), C (the
// additivity baseline) and D/D2 (the pointing baseline). Each line goes to standard output the
// moment it is made (one write and a flush per line); with record on, the recorded-block
// formats of the lane, plan and plan-extra blocks follow. Runs on the launching thread; long.
#include <functional>
#include <string>
#include <string_view>

namespace LayoutEval {

// The whole report; returns its lines (record blocks excluded) joined by line feeds.
std::string report(bool record);

// The same with the output going to `write` (one call per line, the line without its line
// feed; `flush` true for report lines, false for record-block lines).
std::string report(bool record, const std::function<void(std::string_view line, bool flush)>& write);

}  // namespace LayoutEval
