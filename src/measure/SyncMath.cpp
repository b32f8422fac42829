// Band-passing, content lags, similarity, group delay and the robust slope of the sync tracker.
#include "measure/SyncMath.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "measure/FftOps.hpp"
#include "measure/MeasureDSP.hpp"

namespace SyncMath {
namespace FftOps = MeasureDSP::FftOps;

namespace {

// One section of this Q is 3 dB down at fc; biquadPass runs it twice, which makes 6 dB.
constexpr double kButterworthQ = 0.7071;
// Band-group-delay frame, hop and minimum lengths.
constexpr std::size_t kFrame = 8192;
constexpr std::size_t kHop = 4096;
// A band counts for a group delay only with enough bins; the octave bands it reports.
constexpr double kBandCentresHz[] = {250, 500, 1000, 2000, 4000, 8000};


// Signed host-time difference a - b in ticks.
double hostDelta(uint64_t a, uint64_t b) {
  // The unsigned subtraction wraps and the cast restores the sign: 5 - 8 gives -3. Converting to
  // double only afterwards keeps small differences between very large tick counts exact.
  return static_cast<double>(static_cast<int64_t>(a - b));
}

// Vertex offset of a parabola through three neighbouring values, within +-0.5.
double parabolicOffset(double ym, double y0, double yp) {
  const double den = ym - 2.0 * y0 + yp;
  if (std::fabs(den) < 1e-300) return 0.0;
  // For the values 1, 3, 2 the offset is 0.5 * (1 - 2) / -3 = 0.17, towards the larger neighbour.
  return std::clamp(0.5 * (ym - yp) / den, -0.5, 0.5);
}

float readRing(const std::vector<float>& ring, int64_t ringSize, int64_t pos) {
  // The second modulo brings negative positions into range: -1 in a ring of 48000 reads slot
  // 47999. ringSize must be above zero, which both callers check first.
  const int64_t m = ((pos % ringSize) + ringSize) % ringSize;
  return static_cast<std::size_t>(m) < ring.size() ? ring[static_cast<std::size_t>(m)] : 0.0f;
}

}  // namespace

std::vector<float> biquadPass(const std::vector<float>& x, double fs, double fc, bool highPass) {
  const double w0 = 2.0 * kPi * fc / fs;
  const double c = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * kButterworthQ);
  const double a0 = 1.0 + alpha;
  double b0, b1, b2;
  if (highPass) {
    b0 = (1.0 + c) / 2.0;
    b1 = -(1.0 + c);
    b2 = (1.0 + c) / 2.0;
  } else {
    b0 = (1.0 - c) / 2.0;
    b1 = 1.0 - c;
    b2 = (1.0 - c) / 2.0;
  }
  const float fb0 = static_cast<float>(b0 / a0), fb1 = static_cast<float>(b1 / a0),
              fb2 = static_cast<float>(b2 / a0), fa1 = static_cast<float>(-2.0 * c / a0),
              fa2 = static_cast<float>((1.0 - alpha) / a0);
  std::vector<float> y = x;
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass starts from rest. Both run forwards, so their phase shifts add up instead of
    // cancelling; signals to be compared in time need the same filtering.
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : y) {
      const float in = v;
      const float out = fb0 * in + fb1 * x1 + fb2 * x2 - fa1 * y1 - fa2 * y2;
      x2 = x1;
      x1 = in;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

std::vector<float> bandPass(const std::vector<float>& x, double fs, double lo, double hi) {
  std::vector<float> y = biquadPass(x, fs, lo, true);
  // A low-pass at or above half the sample rate can't be built, so only the high-pass applies.
  if (hi < fs / 2) y = biquadPass(y, fs, hi, false);
  return y;
}

// Uses the host clock to find the ring position that was due when the capture began, takes one
// second from there and looks for it in the capture. The place of the strongest match is the lag.
std::optional<LagReading> deviceLag(const std::vector<float>& mic, uint64_t micStartHost,
                                    const std::vector<float>& ring, int64_t ringSize,
                                    int64_t ringWrite, int64_t anchorPos, uint64_t anchorHost,
                                    double hostTicksPerSec, double fs, double maxLagMs,
                                    double minSNR) {
  if (micStartHost == 0 || anchorHost == 0 || ringSize <= 0 || hostTicksPerSec <= 0)
    return std::nullopt;
  const auto seg = static_cast<int64_t>(fs);
  const auto maxLag = static_cast<int64_t>(maxLagMs * fs / 1000.0);
  // The capture must hold the second plus the longest lag, so that even the last lag compares a
  // full second: 72000 samples for 500 ms at 48 kHz.
  if (seg <= 0 || maxLag < 0 || static_cast<int64_t>(mic.size()) < seg + maxLag)
    return std::nullopt;
  const int64_t start =
      anchorPos + std::llround(fs * hostDelta(micStartHost, anchorHost) / hostTicksPerSec);
  // The whole second must already be written and not yet overwritten; otherwise the ring would
  // supply other audio for those positions.
  if (start < 0 || start < ringWrite - ringSize || start + seg > ringWrite) return std::nullopt;
  std::vector<float> ref(static_cast<std::size_t>(seg));
  double energy = 0;
  for (int64_t k = 0; k < seg; ++k) {
    ref[static_cast<std::size_t>(k)] = readRing(ring, ringSize, start + k);
    energy += static_cast<double>(ref[static_cast<std::size_t>(k)]) * ref[static_cast<std::size_t>(k)];
  }
  // An RMS of 5e-4, about -66 dB from full scale, is too quiet to yield a meaningful peak.
  if (std::sqrt(energy / static_cast<double>(seg)) <= 5e-4) return std::nullopt;
  std::vector<double> c =
      FftOps::correlate(mic.data(), static_cast<std::size_t>(seg + maxLag), ref.data(), ref.size());
  if (c.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t p = 0; p < c.size(); ++p) {
    // Absolute values let a speaker with inverted polarity match too.
    c[p] = std::fabs(c[p]);
    if (c[p] > c[best]) best = p;
  }
  const double snr = c[best] / (MeasureDSP::medianOf(c) + 1e-12);
  if (snr < minSNR) return std::nullopt;
  double frac = 0;
  // A peak at either end of the lag range lacks a neighbour and stays at a whole sample.
  if (best > 0 && best + 1 < c.size()) frac = parabolicOffset(c[best - 1], c[best], c[best + 1]);
  return LagReading{(static_cast<double>(best) + frac) / fs * 1000.0, snr};
}

double referenceSimilarity(const std::vector<float>& ringA, int64_t anchorPosA,
                           uint64_t anchorHostA, const std::vector<float>& ringB,
                           int64_t anchorPosB, uint64_t anchorHostB, int64_t ringSize,
                           uint64_t atHost, double hostTicksPerSec, double fs) {
  if (anchorHostA == 0 || anchorHostB == 0 || atHost == 0 || ringSize <= 0 ||
      hostTicksPerSec <= 0)
    return 0;
  const auto seg = static_cast<int64_t>(fs);
  const auto margin = static_cast<int64_t>(fs * 0.02);
  if (seg <= 2 * margin || seg > ringSize) return 0;
  // Each speaker's own anchor turns atHost into a position in its ring, so the two rings needn't
  // share a numbering. No write position is passed in: the caller must choose an atHost whose
  // preceding second is still held in both.
  const int64_t endA = anchorPosA + std::llround(fs * hostDelta(atHost, anchorHostA) / hostTicksPerSec);
  const int64_t endB = anchorPosB + std::llround(fs * hostDelta(atHost, anchorHostB) / hostTicksPerSec);
  if (endA - seg < 0 || endB - seg < 0) return 0;
  // A's second without its margins slides over B's whole second: lags -20 ... +20 ms.
  std::vector<float> a(static_cast<std::size_t>(seg - 2 * margin)), b(static_cast<std::size_t>(seg));
  for (int64_t k = 0; k < seg - 2 * margin; ++k)
    a[static_cast<std::size_t>(k)] = readRing(ringA, ringSize, endA - seg + margin + k);
  for (int64_t k = 0; k < seg; ++k) b[static_cast<std::size_t>(k)] = readRing(ringB, ringSize, endB - seg + k);
  double ea = 0;
  for (float v : a) ea += static_cast<double>(v) * v;
  if (ea <= 1e-12) return 0;
  std::vector<double> c = FftOps::correlate(b.data(), b.size(), a.data(), a.size());
  // Sliding energy of B under A.
  std::vector<double> cum(b.size() + 1, 0.0);
  // Running sums of squares make B's energy under A at any offset a single subtraction, instead of
  // a new sum for each lag.
  for (std::size_t i = 0; i < b.size(); ++i) cum[i + 1] = cum[i] + static_cast<double>(b[i]) * b[i];
  double best = 0;
  for (std::size_t q = 0; q < c.size(); ++q) {
    const double eb = cum[q + a.size()] - cum[q];
    if (eb <= 1e-12) continue;
    // The sign is kept here, unlike in deviceLag: an inverted copy doesn't count as alike, and
    // best never drops below 0.
    best = std::max(best, c[q] / std::sqrt(ea * eb));
  }
  // Rounding can push the quotient slightly over 1.
  return std::min(best, 1.0);
}

// Takes out the known lag in whole samples, averages cross-spectra over overlapping frames and
// reads the remaining delay in each band from the slope of phase over frequency.
std::vector<BandDelay> bandGroupDelay(const std::vector<float>& mic, const std::vector<float>& ref,
                                      double knownLagMs, double fs) {
  std::vector<BandDelay> rows;
  if (!(knownLagMs >= 0) || fs <= 0) return rows;
  const auto lag = static_cast<std::size_t>(std::llround(knownLagMs * fs / 1000.0));
  if (mic.size() <= lag + 2 * kFrame || ref.size() <= 2 * kFrame) return rows;
  const std::size_t overlap = std::min(ref.size(), mic.size() - lag);
  // Demands at least 24576 common samples, which make five frames. Averaging is essential to coh:
  // from a single frame it would be 1 whatever the signals.
  if (overlap <= 3 * kFrame - 1) return rows;
  const std::size_t bins = kFrame / 2 + 1;
  std::vector<std::complex<double>> sxy(bins);
  std::vector<double> sxx(bins, 0.0), syy(bins, 0.0);
  std::vector<float> window(kFrame), fm(kFrame), fr(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / kFrame));
  for (std::size_t s = 0; s + kFrame <= overlap; s += kHop) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      fm[i] = mic[lag + s + i] * window[i];
      fr[i] = ref[s + i] * window[i];
    }
    auto xm = FftOps::realSpectrum(fm.data(), kFrame);
    auto xr = FftOps::realSpectrum(fr.data(), kFrame);
    for (std::size_t k = 0; k < bins; ++k) {
      // The conjugate is on the reference, so a late capture gives a phase that falls with
      // frequency; delaySamples turns the sign round.
      sxy[k] += xm[k] * std::conj(xr[k]);
      sxx[k] += std::norm(xm[k]);
      syy[k] += std::norm(xr[k]);
    }
  }
  const double binHz = fs / static_cast<double>(kFrame);
  for (double centre : kBandCentresHz) {
    const double lo = centre / std::sqrt(2.0), hi = centre * std::sqrt(2.0);
    // The centres ascend, so once one band reaches half the sample rate the later ones do too.
    if (hi >= fs / 2) break;
    // At 48 kHz a bin is 5.86 Hz wide, and the 250 Hz band, 176.8 to 353.6 Hz, takes bins 31 to
    // 60.
    const auto k0 = static_cast<std::size_t>(std::ceil(lo / binHz));
    const auto k1 = std::min(bins - 1, static_cast<std::size_t>(std::floor(hi / binHz)));
    if (k1 <= k0 + 4) continue;
    // Coarse slope from neighbouring bins, then a weighted fit of the remaining phase.
    std::complex<double> step = 0;
    double cohSum = 0;
    for (std::size_t k = k0; k <= k1; ++k) {
      // Summing products of neighbouring bins averages the phase step without unwrapping and lets
      // strong bins dominate. It is unambiguous while the step stays within half a turn, that is,
      // for remaining delays under 4096 samples either way.
      if (k < k1) step += sxy[k + 1] * std::conj(sxy[k]);
      const double den = sxx[k] * syy[k];
      cohSum += den > 0 ? std::abs(sxy[k]) / std::sqrt(den) : 0.0;
    }
    const double slope0 = std::arg(step);
    std::complex<double> mean = 0;
    for (std::size_t k = k0; k <= k1; ++k)
      mean += sxy[k] * std::polar(1.0, -slope0 * static_cast<double>(k - k0));
    const double phi0 = std::arg(mean);
    double sw = 0, swk = 0, swr = 0, swkk = 0, swkr = 0;
    for (std::size_t k = k0; k <= k1; ++k) {
      const double kk = static_cast<double>(k - k0);
      // With the coarse slope and the mean phase removed, the residue lies near zero, where arg
      // doesn't jump between -pi and pi and a straight line can be fitted.
      const double r = std::arg(sxy[k] * std::polar(1.0, -slope0 * kk - phi0));
      const double w = std::abs(sxy[k]);
      sw += w;
      swk += w * kk;
      swr += w * r;
      swkk += w * kk * kk;
      swkr += w * kk * r;
    }
    const double den = sw * swkk - swk * swk;
    // Without usable weights the fit has no solution and the coarse slope stands alone.
    const double slope1 = den > 0 ? (sw * swkr - swk * swr) / den : 0.0;
    // A slope of -0.01 radians per bin means 0.01 * 8192 / 2 pi = 13 samples, or 0.27 ms at 48
    // kHz.
    const double delaySamples = -(slope0 + slope1) * static_cast<double>(kFrame) / (2.0 * kPi);
    BandDelay row;
    row.f = centre;
    row.ms = static_cast<double>(lag) / fs * 1000.0 + delaySamples / fs * 1000.0;
    row.coh = cohSum / static_cast<double>(k1 - k0 + 1);
    rows.push_back(row);
  }
  return rows;
}

// Takes the median of the slopes between pairs of points, so a few stray readings hardly move it.
// The number of pairs grows with the square of the points: 100 points make 4950.
std::optional<double> robustSlope(const std::vector<std::pair<double, double>>& points) {
  if (points.size() < 4) return std::nullopt;
  std::vector<double> slopes;
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t j = i + 1; j < points.size(); ++j) {
      const double dt = points[j].first - points[i].first;
      // The difference is signed, so points must come in rising t; a pair running backwards is
      // dropped. Four points at 0, 1, 2 and 3 leave exactly three pairs, just enough for an
      // answer.
      if (dt > 1.0) slopes.push_back((points[j].second - points[i].second) / dt);
    }
  }
  if (slopes.size() < 3) return std::nullopt;
  return MeasureDSP::medianOf(std::move(slopes));
}

}  // namespace SyncMath
