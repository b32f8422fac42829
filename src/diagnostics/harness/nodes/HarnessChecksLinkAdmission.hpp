#pragma once
// The harness check of how network nodes share the uplink budget (H29): the wire rates of the
// stream tiers, the admission verdict of a joining node, the tier assignment of the playing
// nodes, the budget override, seniority between staged nodes, withholding a stream from the
// sent total, the seniority snapshot and the lanes a lighter stream cuts. Main thread (the
// harness run); borrows the sent-tier book and the budget override and puts them back.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H29 "phase 1a: link admission".
HarnessSelfTest::Outcome linkAdmission();

}  // namespace HarnessChecks
