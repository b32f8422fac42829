#pragma once
// The harness checks of the TV face: the snapshot's keys, gates, title and age laws, the image
// ledger and the face host's art cache on two serial queues of its own (H39); the cover-art size
// cap and fit arithmetic (H40); the face URL, the beacon frame and its wire form, the asset path
// rules, content types and the real assets folder (H41). Main thread (the harness run).
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H39 "phase4: face snapshot". Waits at most 5 s for each art encode.
HarnessSelfTest::Outcome faceSnapshot();
// H40 "phase4: art cap".
HarnessSelfTest::Outcome faceArtCap();
// H41 "phase4: beacon + assets". Reads only whether "fonts/fonts.css" exists under the real root.
HarnessSelfTest::Outcome faceBeaconAssets();

}  // namespace HarnessChecks
