/*
 * Adapts the results of the evaluation instruments to the harness's Outcome. Each check runs one
 * instrument case and repacks what comes back, through fromPair where the case yields a pair and
 * fromResult where it yields a struct with pass, detail and table. Texts and tables are moved out
 * of the by-value result, so nothing is kept here between checks.
 */
#include "diagnostics/harness/audio/HarnessChecksDelegated.hpp"

#include <utility>

#include "evaluation/rendereval/CrossfadeEval.hpp"
#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/layout/LayoutGPos.hpp"
#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "evaluation/layout/LayoutHAdd.hpp"
#include "evaluation/rendereval/LayoutRenderEvalGates.hpp"
#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/sector/SectorEval.hpp"
#include "evaluation/separation/SeparationEval.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

// A case's (pass, detail).
Outcome fromPair(std::pair<bool, std::string> r) { return {r.first, std::move(r.second), {}}; }

// A case's pass flag, detail and table, whichever instrument's result type holds them.
template <typename Result>
Outcome fromResult(Result r) {
  return {r.pass, std::move(r.detail), std::move(r.table)};
}

}  // namespace

Outcome separationMetricSet() { return fromPair(SepEval::harnessCase()); }

Outcome sceneBus() { return fromPair(SceneEval::harnessCase()); }

Outcome expanderOutsideLoop() { return fromPair(SepEval::harnessABCase()); }

Outcome sectorLanes() { return fromPair(SectorEval::harnessCase()); }

Outcome goldenLanes() { return fromResult(LayoutGolden::harnessCase()); }

// Repacked by hand because only the gate's pass flag and detail are reported; the table stays
// empty.
Outcome planFingerprint() {
  LayoutGolden::PlanGate g = LayoutGolden::planHarnessCase();
  return {g.pass, std::move(g.detail), {}};
}

Outcome additivityBaseline(const HarnessSelfTest::Handover& handover) {
  // The two flags are only read here, so the run must have filled them in before this check
  // starts.
  return fromResult(LayoutHAdd::harnessCase(handover.h17Passed, handover.h18Passed));
}

Outcome pointingBaseline() { return fromResult(LayoutGPos::harnessCase()); }

Outcome layoutRenderer() { return fromResult(LayoutRenderEval::harnessCase()); }

Outcome diffuseStage() { return fromResult(DiffuseEval::harnessCase()); }

Outcome engageCrossfade() { return fromResult(CrossfadeEval::harnessCase()); }

}  // namespace HarnessChecks
