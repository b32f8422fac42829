#pragma once
// The harness check of node jitter margins (H46): how a margin resolves without an explicit one
// (node transport, the host's uplink and load, the global Wi-Fi default), the bound a pipeline
// delay and a zone lag put on it, how the node list stores and edits it, how margins enter the
// array's delay alignment, and that the global default "node.jitter.wifi.ms" is only read.
// Main thread (the harness run). It replaces the uplink and Wi-Fi default overrides around
// single reads, and the stored node list (with an in-memory text) and the list override for
// its list steps; every seam is put back on every path.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H46 "phase3: jitter margin".
HarnessSelfTest::Outcome jitterMargin();

}  // namespace HarnessChecks
