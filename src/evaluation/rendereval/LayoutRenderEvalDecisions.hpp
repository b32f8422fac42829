#pragma once
// The layout-renderer evaluation's decision sections: for fixed rooms, dragged centres and
// dense grids of three-front rooms, what the render core's layoutDecide makes of the room (no
// audio). Section A lists every decision with its lane rows; A1 drags R5's centre device across
// the centre band's and the gate's thresholds, fresh and with a decision memory, and reads R5
// on a 16:10 stage; A2 counts where the coverage gate opens and which rooms engage, and sweeps
// the gate's opening threshold.
//
// Pure functions of their arguments; any control thread. threeFrontLines runs its decisions
// on up to three worker threads and joins them before it returns.
#include <optional>
#include <string>
#include <vector>

#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "render/LayoutDecision.hpp"

namespace LayoutRenderEval {

// The decision of a device list at separation 1 (presence and compressor off), no failed
// devices, additive on, force off, with the given memory (null: fresh) and coverage floor.
LayoutPlanDecision decide(const std::vector<LayoutDev>& devs, LayoutMemory* memory = nullptr,
                          double coverFloor = LayoutLaw::kGateOpen);

// "<id>: cover (…) min x · gate open|closed · canonical yes|no · engaged yes|no", fresh.
std::string decisionLine(const std::string& id, const std::vector<LayoutDev>& devs);

// Section A's rooms: P1 … P6, T3, R5, R4, F1d, F2d, F6d, then "J1 joined" … "J7 joined".
std::vector<Fix> decisionFixtures();

// Section A: per room its decision line with its name, then one line per lane row.
std::vector<std::string> decisionLines();

// A1's status text: "C a centre device|full tent, min x, gate open|closed[ (held)], engaged
// yes|no", reading the first row whose uid is "C" (full tent when there is none).
std::string centreStatus(const LayoutPlanDecision& d);
// A1's "C row at …" line for a drawn angle, or none when the decision has no "C" row.
std::optional<std::string> centreRowLine(double a, bool held, const LayoutPlanDecision& d);

// Section A1.
std::vector<std::string> centreRuleLines();

// Section A2.
std::vector<std::string> threeFrontLines();

}  // namespace LayoutRenderEval
