#pragma once
// The harness checks of the companion packages' manifest (H51), the accent hue of cover art
// (H52) and the busy-host watch (H53). Main thread (the harness run).
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H51 "companion update channel manifest". Writes only in its own "qy-h51-" + UUID folder,
// removed when it returns.
HarnessSelfTest::Outcome companionManifest();
// H52 "wave timeline art accent".
HarnessSelfTest::Outcome artAccent();
// H53 "busy-host margin watch".
HarnessSelfTest::Outcome busyWatch();

}  // namespace HarnessChecks
