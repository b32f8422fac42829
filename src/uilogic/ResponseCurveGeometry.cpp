/*
 * Turns levels and values into polylines scaled to a width and height. The response plot checks
 * its input sizes, takes one reference from the measured midband, then feeds the same x and
 * reference into two PlotRuns, so both curves share their axes and zero line. The sparkline maps
 * its values linearly between two bounds. In both, a point that cannot be placed gets a NAN
 * coordinate.
 */
#include "uilogic/ResponseCurveGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace ResponseCurveGeometry {

bool drawable(const std::vector<double>& freq, const std::vector<double>& measured) {
  return freq.size() >= 3 && measured.size() == freq.size();
}

double referenceLevel(const std::vector<double>& freq, const std::vector<double>& measured) {
  std::vector<double> band;
  const size_t n = std::min(freq.size(), measured.size());
  for (size_t i = 0; i < n; ++i) {
    // A NaN must never reach the sort (it breaks the ordering the sort relies on).
    if (freq[i] >= kMidbandLowHz && freq[i] <= kMidbandHighHz && std::isfinite(measured[i])) band.push_back(measured[i]);
  }
  if (band.empty()) return 0.0;
  std::sort(band.begin(), band.end());
  // Four values 60, 62, 64, 70 give index 2, so 64; the middle two are not averaged.
  return band[band.size() / 2];
}

double x(double freqHz, double width) {
  // At width 100, 800 Hz lands at 100 · ln 16 / ln 320, about 48.
  return width * (std::log(std::max(freqHz, kLeftEdgeHz)) - std::log(kLeftEdgeHz)) / std::log(kSpan);
}

double y(double levelDB, double height) {
  // At height 100, +6 dB gives 100 · (0.5 − 0.25) = 25: louder is nearer the top.
  return height * (0.5 - std::clamp(levelDB, -kWindowDB, kWindowDB) / (2 * kWindowDB));
}

Plot compute(const std::vector<double>& freq, const std::vector<double>& measured,
             const std::vector<double>& correction, double width, double height) {
  Plot plot;
  // The loop below indexes measured by freq's size, which relies on this check.
  if (!drawable(freq, measured)) return plot;
  plot.drawn = true;
  plot.reference = referenceLevel(freq, measured);
  PlotRuns room, corrected;
  for (size_t i = 0; i < freq.size(); ++i) {
    // std::max would carry a NaN frequency through only on one side: test it here.
    const double px = std::isfinite(freq[i]) ? x(freq[i], width) : NAN;
    const double level = measured[i] - plot.reference;
    const double corr = i < correction.size() ? correction[i] : 0.0;
    room.add(px, std::isfinite(level) ? y(level, height) : NAN);
    // A non-finite correction drops the point from this curve only; a non-finite measurement drops
    // it from both.
    corrected.add(px, std::isfinite(level + corr) ? y(level + corr, height) : NAN);
  }
  plot.measured = room.finish();
  plot.corrected = corrected.finish();
  return plot;
}

}  // namespace ResponseCurveGeometry

namespace SparklineGeometry {

Lines compute(const std::vector<double>& values, double lower, double upper, double width, double height) {
  Lines lines;
  if (values.size() < 2) {
    lines.flat = true;
    lines.runs.push_back({PlotPoint{0, height / 2}, PlotPoint{width, height / 2}});
    return lines;
  }
  PlotRuns runs;
  // At least 1 here, because shorter inputs have returned, so the division by it is sound.
  const double last = double(values.size() - 1);
  for (size_t i = 0; i < values.size(); ++i) {
    const double t = (values[i] - lower) / (upper - lower);
    double py = NAN;
    // Equal bounds make t infinite or NaN, so py stays NAN.
    if (std::isfinite(t)) py = t <= 0 ? height : t >= 1 ? 0.0 : height * (1.0 - t);
    runs.add(width * double(i) / last, py);
  }
  lines.runs = runs.finish();
  return lines;
}

}  // namespace SparklineGeometry
