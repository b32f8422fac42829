#pragma once
// ResponseCurveGeometry: where the response-curve plot draws, for a W × H box. The plot shows a
// speaker's measured room response and the response its room correction should give, in a
// fixed ±12 dB window around the measured curve's upper-median midband level, on a
// logarithmic frequency axis from 50 Hz (left edge, clamped) to 16 kHz (right edge, not
// clamped: higher points lie beyond it). Any thread.
#include <vector>

#include "uilogic/PlotLines.hpp"

namespace ResponseCurveGeometry {

inline constexpr double kMidbandLowHz = 400.0;
inline constexpr double kMidbandHighHz = 2000.0;
inline constexpr double kLeftEdgeHz = 50.0;
inline constexpr double kSpan = 320.0;  // 16 kHz / 50 Hz across the width
inline constexpr double kWindowDB = 12.0;

// Anything is drawn only with at least 3 frequencies and exactly as many measured levels.
bool drawable(const std::vector<double>& freq, const std::vector<double>& measured);

// The upper median (index k / 2 of the k sorted values) of the finite measured levels whose
// frequency lies in 400 … 2000 Hz; 0 dB when there are none.
double referenceLevel(const std::vector<double>& freq, const std::vector<double>& measured);

// x(f) = W · (ln(max(f, 50)) − ln 50) / ln 320.
double x(double freqHz, double width);
// y(v) = H · (0.5 − clamp(v, −12, 12) / 24), v relative to the reference.
double y(double levelDB, double height);

struct Plot {
  bool drawn = false;
  double reference = 0;
  std::vector<Polyline> measured;   // the "room" curve
  std::vector<Polyline> corrected;  // measured plus correction (missing entries 0 dB)
};

Plot compute(const std::vector<double>& freq, const std::vector<double>& measured,
             const std::vector<double>& correction, double width, double height);

}  // namespace ResponseCurveGeometry

namespace SparklineGeometry {

// A sparkline's drawing in a w × h box: with fewer than two values the flat middle line
// (flat = true, one run from (0, h/2) to (w, h/2)); otherwise x_i = w · i / (n − 1) and the
// value's place in lower … upper from the bottom (h) to the top (0), held on the edges outside.
struct Lines {
  bool flat = false;
  std::vector<Polyline> runs;
};

Lines compute(const std::vector<double>& values, double lower, double upper, double width, double height);

}  // namespace SparklineGeometry
