// Sweep deconvolution and the responses derived from it: windowed magnitudes, the hybrid grid
// response, single-bin low-frequency values, clarity and modal decay.
#include <algorithm>
#include <cmath>
#include <complex>

#include "measure/FftOps.hpp"
#include "platform/MathConstants.hpp"
#include "measure/MeasureDSP.hpp"

namespace MeasureDSP {

namespace {

// Cycles of the frequency-dependent window used for grid responses.
constexpr double kGridCycles = 8;
// The bed's response holds below kJoinLoHz, the sweep's above kJoinHiHz, blended between.
constexpr double kJoinLoHz = 90;
constexpr double kJoinHiHz = 150;
// Fine spectrum of the windowed response (for the null depths).
constexpr std::size_t kFineSize = 16384;

// Scans 50 ms either side of centre (2400 samples at 48 kHz) for the largest absolute sample. The
// range is clamped to the response; if it lies wholly outside, the loop never runs, at stays -1
// and the result is none.
std::optional<ESSDeconv> peakAround(std::vector<float> ir, int64_t centre, double fs,
                                    double seconds, double logK) {
  const auto n = static_cast<int64_t>(ir.size());
  const auto half = static_cast<int64_t>(fs * 0.05);
  const int64_t lo = std::max<int64_t>(0, centre - half);
  const int64_t hi = std::min<int64_t>(n - 1, centre + half);
  double best = 0;
  int64_t at = -1;
  for (int64_t i = lo; i <= hi; ++i) {
    const double v = std::fabs(ir[static_cast<std::size_t>(i)]);
    // The strict comparison keeps the earliest of equal peaks, and a NaN sample can't win.
    if (v > best) {
      best = v;
      at = i;
    }
  }
  // Both callers have already divided by refVal, so this floor is relative to the reference: 1e-6
  // is -120 dB.
  if (at < 0 || best <= 1e-6) return std::nullopt;
  ESSDeconv d;
  d.ir = std::move(ir);
  d.peak = at;
  d.fs = fs;
  d.sweepSeconds = seconds;
  d.logK = logK;
  return d;
}

// Power spectrum of the response from 1 ms before its peak, half-Hann tapered to its end.
std::vector<double> finePower(const ESSDeconv& d, std::size_t size) {
  // Zeros fill the frame behind a short response, so the spectrum has the same number of bins
  // whatever the response length.
  std::vector<float> frame(size, 0.0f);
  const int64_t start = std::max<int64_t>(0, d.peak - static_cast<int64_t>(d.fs * 0.001));
  const auto n = static_cast<int64_t>(d.ir.size());
  const int64_t len = std::min<int64_t>(static_cast<int64_t>(size), n - start);
  // Offset of the peak inside the frame, normally 1 ms. Weights stay at 1 up to here and then fall
  // towards 0 at len, so cutting the tail at the frame's end adds no step.
  const int64_t flat = std::min<int64_t>(len, d.peak - start);
  for (int64_t j = 0; j < len; ++j) {
    double w = 1.0;
    if (j > flat && len > flat) w = 0.5 + 0.5 * std::cos(kPi * (j - flat) / static_cast<double>(len - flat));
    frame[static_cast<std::size_t>(j)] = static_cast<float>(d.ir[static_cast<std::size_t>(start + j)] * w);
  }
  auto spectrum = FftOps::realSpectrum(frame.data(), size);
  std::vector<double> p(spectrum.size());
  for (std::size_t k = 0; k < spectrum.size(); ++k) p[k] = std::norm(spectrum[k]);
  return p;
}

}  // namespace

// In a deconvolved exponential sweep the nth harmonic lands ln(n) * T / logK seconds before the
// linear peak. For n = 2, T = 4.096 and logK = 6.2146 that is 0.457 s, or 21929 samples at 48 kHz.
// n = 1 gives the peak itself; an early peak can give a negative index, so check it before using
// it on ir.
int64_t ESSDeconv::harmonicIndex(int n) const {
  return static_cast<int64_t>(
      std::llround(static_cast<double>(peak) - std::log(static_cast<double>(n)) * sweepSeconds / logK * fs));
}

std::optional<ESSDeconv> deconvolveESS(const std::vector<float>& rec, double fs,
                                       const std::vector<float>& inv, int64_t refIdx,
                                       double refVal, int64_t hintRecIdx, double seconds,
                                       double f0, double f1) {
  // Written as a negated comparison so that a NaN refVal is refused along with zero and negative
  // ones.
  if (rec.empty() || inv.empty() || !(refVal > 0)) return std::nullopt;
  std::vector<float> ir = FftOps::convolve(rec.data(), rec.size(), inv.data(), inv.size());
  const float scale = static_cast<float>(1.0 / refVal);
  for (auto& v : ir) v *= scale;
  // refIdx is where the peak falls for a sweep starting at sample 0, as essReference uses it;
  // hintRecIdx moves it to the sweep's expected start in the recording. The hint must be within 50
  // ms or peakAround misses the peak.
  return peakAround(std::move(ir), hintRecIdx + refIdx, fs, seconds, std::log(f1 / f0));
}

// Puts the generated sweep through the same convolution and scaling as a recording, which yields a
// response fit to be the ref of irGridResponse.
std::optional<ESSDeconv> essReference(double fs, const std::vector<float>& inv, int64_t refIdx,
                                      double refVal) {
  const std::vector<float> sweep = tuneSweep(fs);
  if (sweep.empty() || inv.empty() || !(refVal > 0)) return std::nullopt;
  std::vector<float> ir = FftOps::convolve(sweep.data(), sweep.size(), inv.data(), inv.size());
  const float scale = static_cast<float>(1.0 / refVal);
  for (auto& v : ir) v *= scale;
  // 6.2146 is ln 500, the logK of a sweep whose end frequencies are 500:1 apart. Length and ratio
  // must match what tuneSweep generates, or harmonicIndex points to the wrong places.
  return peakAround(std::move(ir), refIdx, fs, 4.096, 6.214608098422191);
}

// Evaluates one Fourier sum per grid frequency over a window that shrinks as frequency rises: 8
// cycles last 80 ms at 100 Hz but 8 ms at 1 kHz. Low points therefore include more of the decay.
// Points that can't be evaluated keep -120 dB.
std::vector<double> fdwMagnitudeDB(const std::vector<float>& ir, int64_t peak, double fs,
                                   const std::vector<double>& grid, double cycles) {
  std::vector<double> out(grid.size(), -120.0);
  const auto n = static_cast<int64_t>(ir.size());
  const auto pre = static_cast<int64_t>(fs * 0.001);
  const int64_t start = std::max<int64_t>(0, peak - pre);
  if (n - start <= 16) return out;
  for (std::size_t g = 0; g < grid.size(); ++g) {
    const double f = grid[g];
    if (!(f > 0)) continue;
    // A response that ends early shortens the window, so low frequencies may get fewer cycles than
    // asked for.
    const int64_t end = std::min<int64_t>(n, peak + static_cast<int64_t>(fs * cycles / f));
    if (end - start <= 8) continue;
    const int64_t flatEnd = std::clamp<int64_t>(peak, start, end);
    const double taper = static_cast<double>(end - flatEnd);
    const double w0 = 2.0 * kPi * f / fs;
    double re = 0, im = 0;
    for (int64_t j = start; j < end; ++j) {
      double w = 1.0;
      if (j > flatEnd && taper > 0) w = 0.5 + 0.5 * std::cos(kPi * static_cast<double>(j - flatEnd) / taper);
      const double x = ir[static_cast<std::size_t>(j)] * w;
      // Phase counts from start rather than from the peak; that is harmless because only the
      // magnitude is kept.
      const double ph = w0 * static_cast<double>(j - start);
      re += x * std::cos(ph);
      im -= x * std::sin(ph);
    }
    // The floor keeps the logarithm finite. It lies at -180 dB, so a computed point can fall below
    // the -120 dB of a skipped one.
    out[g] = 20.0 * std::log10(std::max(std::hypot(re, im), 1e-9));
  }
  return out;
}

// Sums up to half a second without a taper. The phase refers to 2 ms before the peak, or to sample
// 0 if the peak comes sooner, so phases of two responses compare relative to their own peaks, not
// to a common clock.
std::pair<double, double> lfComplexResponse(const ESSDeconv& deconv, double f) {
  const auto n = static_cast<int64_t>(deconv.ir.size());
  const int64_t start = std::max<int64_t>(0, deconv.peak - static_cast<int64_t>(deconv.fs * 0.002));
  const int64_t len = std::min<int64_t>(static_cast<int64_t>(deconv.fs * 0.5), n - start);
  // Too short a response gives the same zero pair as a silent one.
  if (len < 257) return {0.0, 0.0};
  double re = 0, im = 0;
  const double w0 = 2.0 * kPi * f / deconv.fs;
  for (int64_t i = 0; i < len; ++i) {
    const double x = deconv.ir[static_cast<std::size_t>(start + i)];
    re += x * std::cos(w0 * static_cast<double>(i));
    im -= x * std::sin(w0 * static_cast<double>(i));
  }
  return {re, im};
}

GridResponse irGridResponse(const ESSDeconv& deconv, const ESSDeconv* ref,
                            const std::vector<float>* lfRec, const std::vector<float>* lfRef,
                            const std::vector<double>& grid) {
  GridResponse out;
  const std::size_t n = grid.size();
  // Sweep part: a smooth windowed magnitude for resp, a fine spectrum for the null depths.
  std::vector<double> sweepResp = fdwMagnitudeDB(deconv.ir, deconv.peak, deconv.fs, grid, kGridCycles);
  const std::vector<double> pRec = finePower(deconv, kFineSize);
  std::vector<double> pRef(pRec.size(), 1.0);
  if (ref) {
    const auto refResp = fdwMagnitudeDB(ref->ir, ref->peak, ref->fs, grid, kGridCycles);
    for (std::size_t i = 0; i < n; ++i) sweepResp[i] -= refResp[i];
    // The reference's bins are read at frequencies computed from deconv.fs below, so ref must have
    // the same sample rate.
    pRef = finePower(*ref, kFineSize);
  }
  std::vector<double> fFine(pRec.size());
  for (std::size_t k = 0; k < fFine.size(); ++k)
    fFine[k] = deconv.fs * static_cast<double>(k) / static_cast<double>(kFineSize);
  const GridResponse fine = gridResponse(fFine, pRec, pRef, grid);
  out.resp = sweepResp;
  // A null is how far the deepest fine bin lies under the band's level, put on the smooth curve.
  out.null.resize(n);
  // With a smooth level of -3 dB, a fine level of -5 and a fine null of -20, the result is -3 +
  // (-15) = -18 dB.
  for (std::size_t i = 0; i < n; ++i) out.null[i] = sweepResp[i] + (fine.null[i] - fine.resp[i]);

  // Without both low-frequency recordings the sweep's values stand over the whole grid.
  if (lfRec && lfRef && !lfRec->empty() && !lfRef->empty()) {
    const std::size_t nper = 8192;
    const Spectrum a = welch(*lfRec, deconv.fs, nper);
    // b.power is used with a.freqs, so both calls need the same rate and segment length.
    const Spectrum b = welch(*lfRef, deconv.fs, nper);
    const GridResponse bed = gridResponse(a.freqs, a.power, b.power, grid);
    for (std::size_t i = 0; i < n; ++i) {
      const double f = grid[i];
      double wBed = 0;
      if (f <= kJoinLoHz) {
        wBed = 1;
      } else if (f < kJoinHiHz) {
        // Position on a logarithmic frequency axis, 0 at 90 Hz and 1 at 150. At about 116 Hz,
        // their geometric mean, t is 0.5 and both parts weigh half.
        const double t = std::log(f / kJoinLoHz) / std::log(kJoinHiHz / kJoinLoHz);
        wBed = 0.5 + 0.5 * std::cos(kPi * t);
      }
      out.resp[i] = wBed * bed.resp[i] + (1 - wBed) * out.resp[i];
      out.null[i] = wBed * bed.null[i] + (1 - wBed) * out.null[i];
    }
  }
  return out;
}

// Compares the energy from 2 ms before the peak to 50 ms after it with the energy from there to 1
// s. With the peak at 1000 and 48 kHz, early covers samples 904 to 3399 and late runs up to 48999.
std::optional<double> c50(const ESSDeconv& deconv) {
  const auto n = static_cast<int64_t>(deconv.ir.size());
  const int64_t start = std::max<int64_t>(0, deconv.peak - static_cast<int64_t>(deconv.fs * 0.002));
  const int64_t split = deconv.peak + static_cast<int64_t>(deconv.fs * 0.05);
  const int64_t end = std::min<int64_t>(n, deconv.peak + static_cast<int64_t>(deconv.fs * 1.0));
  if (split >= end) return std::nullopt;
  double early = 0, late = 0;
  for (int64_t i = start; i < end; ++i) {
    const double e = static_cast<double>(deconv.ir[static_cast<std::size_t>(i)]) * deconv.ir[static_cast<std::size_t>(i)];
    (i < split ? early : late) += e;
  }
  // Keeps the ratio and its logarithm finite when either part is practically silent.
  if (late <= 1e-20 || early <= 1e-20) return std::nullopt;
  return 10.0 * std::log10(early / late);
}

// Band-passes the response around f0 from its peak onwards, integrates the energy backwards, fits
// a line to the decay from -5 to -25 dB and extends it to 60 dB. Each stage can answer none.
std::optional<double> modalT60(const std::vector<float>& ir, int64_t peak, double fs, double f0) {
  const auto n = static_cast<int64_t>(ir.size());
  if (peak < 0 || peak >= n || !(f0 > 0) || f0 >= fs / 2) return std::nullopt;
  const int64_t end = std::min<int64_t>(n, peak + static_cast<int64_t>(fs * 2.0));
  if (end - peak < static_cast<int64_t>(fs * 0.05)) return std::nullopt;
  // Cookbook band-pass (constant peak gain) around f0, Q 4, in double precision.
  const double w0 = 2.0 * kPi * f0 / fs, alpha = std::sin(w0) / (2.0 * 4.0), a0 = 1 + alpha;
  const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2 * std::cos(w0) / a0, a2 = (1 - alpha) / a0;
  std::vector<double> e(static_cast<std::size_t>(end - peak));
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (int64_t i = peak; i < end; ++i) {
    const double x = ir[static_cast<std::size_t>(i)];
    // This band-pass has b1 = 0, hence no x1 term. The state starts at zero on the peak, so sound
    // before it never enters the decay.
    const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    e[static_cast<std::size_t>(i - peak)] = y * y;
  }
  // Schroeder backward integral in dB.
  std::vector<double> db(e.size());
  double acc = 0;
  for (std::size_t i = e.size(); i-- > 0;) {
    acc += e[i];
    db[i] = acc;
  }
  // The whole energy, so the curve starts at 0 dB and can't rise. The first value under -25
  // therefore ends the fit range for good.
  const double total = db[0];
  if (!(total > 0)) return std::nullopt;
  for (auto& v : db) v = 10.0 * std::log10(std::max(v / total, 1e-30));
  // Fit -5 ... -25 dB.
  double st = 0, sv = 0, stt = 0, stv = 0;
  std::size_t count = 0;
  bool reached = false;
  for (std::size_t i = 0; i < db.size(); ++i) {
    if (db[i] < -25) {
      reached = true;
      break;
    }
    if (db[i] > -5) continue;
    const double t = static_cast<double>(i) / fs;
    st += t;
    sv += db[i];
    stt += t * t;
    stv += t * db[i];
    ++count;
  }
  // A decay that never gets down to -25 dB is refused rather than extrapolated from a shorter
  // stretch.
  if (!reached || count < 16) return std::nullopt;
  const double c = static_cast<double>(count);
  const double den = c * stt - st * st;
  if (den <= 0) return std::nullopt;
  const double slope = (c * stv - st * sv) / den;
  if (slope >= -1e-9) return std::nullopt;
  // Straightness: the fit must explain the decay well.
  const double meanV = sv / c, icept = (sv - slope * st) / c;
  double ssTot = 0, ssRes = 0;
  // Must select exactly the points of the fit above, since meanV and icept were computed from
  // those.
  for (std::size_t i = 0; i < db.size() && db[i] >= -25; ++i) {
    if (db[i] > -5) continue;
    const double t = static_cast<double>(i) / fs;
    ssTot += (db[i] - meanV) * (db[i] - meanV);
    ssRes += (db[i] - (icept + slope * t)) * (db[i] - (icept + slope * t));
  }
  if (ssTot <= 0 || 1.0 - ssRes / ssTot < 0.9) return std::nullopt;
  // The slope is in dB per second: -120 gives 0.5 s.
  return -60.0 / slope;
}

}  // namespace MeasureDSP
