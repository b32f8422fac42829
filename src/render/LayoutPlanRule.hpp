#pragma once
// The plan builder's layout rule: with the layout renderer on, the layout decision runs with
// the build's failed-over set, additive law, force flag and the engine's decision memory; the
// plan stores the status, whether it engages and each front lane channel's row (a failed
// device the plan keeps while its gains glide to 0 keeps its last engaged rows). The ramp
// memory carries the rows of the last engaged plan and the layout generation:
//  - an engaged plan takes the next generation and its rows become the carried rows;
//  - the first plan after an engaged one that does not engage (switch off, gate closed)
//    takes the next generation and keeps the carried rows as its fade-out rows;
//  - a later rebuild takes the next generation and drops them, unless the kernel may still be
//    gliding them out: its report names a plan from the last engaged one up to, not
//    including, the latest build (the kernel has not rendered that build, so its e is old),
//    or its e is above 0; a report that names no plan of this line judges by e alone;
//  - a plan with the renderer off and nothing carried keeps the current generation.
//
// Threads: the control thread that builds plans (allocates).
#include "render/LayoutDecision.hpp"
#include "render/LayoutMemory.hpp"
#include "render/RenderPlan.hpp"

struct RenderPlanArgs;

// The layout row of a channel for a decision's lane.
LayoutChannel layoutChannelOf(const LayoutLaneRow& row, bool additive);

// Applies the layout rule to a plan whose devices are built.
void applyLayoutRule(RenderPlan& plan, const RenderPlanArgs& args, LayoutMemory* memory,
                     LayoutRampMemory* ramp);
