#pragma once
// The harness checks of the node senders' pacing: the due-packet and pass-budget rules, the
// wake-lateness histogram and a ring model of a sender starved for 300 ms (H34), and the hub's
// slot order, per-pass shares and a small model of the one-thread hub with members joining,
// leaving and a stalled hub, plus its statistics line (H45). Pure: no socket, thread or clock.
// Main thread (the harness run).
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H34 "phase3: sender pacing".
HarnessSelfTest::Outcome senderPacing();
// H45 "phase3: sender hub slots".
HarnessSelfTest::Outcome senderHubSlots();

}  // namespace HarnessChecks
