#pragma once
// diagnostics/harness/app: the harness checks of the application's services: lifecycle, event
// log, face and companion, phone calibration, household, updater, crash reports, permissions,
// tap installer, migration and Setup.
//
// The harness checks of the lifecycle rules: the mid-film join law and its two notices (H35),
// presence from the probe history, the asleep and dark grades, the lifecycle notices and the
// sender's address word (H36), and the debounce of a node's lip-sync lock with its notices
// (H37). Pure functions and fresh values; main thread (the harness run); nothing is written.
#include <cstdint>
#include <functional>

#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "model/Lifecycle.hpp"

namespace HarnessChecks {

// H35 "phase3: mid-film rule".
HarnessSelfTest::Outcome midFilmRule();
// H36 "phase3: sleep vs lost".
HarnessSelfTest::Outcome sleepVersusLost();
// H37 "phase3: lock hysteresis": lockHysteresisWith(LockHysteresis::update).
HarnessSelfTest::Outcome lockHysteresis();
// How H37 offers a reply to a debouncer: LockHysteresis::update on the given one.
using LockUpdate = std::function<Lifecycle::LockHysteresis::Verdict(Lifecycle::LockHysteresis& lock, bool locked,
                                                                   std::int64_t replySeq, Lifecycle::Time at)>;
// H37 over a given update: the debounce law of a node's lip-sync lock and its two notices.
HarnessSelfTest::Outcome lockHysteresisWith(const LockUpdate& update);

}  // namespace HarnessChecks
