#pragma once
// The harness check of three small laws the live array leans on (H30): the pilot slot map gives
// every acoustic speaker of a routed set a distinct slot and never one to a network node (a
// randomised property over 300 routed sets), the per-node timing keys' lookup order and
// defaults (over the check's own in-memory model), and the stage slot table's spacing and
// lookups. Pure; main thread (the harness run).
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H30 "phase 1b: slot map, node keys, stage".
HarnessSelfTest::Outcome slotMapKeysStage();

}  // namespace HarnessChecks
