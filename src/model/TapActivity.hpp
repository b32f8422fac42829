#pragma once
// TapActivity: what arrives on the tap now: rears, wides, one flag per top row (front, middle,
// rear), the top rows the input badge currently holds, and whether a discrete multichannel
// signal arrives. Pure value; any thread but real-time.
#include <vector>

struct TapActivity {
  bool rears = false;
  bool wides = false;
  std::vector<bool> topRows;
  int latchedRows = 0;
  bool discrete = false;

  bool operator==(const TapActivity&) const = default;
};
