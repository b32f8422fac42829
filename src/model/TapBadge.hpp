#pragma once
// TapBadge: the short format badge of the tap input ("5.1", "7.1.4", "9.1.6"). Pure; any thread
// but real-time.
#include <string>

namespace TapBadge {

// "9.1" when wides, else "7.1" when rears, else "5.1"; with activeTopRows ≥ 1, "." and
// 2 × min(activeTopRows, 3) are appended ("5.1.6" for 7 rows).
std::string code(bool rears, bool wides, int activeTopRows);

}  // namespace TapBadge
