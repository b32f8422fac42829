#pragma once
// The harness check of the member grade ladder (H32): for 26 tabled grading inputs the class,
// link class, label and reason, then the cross-laws every grade keeps (a sentence without
// retired wording, a badge that fits its chip and keeps its class, the plain latency and
// deadline thresholds, grading through a device's entry point agrees), the ladder's over-states
// never changing the link class, the remote-state form of a grade and two fixed node badges.
// Pure; main thread (the harness run).
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H32 "phase 1b: grades".
HarnessSelfTest::Outcome grades();

}  // namespace HarnessChecks
