#pragma once
// The harness check of the zone fields of the node list (H42): how they are stored and parsed,
// which edits and hellos keep them, the refusals, the floor and ceiling of a zone's lag, the
// bound a node's own pipeline puts on it, a zone's reduced link tier, the whole-home step and
// the ring of zone places on the stage. Main thread (the harness run); takes the node list's
// four seams over and puts them back, and mints keys only inside its own temporary folder.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H42 "phase5: zone entry + bound".
HarnessSelfTest::Outcome zoneEntryBound();

}  // namespace HarnessChecks
