// Measurement self-test: the response checks: chirp arrival, the Welch peak, the grid band average
// and the EQ fit.
#include "diagnostics/measurement/MeasurementSelfTestKit.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "measure/MeasureDSP.hpp"
#include "platform/Text.hpp"

namespace MeasurementSelfTest {

namespace {

// Hides a half-scale chirp at a known index in weak seeded noise and expects it back within two
// samples, 12343 to 12347.
void check1(Report& r) {
  const Signal chirp = MeasureDSP::calChirp(kSelfTestFs);
  Signal rec = noise(96000, 0x9E3779B97F4A7C15ULL, 0.004f);
  addAt(rec, chirp, 12345, 0.5f);
  auto pk = MeasureDSP::xcorrPeak(rec, 0, 48000, chirp);
  // Without a peak there is nothing to dereference below, so the failure is recorded here and the
  // check ends.
  if (!pk) {
    r.add(1, "chirp arrival + SNR", false, "no result");
    return;
  }
  const bool pass = pk->snr > 8 && std::llabs(pk->idx - 12345) < 3;
  r.add(1, "chirp arrival + SNR", pass,
        Text::format("idx %lld (want %d), snr %.1f", static_cast<long long>(pk->idx), 12345, pk->snr));
}

void check2(Report& r) {
  Signal x(48000);
  for (std::size_t n = 0; n < x.size(); ++n)
    x[n] = static_cast<float>(std::sin(static_cast<double>(n) * 6283.185307179586 / 48000) * 0.3);
  // Blocks of 8192 at 48 kHz give bins 5.86 Hz apart, so the 1 kHz tone falls between bins 170 and
  // 171. The 12 Hz tolerance is about two bins.
  auto sp = MeasureDSP::welch(x, kSelfTestFs, 8192);
  std::size_t peak = 0;
  for (std::size_t k = 1; k < sp.power.size(); ++k)
    if (sp.power[k] > sp.power[peak]) peak = k;
  double fPeak = sp.freqs.empty() ? 0 : sp.freqs[peak];
  double lift = 0;
  if (!sp.power.empty()) {
    // Bin 512 is 3000 Hz, far from the tone; the min keeps the index inside a shorter spectrum.
    // The tiny constants below avoid a division by zero and the logarithm of zero.
    const double ref = sp.power[std::min<std::size_t>(sp.power.size() - 1, 512)];
    lift = 10 * std::log10((sp.power[peak] + 1e-18) / (ref + 1e-18));
  }
  r.add(2, "welch 1 kHz peak", std::fabs(fPeak - 1000) < 12 && lift > 30,
        Text::format("peak @%.0f Hz, +%.0f dB over 3 kHz", fPeak, lift));
}

void check3(Report& r) {
  std::vector<double> fFine(4097), pRef(4097, 1.0), pRec(4097);
  for (std::size_t k = 0; k < fFine.size(); ++k) {
    fFine[k] = static_cast<double>(k) * 48000.0 / 8192.0;
    // A power ratio of 3.981 is 6 dB, so the recording sits 6 dB above the flat reference below 1
    // kHz and level with it above.
    pRec[k] = fFine[k] < 1000 ? 3.9810717055349722 : 1.0;
  }
  const auto grid = MeasureDSP::standardGrid();
  const auto resp = MeasureDSP::gridResponse(fFine, pRec, pRef, grid).resp;
  // Picks the first grid points above 200 Hz and 8 kHz, both far from the step, so averaging
  // across it cannot blur the readings.
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] > 200) {
      lo = i;
      break;
    }
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] > 8000) {
      hi = i;
      break;
    }
  r.add(3, "grid band-average", std::fabs(resp[lo] - 6) < 0.5 && std::fabs(resp[hi]) < 0.5,
        Text::format("low %.2f dB (want 6), high %.2f dB (want 0)", resp[lo], resp[hi]));
}

void check4(Report& r) {
  const auto grid = MeasureDSP::standardGrid();
  const auto bump = MeasureDSP::peakingRow(kSelfTestFs, 1000, 5, 1.1);
  std::vector<double> resp(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) resp[i] = MeasureDSP::rowMagnitudeDB(bump, grid[i], kSelfTestFs);
  // The fit may use 100 to 14000 Hz, while the residual below is judged only between 150 and
  // 12000, which leaves out the edges.
  const auto rows = MeasureDSP::fitCorrection(grid, resp, kSelfTestFs, 100, 14000, resp);
  std::vector<double> corrected(grid.size()), mid;
  double maxBoost = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const double c = MeasureDSP::rowsMagnitudeDB(rows, grid[i], kSelfTestFs);
    corrected[i] = resp[i] + c;
    maxBoost = std::max(maxBoost, c);
    if (grid[i] >= 400 && grid[i] <= 2000) mid.push_back(corrected[i]);
  }
  std::sort(mid.begin(), mid.end());
  // Measuring from the mid-band median tests flatness, not level: a constant offset left by the
  // fit does not count as error.
  const double median = MeasureDSP::trueMedian(mid);
  double residual = 0;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] > 150 && grid[i] < 12000) residual = std::max(residual, std::fabs(corrected[i] - median));
  // An empty fit must fail by itself. The boost starts from 0, so a fit that only cuts reports 0.
  r.add(4, "EQ fit inverts bump", !rows.empty() && residual < 1.5 && maxBoost < 4.3,
        Text::format("%d sections, residual %.2f dB, max boost %.1f", static_cast<int>(rows.size()),
                     residual, maxBoost));
}

}  // namespace

void responseChecks(Report& r) {
  check1(r);
  check2(r);
  check3(r);
  check4(r);
}

}  // namespace MeasurementSelfTest
