#pragma once
// The harness check of delivery holes and the notices around them (H48): when a jump of a
// node's skip counter is a hole and how long it was, what the status record keeps of the last
// one, the wording of the hole notice, the dwell, queueing, stickiness and cap of the toast
// queue, and which tap layouts carry heights. Pure; main thread (the harness run).
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H48 "delivery holes + reconnect gate".
HarnessSelfTest::Outcome deliveryHoles();

}  // namespace HarnessChecks
