#pragma once
// The harness check of node hellos and forgets (H33): how the node list is born, grows and
// shrinks, id normalisation and refusals, the opt-in Pi row, the primary and zone laws, key
// files and their modes, the local-network law and hostile ids. Main thread (the harness run).
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H33 "phase 1b: hello/forget". Works on an in-memory node list and a key folder under its own
// "twk-h33-" + pid folder; every node seam it replaces is back, and the folder gone, when it
// returns. Prints one "H33 empty-store writer ..." line to standard output for each edit that
// writes to an empty list.
HarnessSelfTest::Outcome nodeHelloForget();

}  // namespace HarnessChecks
