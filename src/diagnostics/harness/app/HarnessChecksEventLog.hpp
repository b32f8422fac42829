#pragma once
// The harness check of the event log (H38): the exact JSON line of one event and its inverse,
// the null id and empty number map, the rotation arithmetic, a real log driven past a tiny cap
// in the check's own temporary folder ("twk-h38-" + pid under TMPDIR, removed at the end), the
// day filter, the in-memory tail and its JSON form, and that no shared log is installed. Main
// thread (the harness run); the logs' writes run on their own queues and are flushed before
// anything is read.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H38 "phase3: events log".
HarnessSelfTest::Outcome eventsLog();

}  // namespace HarnessChecks
