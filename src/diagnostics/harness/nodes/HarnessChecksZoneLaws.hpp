#pragma once
// The harness checks of whole-home zones' grades and delays: how a zone is graded, labelled and
// measured, that video mode never parks a zone and a zone that joins mid-film waits (H43), and
// that adding a zone never moves the array's delays or its published latency while the
// whole-home step moves the network members instead (H44). Pure functions; main thread (the
// harness run); one read of the standard settings, nothing written.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H43 "phase5: zone grade + laws".
HarnessSelfTest::Outcome zoneGradeLaws();
// H44 "phase5: alignment identity".
HarnessSelfTest::Outcome alignmentIdentity();

}  // namespace HarnessChecks
