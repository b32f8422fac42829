#pragma once
// Plan sensitivity: two audits that the plan fingerprint (layoutSnapshot) reacts to every
// value it claims to cover. Each builds one plan from fixture devices with the production plan
// builder, takes its numeric fingerprint as the base, makes copies through layoutCopy that each
// differ in exactly one value (a float raised one unit in the last place toward +infinity, a
// flag negated, an index raised by one), and counts the copies whose fingerprint changed; one
// unedited copy shows that copying alone keeps it. The copies share the base plan's carried
// state and are only snapshotted, never rendered.
//
// Threads: synchronous on the caller's thread; shares nothing with a running engine.
#include <vector>

#include "evaluation/layout/LayoutPlanSnapshot.hpp"
#include "evaluation/layout/LayoutTypes.hpp"
#include "render/RenderPlan.hpp"

namespace HarnessSelfTest {

struct LayoutSensitivity {
  int changed = 0;  // channel weight and role-flag edits that changed the fingerprint
  int total = 0;    // 27 per channel
  bool identity = false;
  int indexChanged = 0;
  int indexTotal = 0;  // one per channel
  int deviceChanged = 0;
  int deviceTotal = 0;  // two per device (ambience and exciter gains)
  int planChanged = 0;
  int planTotal = 0;  // the separation edit
  LayoutFieldAudit audit;
};

struct LayoutLfSensitivity {
  int changed = 0;
  int total = 0;  // 13 per channel with a layout row, plus the engaged flip
  bool engaged = false;  // the base plan's flag
};

// The plan audit, with the layout path off.
LayoutSensitivity layoutPlanSensitivity(const std::vector<LayoutDev>& devs, double separation);

// The plan audit of an already built plan (the edits and counts above, on `plan`).
LayoutSensitivity layoutPlanSensitivity(const RenderPlan& plan);

// The layout audit: a plan built with the layout path on at separation 1 (force passed to the
// builder); each layout weight and flag edited, then the engaged flag flipped.
LayoutLfSensitivity layoutLfSensitivity(const std::vector<LayoutDev>& devs, bool force);

// One unit in the last place toward +infinity (+-0 to the smallest subnormal, -inf to the most
// negative finite value; +inf and NaN unchanged).
float ulpUp(float x);

}  // namespace HarnessSelfTest
