// Biquad rows and the first-generation correction fit.
#include <algorithm>
#include <cmath>
#include <complex>

#include "measure/CorrectionFitSteps.hpp"
#include "platform/MathConstants.hpp"
#include "measure/MeasureDSP.hpp"

namespace MeasureDSP {

using namespace CorrectionFitSteps;

namespace {
// Bounds the sections of one fit; the fit loop also allows twice this many passes.
constexpr int kMaxSections = 12;

}  // namespace

// Row order is b0, b1, b2, a0, a1, a2. row[3] is taken to be 1 and never read, so rows must be
// normalised. The added 1e-12 stops a perfect zero at -240 dB.
double rowMagnitudeDB(const Row& row, double f, double fs) {
  if (row.size() < 6) return 0;
  const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f / fs);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> num = row[0] + row[1] * z1 + row[2] * z2;
  const std::complex<double> den = 1.0 + row[4] * z1 + row[5] * z2;
  return 20.0 * std::log10(std::abs(num) / std::max(std::abs(den), 1e-15) + 1e-12);
}

double rowsMagnitudeDB(const std::vector<Row>& rows, double f, double fs) {
  double sum = 0;
  // Sections run in series, so their gains in dB add.
  for (const Row& r : rows) sum += rowMagnitudeDB(r, f, fs);
  return sum;
}

Row peakingRow(double fs, double f0, double gainDB, double q) {
  // Dividing by 40 gives the square root of the linear gain, as A acts once in the numerator and
  // once in the denominator. At f0 the gain is A squared: 4 dB gives A = 1.259 and 1.585 in all.
  const double A = std::pow(10.0, gainDB / 40.0);
  const double w0 = 2.0 * kPi * f0 / fs;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha / A;
  return {(1.0 + alpha * A) / a0, -2.0 * std::cos(w0) / a0, (1.0 - alpha * A) / a0, 1.0,
          -2.0 * std::cos(w0) / a0, (1.0 - alpha / A) / a0};
}

// A greedy fit: each pass finds the worst remaining deviation, shapes one section against it and
// adds that section's response to corr, so the next pass sees what is left. Fewer than three
// usable bins give no rows.
std::vector<Row> fitCorrection(const std::vector<double>& freqs, const std::vector<double>& respDB,
                               double fs, double fLo, double fHi,
                               const std::vector<double>& nullDB) {
  std::vector<Row> rows;
  const std::size_t n = std::min(freqs.size(), respDB.size());
  std::vector<std::size_t> band;
  for (std::size_t i = 0; i < n; ++i)
    if (freqs[i] >= fLo && freqs[i] <= fHi && freqs[i] < fs / 2) band.push_back(i);
  if (band.size() < 3) return rows;
  const double ref = medianOver(freqs, respDB, 400, 2000);
  std::vector<double> rel(n);
  for (std::size_t i = 0; i < n; ++i) rel[i] = respDB[i] - ref;
  std::vector<double> corr(n, 0.0);
  std::vector<bool> noBoost(n, false);
  for (std::size_t i = 0; i < n && i < nullDB.size(); ++i)
    noBoost[i] = respDB[i] - nullDB[i] > kNullDepthDB;

  // The pass limit is separate from the row limit because a pass may only mark a bin and add no
  // row.
  for (int iter = 0; iter < kMaxSections * 2 && static_cast<int>(rows.size()) < kMaxSections;
       ++iter) {
    std::vector<double> d(n), inBand;
    for (std::size_t i = 0; i < n; ++i) d[i] = rel[i] + corr[i];
    for (std::size_t i : band) inBand.push_back(d[i]);
    std::sort(inBand.begin(), inBand.end());
    // The target level is taken anew each pass, since the sections so far have moved the median.
    const double level = trueMedian(inBand);
    // The largest deviation that may still be corrected.
    std::size_t at = n;
    double worst = 0;
    for (std::size_t i : band) {
      const double e = d[i] - level;
      // Only dips are skipped on a noBoost bin; a peak there may still be cut.
      if (e < 0 && noBoost[i]) continue;
      if (std::fabs(e) > std::fabs(worst)) {
        worst = e;
        at = i;
      }
    }
    if (at == n || std::fabs(worst) < kStopDB) break;
    // Width: where the deviation falls to half on either side.
    auto dev = [&](std::size_t i) { return (d[i] - level) * (worst > 0 ? 1.0 : -1.0); };
    const double q = halfWidth(freqs, n, dev, at, std::fabs(worst) / 2).q;
    // Cuts may go deeper than boosts: a peak of 20 dB gets -15, and a dip of 6 dB gets +4.
    double gain = std::clamp(-worst, -15.0, kMaxBoostDB);
    Row row = peakingRow(fs, freqs[at], gain, q);
    if (gain > 0) {
      limitBoost(row, gain, fs, freqs[at], q, freqs, corr, noBoost);
      if (gain < kStopDB) {
        // Marks the dip so the next pass looks elsewhere; without this it would pick the same bin
        // again.
        noBoost[at] = true;
        continue;
      }
    }
    rows.push_back(row);
    // Covers the whole grid, not just the band, because a section's skirts reach outside it and
    // limitBoost checks every bin.
    for (std::size_t i = 0; i < n; ++i) corr[i] += rowMagnitudeDB(row, freqs[i], fs);
  }
  return rows;
}

namespace CorrectionFitSteps {

PeakWidth halfWidth(const std::vector<double>& freqs, std::size_t n,
                    const std::function<double(std::size_t)>& dev, std::size_t at, double half) {
  PeakWidth w;
  w.fLeft = w.fRight = freqs[at];
  w.jLeft = w.jRight = at;
  for (std::size_t j = at; j > 0; --j) {
    w.jLeft = j - 1;
    if (dev(j - 1) <= half) {
      // t is the crossing's position between the two bins, applied in log frequency. Deviations of
      // 6 and 2 with half 3 give t = 0.75, so from 100 towards 50 Hz it lands at about 59.5 Hz.
      const double t = (dev(j) - half) / std::max(dev(j) - dev(j - 1), 1e-12);
      w.fLeft = freqs[j] * std::pow(freqs[j - 1] / freqs[j], t);
      break;
    }
    // If the deviation never falls to half, the edge of the grid ends up as the limit.
    w.fLeft = freqs[j - 1];
  }
  for (std::size_t j = at; j + 1 < n; ++j) {
    w.jRight = j + 1;
    if (dev(j + 1) <= half) {
      const double t = (dev(j) - half) / std::max(dev(j) - dev(j + 1), 1e-12);
      w.fRight = freqs[j] * std::pow(freqs[j + 1] / freqs[j], t);
      break;
    }
    w.fRight = freqs[j + 1];
  }
  // The 0.1 octave floor keeps p - 1 above zero. A width of one octave gives p = 2 and a Q of
  // 1.414.
  const double octaves = std::max(std::log2(w.fRight / w.fLeft), 0.1);
  const double p = std::pow(2.0, octaves);
  w.q = std::clamp(std::sqrt(p) / (p - 1.0), 0.5, 8.0);
  return w;
}

void limitBoost(Row& row, double& gain, double fs, double fc, double q, const std::vector<double>& freqs,
                const std::vector<double>& corr, const std::vector<bool>& noBoost) {
  // The excess shrinks roughly in proportion to the section's gain.
  for (int tries = 0; tries < 6 && gain >= kStopDB; ++tries) {
    double excess = 0;  // as a fraction of the section's own lift at that point
    for (std::size_t i = 0; i < corr.size(); ++i) {
      const double lift = rowMagnitudeDB(row, freqs[i], fs);
      // Bins the section does not lift cannot be helped by shrinking it, and lift divides below.
      if (lift <= 1e-9) continue;
      const double limit = noBoost[i] ? kMaxIntoNullDB : kMaxBoostDB;
      const double over = corr[i] + lift - limit;
      if (over > 1e-9) excess = std::max(excess, std::min(1.0, over / lift));
    }
    if (excess <= 0) break;
    // With corr 2, lift 4 and a limit of 4, the excess is 0.5 and a gain of 4 becomes 1.96. Where
    // corr alone already reaches the limit, the excess is 1, the gain falls to 0 and the caller
    // drops the section.
    gain *= (1.0 - excess) * 0.98;
    row = peakingRow(fs, fc, gain, q);
  }
}

}  // namespace CorrectionFitSteps

}  // namespace MeasureDSP
