// Measurement self-test: the sweep checks: exponential-sweep deconvolution, frequency-dependent
// windowing and the hybrid stimulus.
#include "diagnostics/measurement/MeasurementSelfTestKit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "measure/MeasureDSP.hpp"
#include "platform/Text.hpp"

namespace MeasurementSelfTest {

namespace {

// The sweep, its inverse and the parameters that tie them together. The inverse and the
// deconvolution must be given the same 4.096, 40 and 20000, so a change to one of these calls has
// to be made in both.
struct SweepKit {
  Signal sweep = MeasureDSP::tuneSweep(kSelfTestFs);
  MeasureDSP::ESSInverse inv = MeasureDSP::essInverse(kSelfTestFs, 4.096, 40, 20000);
  std::optional<MeasureDSP::ESSDeconv> deconvolve(const Signal& rec, int64_t at) const {
    return MeasureDSP::deconvolveESS(rec, kSelfTestFs, inv.inv, inv.refIdx, inv.refVal, at, 4.096, 40, 20000);
  }
};

// Built on the first call and then shared by the three checks, so the sweep and its inverse are
// computed once. It is const because a change made by one check would reach the next.
const SweepKit& sweepKit() {
  static const SweepKit kit;
  return kit;
}

Signal biquadRun(const MeasureDSP::Row& row, const Signal& x) {
  Signal out(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double in = x[n];
    const double y = row[0] * in + row[1] * x1 + row[2] * x2 - row[4] * y1 - row[5] * y2;
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    out[n] = static_cast<float>(y);
  }
  return out;
}

// Population standard deviation of v over the grid points from lo to hi, both ends included. With
// no point in range it returns 0; in check16 two such zeros fail the strict comparison instead of
// passing it.
double rippleStd(const std::vector<double>& grid, const std::vector<double>& v, double lo, double hi) {
  std::vector<double> sel;
  for (std::size_t i = 0; i < grid.size() && i < v.size(); ++i)
    if (grid[i] >= lo && grid[i] <= hi) sel.push_back(v[i]);
  if (sel.empty()) return 0;
  double mean = 0;
  for (double x : sel) mean += x;
  mean /= static_cast<double>(sel.size());
  double var = 0;
  for (double x : sel) var += (x - mean) * (x - mean);
  return std::sqrt(var / static_cast<double>(sel.size()));
}

void check15(Report& r) {
  const auto& kit = sweepKit();
  // The 62400 extra samples are 14400 (0.3 s) of silence before the sweep and 48000 (1 s) after it
  // for the tail.
  Signal rec(kit.sweep.size() + 62400, 0.0f);
  for (std::size_t k = 0; k < kit.sweep.size(); ++k) {
    const float s = kit.sweep[k];
    // Adds a purely second-order distortion of 0.15 s², so the second harmonic must show in the
    // deconvolved response while the linear gain stays close to 1.
    rec[14400 + k] = s + s * (s * 0.15f);
  }
  auto d = kit.deconvolve(rec, 14400);
  if (!d) {
    r.add(15, "ESS deconvolution", false, "deconvolution returned nil");
    return;
  }
  const int64_t off = d->peak - (kit.inv.refIdx + 14400);
  const double gain = d->ir[static_cast<std::size_t>(d->peak)];
  // The control window sits halfway between the second and third harmonic, where this signal puts
  // no distortion product, so it measures the local floor that H2 has to exceed by 10 dB.
  const int64_t h2 = d->harmonicIndex(2), h3 = d->harmonicIndex(3), control = (h2 + h3) / 2;
  // Energy within 480 samples (10 ms) either side of i, cut at the ends of the response so that an
  // index near an edge stays in bounds.
  auto windowEnergy = [&](int64_t i) {
    double e = 0;
    const auto count = static_cast<int64_t>(d->ir.size());
    for (int64_t j = std::max<int64_t>(i - 480, 0); j < std::min<int64_t>(i + 480, count); ++j)
      e += static_cast<double>(d->ir[static_cast<std::size_t>(j)]) * d->ir[static_cast<std::size_t>(j)];
    return e;
  };
  // The 1e-18 terms keep the logarithm and the division defined when a window holds no energy.
  const double h2Ratio = 10 * std::log10((windowEnergy(h2) + 1e-18) / (windowEnergy(control) + 1e-18));
  r.add(15, "ESS deconvolution", std::llabs(off) <= 3 && std::fabs(gain - 1) < 0.15 && h2Ratio > 10,
        Text::format("peak %+d smp (±3), gain %.3f (want 1±0.15), H2-vs-control %.1f dB (>10)",
                     static_cast<int>(off), gain, h2Ratio));
}

void check16(Report& r) {
  const auto& kit = sweepKit();
  const Signal y = biquadRun(MeasureDSP::peakingRow(kSelfTestFs, 1000, 6, 2), kit.sweep);
  Signal rec(kit.sweep.size() + 62400, 0.0f);
  for (std::size_t k = 0; k < y.size(); ++k) {
    // The direct sound plus a reflection at 0.7 that starts 1440 samples (30 ms) later. The
    // reflection combs the ungated Welch response, while the windowed one should keep only the 6
    // dB peak.
    rec[14400 + k] += y[k];
    rec[15840 + k] += 0.7f * y[k];
  }
  const auto grid = MeasureDSP::logGrid(200, 8000, 60);
  auto d = kit.deconvolve(rec, 14400);
  if (!d) {
    r.add(16, "FDW gating", false, "deconvolution returned nil");
    return;
  }
  auto fdw = MeasureDSP::fdwMagnitudeDB(d->ir, d->peak, kSelfTestFs, grid, 12);
  // Subtracting the reference's own windowed response removes what the sweep and its inverse add
  // by themselves. Without a reference the raw magnitudes are judged.
  if (auto ref = MeasureDSP::essReference(kSelfTestFs, kit.inv.inv, kit.inv.refIdx, kit.inv.refVal)) {
    const auto refFdw = MeasureDSP::fdwMagnitudeDB(ref->ir, ref->peak, kSelfTestFs, grid, 12);
    for (std::size_t i = 0; i < fdw.size(); ++i) fdw[i] -= refFdw[i];
  }
  // rec is longer than the lead-in plus the sweep, so this span has exactly the sweep's length,
  // and both spectra are taken over equally many samples.
  const std::size_t end = std::min(rec.size(), kit.sweep.size() + 14400);
  const auto P = MeasureDSP::welch(rec.data() + 14400, end - 14400, kSelfTestFs, 8192);
  const auto Q = MeasureDSP::welch(kit.sweep, kSelfTestFs, 8192);
  const auto welchResp = MeasureDSP::gridResponse(P.freqs, P.power, Q.power, grid).resp;
  std::size_t i1k = 0;
  // Finds the grid point nearest to 1 kHz by frequency ratio rather than by difference in Hz. On a
  // tie the lower index stays.
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (std::fabs(std::log(grid[i] / 1000)) < std::fabs(std::log(grid[i1k] / 1000))) i1k = i;
  const double at1k = grid.empty() ? 0 : fdw[i1k];
  const double fdwRipple = rippleStd(grid, fdw, 2000, 6000), welchRipple = rippleStd(grid, welchResp, 2000, 6000);
  r.add(16, "FDW gating", std::fabs(at1k - 6) < 1 && fdwRipple < 0.5 * welchRipple,
        Text::format("1 kHz %.2f dB (want 6±1), ripple 2-6 kHz: FDW %.2f vs Welch %.2f dB", at1k,
                     fdwRipple, welchRipple));
}

void check17(Report& r) {
  const auto& kit = sweepKit();
  const Signal bed = MeasureDSP::lfNoiseBed(kSelfTestFs, 2);
  const auto sp = MeasureDSP::welch(bed, kSelfTestFs, 8192);
  double lf = 0, all = 0;
  for (std::size_t k = 0; k < sp.power.size(); ++k) {
    all += sp.power[k];
    if (sp.freqs[k] >= 15 && sp.freqs[k] <= 160) lf += sp.power[k];
  }
  const double lfShare = lf / std::max(all, 1e-18);
  // Layout: 12000 samples of silence, the bed, a gap of 14400 (0.3 s), the sweep, then 48000 (1 s)
  // of tail. 26400 is the lead plus the gap, and 74400 adds the tail.
  Signal rec(bed.size() + kit.sweep.size() + 74400, 0.0f);
  for (std::size_t k = 0; k < bed.size(); ++k) rec[12000 + k] = bed[k];
  const std::size_t sweepAt = bed.size() + 26400;
  for (std::size_t k = 0; k < kit.sweep.size(); ++k) rec[sweepAt + k] = kit.sweep[k];
  const auto grid = MeasureDSP::standardGrid();
  auto d = kit.deconvolve(rec, static_cast<int64_t>(sweepAt));
  if (!d) {
    r.add(17, "hybrid stimulus pipeline", false, "deconvolution returned nil");
    return;
  }
  auto ref = MeasureDSP::essReference(kSelfTestFs, kit.inv.inv, kit.inv.refIdx, kit.inv.refVal);
  // Cut exactly where the bed was placed, so the recorded and the played bed line up sample for
  // sample.
  const Signal lfRec(rec.begin() + 12000, rec.begin() + 12000 + static_cast<std::ptrdiff_t>(bed.size()));
  const auto resp = MeasureDSP::irGridResponse(*d, ref ? &*ref : nullptr, &lfRec, &bed, grid).resp;
  double maxAbs = 0, peakF = 0, maxStep = 0;
  for (std::size_t i = 0; i < resp.size(); ++i) {
    if (std::fabs(resp[i]) > maxAbs) {
      maxAbs = std::fabs(resp[i]);
      peakF = grid[i];
    }
    // The recording is an unfiltered copy of the stimulus, so the response should be flat. A jump
    // between neighbouring grid points would show a bad join between the bed and sweep parts, even
    // where the overall maximum stays within its limit.
    if (i + 1 < resp.size()) maxStep = std::max(maxStep, std::fabs(resp[i + 1] - resp[i]));
  }
  r.add(17, "hybrid stimulus pipeline", lfShare > 0.95 && maxAbs < 1.5 && maxStep < 2,
        Text::format("bed LF fraction %.2f (>0.95), flat-path |resp| max %.2f dB (<1.5) @%.0f Hz, max seam step %.2f dB (<2)",
                     lfShare, maxAbs, peakF, maxStep));
}

}  // namespace

void sweepChecks(Report& r) {
  check15(r);
  check16(r);
  check17(r);
}

}  // namespace MeasurementSelfTest
