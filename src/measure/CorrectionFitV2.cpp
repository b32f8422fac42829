// The second-generation correction fit (relative matching, modal gate, treble ceiling, effort
// cap) and the target tilt shelves.
#include <algorithm>
#include <cmath>

#include "measure/CorrectionFitSteps.hpp"
#include "platform/MathConstants.hpp"
#include "measure/MeasureDSP.hpp"

namespace MeasureDSP {

using namespace CorrectionFitSteps;

namespace {

// Nothing is corrected above this frequency: the microphone and the seat decide the treble.
constexpr double kCeilingHz = 4000;
// Room modes live below this frequency; there the decay time chooses the cut.
constexpr double kModalRegionHz = 300;
// A mode whose matched Q reaches this rings long enough for a narrow, deep cut.
constexpr double kRingingQ = 4;
constexpr double kMaxModalQ = 16;
constexpr int kMaxSectionsV2 = 10;
// ln(1000): T60 is the time to decay by 60 dB.
constexpr double kLn1000 = 6.907755278982137;


// Vertex of the parabola through three points, when it is an extremum between them.
bool vertex(double x0, double y0, double x1, double y1, double x2, double y2, double& xv,
            double& yv) {
  const double den = (x0 - x1) * (x0 - x2) * (x1 - x2);
  if (den == 0) return false;
  const double a = (x2 * (y1 - y0) + x1 * (y0 - y2) + x0 * (y2 - y1)) / den;
  const double b = (x2 * x2 * (y0 - y1) + x1 * x1 * (y2 - y0) + x0 * x0 * (y1 - y2)) / den;
  const double c = (x1 * x2 * (x1 - x2) * y0 + x2 * x0 * (x2 - x0) * y1 + x0 * x1 * (x0 - x1) * y2) / den;
  if (a == 0) return false;
  xv = -b / (2 * a);
  if (xv < x0 || xv > x2) return false;
  yv = c - b * b / (4 * a);
  return true;
}

Row shelfRow(double fs, double f0, double gainDB, double slope, bool low) {
  const double A = std::pow(10.0, gainDB / 40.0);
  const double w0 = 2.0 * kPi * f0 / fs;
  const double cw = std::cos(w0);
  const double alpha = std::sin(w0) / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / slope - 1.0) + 2.0);
  const double sa = 2.0 * std::sqrt(A) * alpha;
  double b0, b1, b2, a0, a1, a2;
  if (low) {
    b0 = A * ((A + 1) - (A - 1) * cw + sa);
    b1 = 2 * A * ((A - 1) - (A + 1) * cw);
    b2 = A * ((A + 1) - (A - 1) * cw - sa);
    a0 = (A + 1) + (A - 1) * cw + sa;
    a1 = -2 * ((A - 1) + (A + 1) * cw);
    a2 = (A + 1) + (A - 1) * cw - sa;
  } else {
    b0 = A * ((A + 1) + (A - 1) * cw + sa);
    b1 = -2 * A * ((A - 1) + (A + 1) * cw);
    b2 = A * ((A + 1) + (A - 1) * cw - sa);
    a0 = (A + 1) - (A - 1) * cw + sa;
    a1 = 2 * ((A - 1) - (A + 1) * cw);
    a2 = (A + 1) - (A - 1) * cw - sa;
  }
  return {b0 / a0, b1 / a0, b2 / a0, 1.0, a1 / a0, a2 / a0};
}

}  // namespace

std::vector<Row> fitCorrectionV2(const std::vector<double>& freqs,
                                 const std::vector<double>& respDB,
                                 const std::vector<double>* arrayMeanDB, double fs, double fLo,
                                 const std::vector<double>* nullDB, const ModalT60& modalT60At,
                                 double effortCapDB) {
  std::vector<Row> rows;
  const std::size_t n = std::min(freqs.size(), respDB.size());
  std::vector<std::size_t> band;
  for (std::size_t i = 0; i < n; ++i)
    if (freqs[i] >= fLo && freqs[i] <= kCeilingHz && freqs[i] < fs / 2) band.push_back(i);
  if (band.size() < 3 || !(effortCapDB > 0)) return rows;
  const bool relative = arrayMeanDB && arrayMeanDB->size() >= n;
  const double ref = medianOver(freqs, respDB, 400, 2000);
  // What to take away: the response (relative to its mid-band level) above the target.
  std::vector<double> excess(n);
  for (std::size_t i = 0; i < n; ++i) excess[i] = respDB[i] - ref - (relative ? (*arrayMeanDB)[i] : 0.0);
  std::vector<double> corr(n, 0.0);
  std::vector<bool> noBoost(n, false), settled(n, false);
  if (nullDB)
    for (std::size_t i = 0; i < n && i < nullDB->size(); ++i)
      noBoost[i] = respDB[i] - (*nullDB)[i] > kNullDepthDB;
  double effort = 0;

  for (int iter = 0; iter < kMaxSectionsV2 * 3 && static_cast<int>(rows.size()) < kMaxSectionsV2; ++iter) {
    std::vector<double> d(n), inBand;
    for (std::size_t i = 0; i < n; ++i) d[i] = excess[i] + corr[i];
    double level = 0;
    if (!relative) {
      for (std::size_t i : band) inBand.push_back(d[i]);
      std::sort(inBand.begin(), inBand.end());
      level = trueMedian(inBand);
    }
    std::size_t at = n;
    double worst = 0;
    for (std::size_t i : band) {
      const double e = d[i] - level;
      if (settled[i] || (e < 0 && noBoost[i])) continue;
      if (std::fabs(e) > std::fabs(worst)) {
        worst = e;
        at = i;
      }
    }
    if (at == n || std::fabs(worst) < kStopDB) break;
    // Centre and height between grid points.
    double fc = freqs[at], peakDev = worst;
    if (at > 0 && at + 1 < n) {
      double xv = 0, yv = 0;
      if (vertex(std::log(freqs[at - 1]), d[at - 1] - level, std::log(freqs[at]), worst,
                 std::log(freqs[at + 1]), d[at + 1] - level, xv, yv) &&
          std::fabs(yv) >= std::fabs(worst) && (yv > 0) == (worst > 0)) {
        fc = std::exp(xv);
        peakDev = yv;
      }
    }
    // Width where the deviation halves on either side.
    auto dev = [&](std::size_t i) { return (d[i] - level) * (worst > 0 ? 1.0 : -1.0); };
    const PeakWidth width = halfWidth(freqs, n, dev, at, std::fabs(worst) / 2);
    double q = width.q;
    double gain = -peakDev;
    bool modal = false;
    if (gain < 0 && fc < kModalRegionHz && modalT60At) {
      if (auto t60 = modalT60At(fc); t60 && *t60 > 0) {
        // The Q of a resonance that decays by 60 dB in T60.
        const double matchedQ = kPi * fc * *t60 / kLn1000;
        modal = true;
        if (matchedQ >= kRingingQ) {
          q = std::min(matchedQ, kMaxModalQ);
        } else {
          // A damped mode: a broad, shallow cut that only takes the edge off.
          q = std::clamp(matchedQ, 0.7, 2.5);
          gain *= std::clamp(*t60 / 0.15, 0.35, 1.0);
        }
      }
    }
    gain = std::clamp(gain, -15.0, kMaxBoostDB);
    if (effort + std::fabs(gain) > effortCapDB) gain = (gain < 0 ? -1.0 : 1.0) * (effortCapDB - effort);
    if (std::fabs(gain) < 0.3) break;
    Row row = peakingRow(fs, fc, gain, q);
    if (gain > 0) {
      limitBoost(row, gain, fs, fc, q, freqs, corr, noBoost);
      if (gain < kStopDB) {
        noBoost[at] = true;
        continue;
      }
    }
    if (modal) {
      // The mode is dealt with: neither its remainder nor the skirts of its cut are chased.
      for (std::size_t j = width.jLeft; j <= width.jRight; ++j) settled[j] = true;
      for (std::size_t j = 0; j < n; ++j)
        if (std::fabs(rowMagnitudeDB(row, freqs[j], fs)) > 0.25) settled[j] = true;
    }
    rows.push_back(row);
    effort += std::fabs(gain);
    for (std::size_t i = 0; i < n; ++i) corr[i] += rowMagnitudeDB(row, freqs[i], fs);
  }
  return rows;
}

std::vector<Row> tiltRows(double fs, double bassShelfDB, double trebleShelfDB) {
  std::vector<Row> rows;
  if (std::fabs(bassShelfDB) > 0.1) rows.push_back(shelfRow(fs, 120, bassShelfDB, 0.9, true));
  if (std::fabs(trebleShelfDB) > 0.1) rows.push_back(shelfRow(fs, 2500, trebleShelfDB, 0.9, false));
  return rows;
}

}  // namespace MeasureDSP
