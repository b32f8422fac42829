// Measurement self-test: the tuning checks: relative matching, the modal gate, the high-frequency
// ceiling and tilt.
#include "diagnostics/measurement/MeasurementSelfTestKit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "measure/MeasureDSP.hpp"
#include <nlohmann/json.hpp>

#include "platform/Settings.hpp"
#include "platform/Text.hpp"

namespace MeasurementSelfTest {

namespace {

double rowsAt(const std::vector<MeasureDSP::Row>& rows, double f) {
  return MeasureDSP::rowsMagnitudeDB(rows, f, kSelfTestFs);
}

// Coloration shared by both simulated devices: a tilt of 1 dB per octave around 1 kHz (+1 dB at 2
// kHz, -1 dB at 500 Hz) plus a 3 dB bump at 3 kHz. f must be above zero for the logarithm.
double micColoration(double f) {
  return std::log2(f / 1000) * 4 * 0.25 +
         MeasureDSP::rowMagnitudeDB(MeasureDSP::peakingRow(kSelfTestFs, 3000, 3, 2), f, kSelfTestFs);
}

// Subtracts the median level between 400 and 2000 Hz, so curves are compared by shape and not by
// loudness. The median needs its own sorted copy, since r must stay in grid order. r must be at
// least as long as the grid.
std::vector<double> normed(const std::vector<double>& grid, const std::vector<double>& r) {
  std::vector<double> mid;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] >= 400 && grid[i] <= 2000) mid.push_back(r[i]);
  std::sort(mid.begin(), mid.end());
  const double m = MeasureDSP::trueMedian(mid);
  std::vector<double> out(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out[i] = r[i] - m;
  return out;
}

void check18(Report& r) {
  const auto grid = MeasureDSP::standardGrid();
  const auto pA = MeasureDSP::peakingRow(kSelfTestFs, 800, 3, 1), pB = MeasureDSP::peakingRow(kSelfTestFs, 1500, -2.5, 1);
  std::vector<double> respA(grid.size()), respB(grid.size()), same(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    same[i] = micColoration(grid[i]);
    respA[i] = same[i] + MeasureDSP::rowMagnitudeDB(pA, grid[i], kSelfTestFs);
    respB[i] = same[i] + MeasureDSP::rowMagnitudeDB(pB, grid[i], kSelfTestFs);
  }
  const auto nA = normed(grid, respA), nB = normed(grid, respB);
  std::vector<double> mean(grid.size());
  // The common target is the average of the two normalised responses. The microphone's coloration
  // is in both devices and in the target, so it should drop out of the corrections, leaving only
  // the device differences at 800 and 1500 Hz.
  for (std::size_t i = 0; i < grid.size(); ++i) mean[i] = (nA[i] + nB[i]) * 0.5;
  auto corrected = [&](const std::vector<double>& resp) {
    const auto rows = MeasureDSP::fitCorrectionV2(grid, resp, &mean, kSelfTestFs, 60, &resp, {}, 8);
    auto out = normed(grid, resp);
    // Adds the fitted filters' gain in dB to the normalised response, which predicts the result
    // without filtering a signal.
    for (std::size_t i = 0; i < grid.size(); ++i) out[i] += rowsAt(rows, grid[i]);
    return out;
  };
  const auto cA = corrected(respA), cB = corrected(respB);
  double sum = 0;
  int count = 0;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] >= 250 && grid[i] <= 2000) {
      sum += std::fabs(cA[i] - cB[i]);
      ++count;
    }
  // Mean absolute difference from 250 to 2000 Hz. The lower bound of 1 avoids dividing by zero
  // when no grid point falls in that range.
  const double pairDiff = sum / std::max(1, count);
  const auto sameNorm = normed(grid, same);
  // A device matched to its own normalised response needs no correction, so whatever remains
  // between 300 and 5000 Hz would be the fit trying to undo the microphone's coloration.
  const auto rows = MeasureDSP::fitCorrectionV2(grid, same, &sameNorm, kSelfTestFs, 60, &same, {}, 8);
  double mf = 0;
  for (double f : grid)
    if (f >= 300 && f <= 5000) mf = std::max(mf, std::fabs(rowsAt(rows, f)));
  r.add(18, "relative matching (V2)", mf < 1 && pairDiff < 1,
        Text::format("pair diff %.2f dB (<1.0), identical-device MF correction %.2f dB (<1.0 — mic cancels)",
                     pairDiff, mf));
}

void check19(Report& r) {
  const auto grid = MeasureDSP::standardGrid();
  const auto mode = MeasureDSP::peakingRow(kSelfTestFs, 80, 8, 15);
  std::vector<double> resp(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) resp[i] = MeasureDSP::rowMagnitudeDB(mode, grid[i], kSelfTestFs);
  // The two fits differ only in the value their callback returns, 0.6 or 0.05, whatever frequency
  // is asked for. Any difference between the filters therefore comes from this value.
  const auto ringing = MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kSelfTestFs, 55, &resp,
                                                   [](double) -> std::optional<double> { return 0.6; }, 8);
  const auto damped = MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kSelfTestFs, 55, &resp,
                                                  [](double) -> std::optional<double> { return 0.05; }, 8);
  const double ring80 = rowsAt(ringing, 80), ring72 = rowsAt(ringing, 72);
  const double damp80 = rowsAt(damped, 80), damp72 = rowsAt(damped, 72);
  // The long-ringing mode must get a narrow cut: over 3 dB at 80 Hz and almost nothing at 72 Hz.
  // The damped one must get a shallower cut, between 1 and 3.5 dB, that is still felt at 72 Hz.
  r.add(19, "matched-Q modal gate",
        ring80 < -3 && std::fabs(ring72) < 1.5 && damp80 < -1 && damp80 > -3.5 && damp72 < -0.5,
        Text::format("ringing: %.1f dB @80 / %.1f @72 (surgical); damped: %.1f @80 / %.1f @72 (broad)",
                     ring80, ring72, damp80, damp72));
}

void check20(Report& r, const Settings& settings) {
  const auto grid = MeasureDSP::standardGrid();
  const auto lift = MeasureDSP::peakingRow(kSelfTestFs, 8000, 4, 2);
  std::vector<double> resp(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) resp[i] = MeasureDSP::rowMagnitudeDB(lift, grid[i], kSelfTestFs);
  // The 4 dB lift at 8 kHz is in the measured response, yet the fit must leave it nearly alone:
  // at8k has to stay within 1 dB of zero.
  const auto rows = MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kSelfTestFs, 60, &resp, {}, 8);
  const double at8k = rowsAt(rows, 8000);
  // A missing or non-numeric setting leaves 4 in place, which is the case in an empty domain. The
  // 60 Hz limit below is fixed around 4, so a saved target that differs from it can change the
  // outcome.
  double bass = 4;
  if (auto v = settings.object("tune.target.bass"); v && v->is_number()) bass = v->get<double>();
  const auto tilt = MeasureDSP::tiltRows(kSelfTestFs, bass, -2);
  const double t60 = rowsAt(tilt, 60), t1k = rowsAt(tilt, 1000), t10k = rowsAt(tilt, 10000);
  r.add(20, "HF ceiling + tilt",
        std::fabs(at8k) < 1 && std::fabs(t60 - 4) < 1 && std::fabs(t1k) < 0.8 && std::fabs(t10k + 2) < 0.8,
        Text::format("8 kHz correction %.2f dB (<1), tilt %.1f/%.1f/%.1f dB @60/1k/10k (want +4/0/-2)",
                     at8k, t60, t1k, t10k));
}

}  // namespace

void tuneChecks(Report& r, const Settings& settings) {
  check18(r);
  check19(r);
  check20(r, settings);
}

}  // namespace MeasurementSelfTest
