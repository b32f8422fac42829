#pragma once
// The harness checks of the node list and the tier offer: how stored node-list texts parse,
// which hosts get ".local", the playing order, the shared status probes, the emptied-list law
// (H27), and the port rules, lookups through the list override, the status-line offer and the
// trimming of node lanes (H28). Main thread (the harness run).
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H27 "plural plumbing: node list". Leaves the probes of "net:h27-a" and "net:h27-b"
// registered and unpolled.
HarnessSelfTest::Outcome nodeList();
// H28 "phase 1a: port/negotiation". Replaces the list override only between its lookups.
HarnessSelfTest::Outcome portNegotiation();

}  // namespace HarnessChecks
