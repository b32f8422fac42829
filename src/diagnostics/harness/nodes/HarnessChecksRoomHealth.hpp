#pragma once
// The harness check of the 30-minute room-health record (H49): the ring, the mapping of grade
// classes to health classes, the one-sample-a-second gate, and the summaries of three fed
// recorders (a room with two nodes and a host on Wi-Fi, a busy host, an idle array's 8-second
// ticks) with their likely causes and the remote's dictionary. Fresh recorders; main thread
// (the harness run); nothing is written.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H49 "room health 30-min model".
HarnessSelfTest::Outcome roomHealthModel();

}  // namespace HarnessChecks
