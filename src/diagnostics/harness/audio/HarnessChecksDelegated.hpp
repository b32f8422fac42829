#pragma once
// The harness checks that hand their whole work to the offline evaluation instruments: each
// calls the case function its instrument provides for this run and reports the returned pass
// flag and detail unchanged, with the returned table (where the case has one) as the check's
// table lines. The run adds no fixture, threshold or text of its own. H65 leaves its golden run
// in LayoutGolden::lastRun, which H68, H71 and H72 reuse, so the table reports H65 before them;
// H67 receives the pass flags of H17 and H18 of the same run. Main thread (the harness run).
#include <array>

#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// The delegated checks' numbers, in report order.
inline constexpr std::array<int, 11> kDelegatedChecks = {62, 63, 64, 70, 65, 66, 67, 68, 71, 72, 73};

// H62 "separation metric set (step 1)": SepEval::harnessCase.
HarnessSelfTest::Outcome separationMetricSet();
// H63 "scene bus (read-only, step 1)": SceneEval::harnessCase.
HarnessSelfTest::Outcome sceneBus();
// H64 "B31 A/B (expander outside the loop)": SepEval::harnessABCase.
HarnessSelfTest::Outcome expanderOutsideLoop();
// H70 "sector lanes (part 1, off by default)": SectorEval::harnessCase.
HarnessSelfTest::Outcome sectorLanes();
// H65 "G-REG goldens (armed)": LayoutGolden::harnessCase (keeps its run in lastRun).
HarnessSelfTest::Outcome goldenLanes();
// H66 "G-ID plan fingerprint (armed)": LayoutGolden::planHarnessCase.
HarnessSelfTest::Outcome planFingerprint();
// H67 "H-add baseline (printed)": LayoutHAdd::harnessCase(h17, h18) with the run's flags.
HarnessSelfTest::Outcome additivityBaseline(const HarnessSelfTest::Handover& handover);
// H68 "G-POS/G-DIR baseline (printed)": LayoutGPos::harnessCase.
HarnessSelfTest::Outcome pointingBaseline();
// H71 "layout renderer (part 2, off by default)": LayoutRenderEval::harnessCase.
HarnessSelfTest::Outcome layoutRenderer();
// H72 "layout renderer step 5 (decorrelator, floor, pair)": DiffuseEval::harnessCase.
HarnessSelfTest::Outcome diffuseStage();
// H73 "engage/disengage crossfade": CrossfadeEval::harnessCase.
HarnessSelfTest::Outcome engageCrossfade();

}  // namespace HarnessChecks
