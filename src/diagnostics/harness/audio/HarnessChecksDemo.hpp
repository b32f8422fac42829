#pragma once
// The harness check of the built-in demo programme (H57): the walk order and times, the silent
// lead-in and end, every lane silent outside its cues and sounding inside them, and, through the
// real engine core rendering offline into six one-role speakers, that each speaker leads its part
// of the walk, the bass speaker sounds, the front end reads the demo as discrete 5.1 while it
// plays and lets go after, nothing sounds after the end; then the roles' plain names. Main
// thread (the harness run); fresh plan, front end, core and demo source; nothing is written.
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H57 "install wizard demo programme".
HarnessSelfTest::Outcome demoProgramme();

}  // namespace HarnessChecks
