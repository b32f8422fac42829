/*
 * Reports the settings migration check as not built, running nothing.
 */
#include "diagnostics/HarnessChecksHousehold.hpp"

namespace HarnessChecks {

HarnessSelfTest::Outcome settingsMigration() { return HarnessSelfTest::notBuilt(); }

}  // namespace HarnessChecks
