/*
 * Measures separation results: levels and activity, how well parts add up to a bus, third-octave
 * gains, attack times and correlations. Most functions are independent and take whole signals;
 * thirdOctaveGainsDB works on spectra such as powerSpectrum returns, and spearman is pearson
 * applied to ranks. Signals are single precision, but energies are summed in double. Ratios have
 * floors or early returns, so silent or short input gives a defined result.
 */
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "evaluation/common/EvalRate.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/corpus/SeparationBiquad.hpp"

namespace SepMetrics {

namespace {

constexpr double kBinHz = 46.875;                   // 48000 / 1024
// Neighbouring centres lie a factor 2^(1/3) apart, so bands reaching this factor to either side
// meet without a gap.
constexpr double kThirdHalfWidth = 1.122462048309373;  // 2^(1/6)

// The two sections of a fourth-order Butterworth at f (high- or low-pass).
void addButterworthPair(std::vector<SepCorpus::BQ>& chain, double f, bool highPass) {
  const double w = (f * (2 * kPi)) / kRate;
  const double c = std::cos(w);
  // These are the 2Q values of the two second-order sections; only together do they give the flat
  // Butterworth response, 3 dB down at f.
  for (double divisor : {1.0823922, 2.61312592}) {
    const double alpha = std::sin(w) / divisor;
    const double a0 = 1 + alpha;
    const double a1 = (c * -2.0) / a0, a2 = (1 - alpha) / a0;
    if (highPass)
      chain.push_back(SepCorpus::BQ{((1 + c) * 0.5) / a0, -(1 + c) / a0, ((1 + c) * 0.5) / a0, a1, a2});
    else
      chain.push_back(SepCorpus::BQ{((1 - c) * 0.5) / a0, (1 - c) / a0, ((1 - c) * 0.5) / a0, a1, a2});
  }
}

double energyOf(const float* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * double(x[i]);
  return e;
}

// Times the centre of the window, not its start. At 48 kHz with win 3840, a window starting 480
// samples after the onset reads (480 + 1920) / 48 = 50 ms, and one starting at the onset already
// reads 40 ms.
double milliseconds(int start, int win, int onset, int fs) {
  return double((start + win / 2) - onset) / fs * 1000;
}

}  // namespace

const std::vector<double>& thirds() {
  static const std::vector<double> centres = [] {
    std::vector<double> f;
    // Runs 200, 252, 317 and so on up to about 8063 Hz, 17 centres in all; the bound lies a little
    // above the last one so that rounding cannot drop it.
    for (double c = 200; c <= 8100; c *= 1.2599210498948732) f.push_back(c);
    return f;
  }();
  return centres;
}

double energy(const std::vector<float>& x) { return energyOf(x.data(), x.size()); }

double windowRMS(const std::vector<float>& x, long from, long to) {
  // Bounds outside x are pulled in, and the mean is taken over the samples left, not over the
  // requested width.
  from = std::max(from, 0L);
  to = std::min(to, long(x.size()));
  if (from >= to) return 0;
  double e = 0;
  for (long i = from; i < to; ++i) e += double(x[size_t(i)]) * double(x[size_t(i)]);
  return std::sqrt(e / double(to - from));
}

std::vector<bool> activity(const std::vector<float>& x, int frame, double thresholdDB) {
  assert(frame >= 1);
  if (frame < 1) return {};
  const std::size_t f = std::size_t(frame);
  // Whole frames only: samples after the last full frame are not judged.
  const std::size_t frames = x.size() / f;
  std::vector<double> ms(frames);
  double peak = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    ms[k] = energyOf(x.data() + k * f, f) / double(f);
    peak = std::max(peak, ms[k]);
  }
  // The threshold is relative to the loudest frame and applies to power, so -40 dB means 1/10000
  // of the peak mean square. The fixed 1e-14 below keeps near-silent frames inactive even when the
  // whole signal is that quiet.
  const double floor = std::pow(10.0, thresholdDB / 10) * peak;
  std::vector<bool> active(frames);
  for (std::size_t k = 0; k < frames; ++k) active[k] = ms[k] > 1e-14 && ms[k] > floor;
  return active;
}

// Error energy of the summed parts relative to the bus, from index `from` to the end of the
// shortest signal; an error of one millionth of the bus energy reads -60 dB. With nothing to
// compare it returns 0, which is also what an error as large as the bus gives.
double identityDB(const std::vector<std::vector<float>>& parts, const std::vector<float>& bus,
                  std::size_t from) {
  std::size_t end = bus.size();
  for (const auto& p : parts) end = std::min(end, p.size());
  if (from >= end) return 0;
  double busEnergy = 0, error = 0;
  for (std::size_t i = from; i < end; ++i) {
    double s = 0;
    for (const auto& p : parts) s += p[i];
    const double b = bus[i];
    busEnergy += b * b;
    error += (s - b) * (s - b);
  }
  // A silent lane that the parts also leave silent matches exactly: its error is read against a
  // unit reference, not against the floored silence (which would call an exact match 0 dB).
  if (busEnergy == 0 && error == 0) return 10 * std::log10(1e-30);
  return 10 * std::log10(std::max(error, 1e-30) / std::max(busEnergy, 1e-30));
}

std::vector<float> diff(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] - b[i];
  return out;
}

std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

std::vector<double> powerSpectrum(const std::vector<float>& x, std::size_t from) {
  std::vector<double> total(Harness::kBinCount, 0.0);
  // Also keeps the iterator below from starting past the end of x.
  if (from >= x.size()) return total;
  const Harness::Spectrogram frames = Harness::stft(std::vector<float>(x.begin() + std::ptrdiff_t(from), x.end()));
  for (const auto& frame : frames) {
    const std::size_t bins = std::min(frame.size(), total.size());
    for (std::size_t k = 0; k < bins; ++k) total[k] += frame[k];
  }
  return total;
}

std::vector<double> thirdOctaveGainsDB(const std::vector<double>& test, const std::vector<double>& ref) {
  assert(test.size() >= std::size_t(Harness::kBinCount) && ref.size() >= std::size_t(Harness::kBinCount));
  std::vector<double> gains;
  for (double f : thirds()) {
    const double lo = f / kThirdHalfWidth, hi = f * kThirdHalfWidth;
    double t = 0, r = 0;
    for (std::size_t k = 1; k <= 512; ++k) {
      const double hz = double(k) * kBinHz;
      // The half-open range puts a bin on a shared edge into one band only. The 200 Hz band spans
      // about 178 to 224 Hz and so holds just bin 4, at 187.5 Hz.
      if (!(lo <= hz && hz < hi)) continue;
      // A spectrum short of 513 bins reads as empty past its end.
      if (k < test.size()) t += test[k];
      if (k < ref.size()) r += ref[k];
    }
    // With both floors in place, a band that is empty in both spectra reads 0 dB.
    gains.push_back(10 * std::log10(std::max(t, 1e-30) / std::max(r, 1e-30)));
  }
  return gains;
}

// High-pass at lo, then low-pass at hi; a bound of 0 or less leaves that side open, and with both
// open x comes back unchanged. The sections start from zero state on each call, so the output
// begins with the filters' settling.
std::vector<float> band(const std::vector<float>& x, double lo, double hi) {
  std::vector<SepCorpus::BQ> chain;
  if (lo > 0) addButterworthPair(chain, lo, true);
  if (hi > 0) addButterworthPair(chain, hi, false);
  if (chain.empty()) return x;
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double y = x[i];
    for (auto& section : chain) y = section.step(y);
    out[i] = static_cast<float>(y);
  }
  return out;
}

std::optional<double> attack80ms(const std::vector<float>& x, int onset, int fs, int win) {
  const long long count = static_cast<long long>(x.size());
  if (fs <= 0 || win <= 0 || onset < 0) return std::nullopt;
  // Requires more than one second after the onset, so the final second used as the steady level
  // begins after it.
  if (onset + (long long)fs >= count || fs >= count) return std::nullopt;
  const double steady = std::sqrt(energyOf(x.data() + (count - fs), std::size_t(fs)) / fs);
  // One millisecond of samples; at least one so that the search always moves on.
  const int stepSize = std::max(1, fs / 1000);
  for (long long start = onset;; start += stepSize) {
    if (start + win > count) return std::nullopt;
    const double rms = std::sqrt(energyOf(x.data() + start, std::size_t(win)) / win);
    // The first window to reach 80 % of the steady RMS decides; if none does before the signal
    // ends, there is no result.
    if (rms >= 0.8 * steady) return milliseconds(int(start), win, onset, fs);
  }
}

// Like attack80ms, but it follows the ratio of shadow to reference, so level changes in the source
// itself do not count as attack. With a steady ratio of 0.5, the first window at 0.4 or more gives
// the time.
std::optional<double> captureAttack80ms(const std::vector<float>& shadow, const std::vector<float>& ref,
                                        int onset, int fs, int win) {
  const long long n = static_cast<long long>(std::min(shadow.size(), ref.size()));
  if (fs <= 0 || win <= 0 || onset < 0) return std::nullopt;
  if (onset + (long long)fs >= n) return std::nullopt;
  const double steadyShadow = energyOf(shadow.data() + (n - fs), std::size_t(fs));
  const double steadyRef = energyOf(ref.data() + (n - fs), std::size_t(fs));
  // A reference that is silent in its last second has no steady ratio to compare against.
  if (!(steadyRef > 1e-20)) return std::nullopt;
  const double steadyRatio = std::sqrt(steadyShadow / steadyRef);
  // A thousandth of the steady power, 30 dB down. Windows where the reference is weaker are
  // skipped, which also keeps the division by eRef away from zero.
  const double presence = 0.001 * (steadyRef / fs);
  const int stepSize = std::max(1, fs / 1000);
  for (long long start = onset;; start += stepSize) {
    if (start + win > n) return std::nullopt;
    const double eRef = energyOf(ref.data() + start, std::size_t(win));
    if (!(eRef / win > presence)) continue;
    const double eShadow = energyOf(shadow.data() + start, std::size_t(win));
    if (std::sqrt(eShadow / eRef) >= 0.8 * steadyRatio) return milliseconds(int(start), win, onset, fs);
  }
}

double pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = std::min(x.size(), y.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two points always lie on a line, so at least three pairs are required.
  if (n <= 2) return nan;
  double sx = 0, sy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
  }
  const double mx = sx / double(n), my = sy / double(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // A constant list has no variance and gives NaN rather than a correlation of 0.
  return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : nan;
}

std::vector<double> ranks(const std::vector<double>& x) {
  std::vector<std::size_t> order(x.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN sorts after every number so that the order stays a strict weak one.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (std::isnan(x[a]) || std::isnan(x[b])) return !std::isnan(x[a]) && std::isnan(x[b]);
    return x[a] < x[b];
  });
  std::vector<double> r(x.size());
  for (std::size_t p = 0; p < order.size();) {
    std::size_t q = p;
    while (q + 1 < order.size() && x[order[q + 1]] == x[order[p]]) ++q;
    // Tied values share the mean of their 1-based positions: 5, 7, 7, 9 get ranks 1, 2.5, 2.5, 4.
    // NaN does not equal itself, so each one takes a rank of its own at the end.
    const double rank = double(p + q) * 0.5 + 1;
    for (std::size_t i = p; i <= q; ++i) r[order[i]] = rank;
    p = q + 1;
  }
  return r;
}

double spearman(const std::vector<double>& x, const std::vector<double>& y) {
  // Both lists are cut to the common length before ranking, because a value's rank depends on all
  // the others in its list.
  const std::size_t n = std::min(x.size(), y.size());
  return pearson(ranks(std::vector<double>(x.begin(), x.begin() + std::ptrdiff_t(n))),
                 ranks(std::vector<double>(y.begin(), y.begin() + std::ptrdiff_t(n))));
}

}  // namespace SepMetrics
