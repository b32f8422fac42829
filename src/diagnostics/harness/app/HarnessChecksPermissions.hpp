#pragma once
// The harness check of the permission rules the Setup sheet shows (H56): automation status codes
// to states, the state words, one action per state for every kind, the three privacy settings
// addresses (compared as text, never opened), the automation targets, the permission sentences
// and the Bluetooth note. Pure: nothing is asked of the system, read or written.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H56 "permission choreography".
HarnessSelfTest::Outcome permissionChoreography();

}  // namespace HarnessChecks
