#pragma once
// The harness checks of the program's household services: the household monitor's pure rules
// (H50), the updater end to end over file addresses (H58), the crash-report rules and folder
// (H59) and the one-time settings migration over private fixtures (H74). Main thread (the
// harness run); files only inside each check's own temporary folder.
#include <filesystem>

#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H50 "household: sleep/wake, audio restart, orphan, single instance".
HarnessSelfTest::Outcome householdRules();
// H58 "mac app updater".
HarnessSelfTest::Outcome appUpdater();
// H59 "crash reports (pure)".
HarnessSelfTest::Outcome crashReports();
// H59 with its report steps in the given folder (crashReports() passes a fresh uuid-named folder
// under the temporary folder and removes it after).
HarnessSelfTest::Outcome crashReportsIn(const std::filesystem::path& work);
// H74 "rebrand migration (once)".
HarnessSelfTest::Outcome settingsMigration();

}  // namespace HarnessChecks
