#pragma once
// The harness check of node signing (H31): the tag of a signed audio frame against a stored
// known answer, signing and verifying in place and the refusals of tampered frames, a wrong key
// and a frame with no body, the signed time request, the key-file parser, the status-line
// parsers (authentication counters, integer clamps, the session nonce), the session key against
// a stored known answer, the refusal watch and the key-table hook. Main thread (the harness
// run); it leaves the key table as it found it and writes nothing.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H31 "phase 1b: signing".
HarnessSelfTest::Outcome signing();

}  // namespace HarnessChecks
