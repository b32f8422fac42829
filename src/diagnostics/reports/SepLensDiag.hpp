#pragma once
// The separation lens (HarnessSelfTest::sepLensDiag): a figures-only look at what separation 1
// does to timbre and image against separation 0, over the synthetic corpus. Sections A to D read
// the extraction bus's own left, right and centre lanes; E and F render the corpus through a
// fixed three-speaker topology with the production plan builder, front end and render kernel.
// Every line goes to standard output the moment it is made (flushed), so the first sections show
// while the later renders run. Nothing passes or fails.
//
// Threads: the calling thread; no audio hardware.
#include <string>

namespace HarnessSelfTest {

// Prints the report line by line and returns the empty text.
std::string sepLensDiag();

}  // namespace HarnessSelfTest
