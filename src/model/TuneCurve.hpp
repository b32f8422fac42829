#pragma once
// TuneCurve: a device's stored tuning response: three lists of equal length, the frequencies
// (Hz), the measured response (dB) and the correction (dB). Pure value; any thread but real-time.
#include <vector>

struct TuneCurve {
  std::vector<double> freq;
  std::vector<double> measured;
  std::vector<double> correction;

  bool operator==(const TuneCurve&) const = default;
};
