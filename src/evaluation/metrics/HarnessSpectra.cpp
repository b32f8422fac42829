// Harness: the short-time spectrum and the change of spectral kurtosis.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "evaluation/metrics/Harness.hpp"
#include "platform/dsp/RealDFT.hpp"
#include "platform/dsp/RealDFTPlans.hpp"

namespace Harness {

namespace {

// Pi rounded toward zero to single precision (one unit below the nearest float).
const float kPiDown32 = std::bit_cast<float>(uint32_t{0x40490FDA});

// The half-sample offset makes the window symmetric and keeps its ends above zero. The factor
// 1/1024 ties it to a frame of 1024 samples.
std::vector<float> sineWindow() {
  std::vector<float> w(kFrameSize);
  for (int i = 0; i < kFrameSize; ++i)
    w[size_t(i)] = std::sin(((float(i) + 0.5f) * kPiDown32) * (1.0f / 1024.0f));
  return w;
}

// A-weighting in dB (IEC 61672, +2.00 dB normalisation) at bin i of a 1024-point frame.
double aWeightDB(double fs, int i) {
  constexpr double k12194 = 12194.0 * 12194.0;
  constexpr double k20 = 20.6 * 20.6;
  constexpr double k107 = 107.7 * 107.7;
  constexpr double k737 = 737.9 * 737.9;
  const double f = (fs * 0x1.0p-10) * i;
  // Bin 0 would give the logarithm of 0, so anything up to 1 Hz gets a fixed -80 dB.
  if (!(f > 1)) return -80;
  const double q = f * f;
  return 20 * std::log10((q * (q * k12194)) /
                         ((q + k12194) * ((q + k20) * std::sqrt((q + k107) * (q + k737))))) +
         2;
}

// The frame in A-weighted dB relative to 20 dB under its peak, floored at 0.
std::vector<float> prepared(const SpectrumFrame& p, const std::vector<double>& a) {
  // The weights set the number of bins, so p must hold at least as many.
  const size_t bins = a.size();
  std::vector<float> v(bins);
  float peak = -160.0f;
  for (size_t i = 0; i < bins; ++i) {
    v[i] = static_cast<float>(10 * std::log10(std::max(double(p[i]), 1e-16)) + a[i]);
    peak = std::max(peak, v[i]);
  }
  const float floor = peak - 20.0f;
  // With a peak of -30 dB the floor is -50: a bin at -42 becomes 8 and one at -60 becomes 0.
  // Results stay within 0 to 20.
  for (auto& x : v) x = std::max(x - floor, 0.0f);
  return v;
}

// Fourth central moment over the squared variance, with lo and hi both included. A flat band, such
// as one wholly at the floor, has no variance and gets 3, the value of a normal distribution.
// Otherwise the result is at least 1 apart from rounding, so the log ratio in deltaKurtPI stays
// finite.
double kurtosis(const std::vector<float>& v, int lo, int hi) {
  const int k = hi - lo + 1;
  double sum = 0;
  for (int i = lo; i <= hi; ++i) sum += v[size_t(i)];
  const double mean = sum / k;
  double m2 = 0, m4 = 0;
  for (int i = lo; i <= hi; ++i) {
    const double d = v[size_t(i)] - mean;
    m2 += d * d;
    m4 += d * (d * (d * d));
  }
  const double var = m2 / k;
  return var > 1e-20 ? (m4 / k) / (var * var) : 3.0;
}

// truncate(edge / binHz) brought into [-1, bins]: the band tests only need it in that range.
int binOf(double edgeHz, double binHz, int bins) {
  const double x = std::trunc(edgeHz / binHz);
  // The range is tested as a double because casting an out-of-range value to int is undefined. The
  // negated test also sends NaN to -1.
  if (!(x > -1)) return -1;
  return x > bins ? bins : int(x);
}

}  // namespace

// Gives one power spectrum per hop. Input shorter than a frame gives an empty result, and samples
// after the last full frame are dropped.
Spectrogram stft(const std::vector<float>& samples) {
  Spectrogram out;
  if (samples.size() < size_t(kFrameSize) || !RealDFT::supports(kFrameSize)) return out;
  const std::shared_ptr<RealDFT> plan = RealDFTPlans::forThread(kFrameSize);
  RealDFT& dft = *plan;
  static const std::vector<float> window = sineWindow();
  constexpr int half = kFrameSize / 2;
  std::vector<float> re(half), im(half), fre(half), fim(half);
  const size_t frames = (samples.size() - kFrameSize) / kHopSize + 1;
  out.reserve(frames);
  for (size_t f = 0; f < frames; ++f) {
    const float* x = samples.data() + f * kHopSize;
    // Even samples go in as real parts and odd ones as imaginary parts, so a half-length transform
    // covers the whole real frame.
    for (int k = 0; k < half; ++k) {
      re[size_t(k)] = x[2 * k] * window[size_t(2 * k)];
      im[size_t(k)] = x[2 * k + 1] * window[size_t(2 * k + 1)];
    }
    dft.forward(re.data(), im.data(), fre.data(), fim.data());
    SpectrumFrame p(kBinCount);
    // The bins at 0 and at half the sample rate are purely real, so they share slot 0: the first
    // in fre, the second in fim.
    p[0] = fre[0] * fre[0];
    p[half] = fim[0] * fim[0];
    for (int k = 1; k < half; ++k) {
      const float r2 = fre[size_t(k)] * fre[size_t(k)];
      const float i2 = fim[size_t(k)] * fim[size_t(k)];
      p[size_t(k)] = r2 + i2;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// For each band, averages |ln(kProc / kRef)| over the frames, weighted by the reference's energy,
// then averages the bands that had any. Equal spectra give 0.
double deltaKurtPI(const Spectrogram& refSpec, const Spectrogram& procSpec, double fs) {
  const size_t frames = std::min(refSpec.size(), procSpec.size());
  if (frames == 0) return 0;
  // Every frame is expected to hold at least as many bins as the reference's first; a shorter
  // one narrows the analysis rather than being read past its end.
  size_t bins = refSpec[0].size();
  for (size_t t = 0; t < frames; ++t) {
    assert(refSpec[t].size() >= refSpec[0].size() && procSpec[t].size() >= refSpec[0].size());
    bins = std::min({bins, refSpec[t].size(), procSpec[t].size()});
  }
  if (bins == 0) return 0;
  const int b = int(bins);
  std::vector<double> a(bins);
  for (int i = 0; i < b; ++i) a[size_t(i)] = aWeightDB(fs, i);

  // Filled on first use and shared by the bands; an empty entry means not yet prepared, which
  // works because bins is above 0 here.
  std::vector<std::vector<float>> refPrep(frames), procPrep(frames);
  const double binHz = fs * 0x1.0p-10;
  constexpr double kBands[3][2] = {{50, 750}, {750, 6000}, {6000, 16000}};
  double total = 0;
  int used = 0;
  for (const auto& band : kBands) {
    // At 48 kHz a bin is 46.875 Hz wide, so the 50 to 750 Hz band gives lo = 1 and hi = 16. Bands
    // with hi no more than 8 above lo are skipped.
    const int lo = std::max(0, binOf(band[0], binHz, b));
    const int hi = std::min(b - 1, binOf(band[1], binHz, b));
    if (!(hi > lo + 8)) continue;
    double s = 0, w = 0;
    for (size_t t = 0; t < frames; ++t) {
      float e = 0.0f;
      // The energy sum stops before hi, while kurtosis includes it.
      for (int i = lo; i < hi; ++i) e += refSpec[t][size_t(i)];
      if (!(e > 1e-12f)) continue;
      if (refPrep[t].empty()) refPrep[t] = prepared(refSpec[t], a);
      if (procPrep[t].empty()) procPrep[t] = prepared(procSpec[t], a);
      const double kRef = kurtosis(refPrep[t], lo, hi);
      const double kProc = kurtosis(procPrep[t], lo, hi);
      // The absolute logarithm treats a doubled and a halved kurtosis alike, both as 0.693.
      s += std::fabs(std::log(kProc / kRef)) * double(e);
      w += double(e);
    }
    if (w > 0) {
      total += s / w;
      ++used;
    }
  }
  return used > 0 ? total / used : 0.0;
}

}  // namespace Harness
