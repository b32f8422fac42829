#pragma once
// CorrectionFitSteps: the steps both correction fits take for each section — the width of the
// worst deviation and the shrinking of a boost to its limits — and the limits they share.
// Any thread but the real-time ones (they allocate).
#include <cstddef>
#include <functional>
#include <vector>

#include "measure/MeasureDSP.hpp"

namespace MeasureDSP::CorrectionFitSteps {

// Largest boost a fit may apply anywhere, in dB.
constexpr double kMaxBoostDB = 4.0;
// A band whose deepest fine bin lies this far under its average is a null: never boosted...
constexpr double kNullDepthDB = 10.0;
// ...and lifted by no more than this in all.
constexpr double kMaxIntoNullDB = 1.0;
// A deviation (or a section's gain) under this is not worth a section.
constexpr double kStopDB = 0.5;

// Where the deviation around grid bin `at` falls to `half` on either side: frequencies
// interpolated between grid points, the last bins looked at, and the Q of that width.
struct PeakWidth {
  double fLeft = 0, fRight = 0;
  std::size_t jLeft = 0, jRight = 0;
  double q = 0;
};

// dev(i) is the deviation on bin i, signed so that the peak at `at` is positive; only the
// first n bins are looked at.
PeakWidth halfWidth(const std::vector<double>& freqs, std::size_t n,
                    const std::function<double(std::size_t)>& dev, std::size_t at, double half);

// Shrinks a boosting peaking section at fc until corr plus its lift stays within kMaxBoostDB on
// every grid bin (the first corr.size() ones) and within kMaxIntoNullDB on the noBoost ones; gives up once the gain falls under
// kStopDB. row and gain are updated together.
void limitBoost(Row& row, double& gain, double fs, double fc, double q, const std::vector<double>& freqs,
                const std::vector<double>& corr, const std::vector<bool>& noBoost);

}  // namespace MeasureDSP::CorrectionFitSteps
