/*
 * Models how the ear takes in a signal, one frame at a time. The constructor builds tables for
 * bands, weights and time constants; analyse() then windows a frame, takes its power spectrum,
 * groups it into bands, spreads it across them and smooths it over time. What must last between
 * frames lives in the caller's SignalState, one per signal and channel. The work buffers belong to
 * the model, so one model cannot serve two threads at once. dataBoundary() stands apart and finds
 * the stretch that holds signal.
 */
#include "evaluation/metrics/Peaq2fEarModel.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "platform/Log.hpp"

namespace Peaq2f {

namespace {

constexpr double kWindowScale = 45.77596682497544;
constexpr double kBoundaryThreshold = 0.006103515625;  // 200 / 32768
constexpr size_t kBoundaryWindow = 5;

// Ends the process, so no model is ever used without a working transform.
[[noreturn]] void setupFailed() {
  Log::line("peaq", "Peaq2f: FFT setup failed");
  std::fputs("Peaq2f: FFT setup failed\n", stderr);
  std::abort();
}

double absAt(const std::vector<float>& x, size_t i) { return std::fabs(double(x[i])); }

}  // namespace

// The order matters: nc sizes the tables, tconst() needs fc, and the closing spreadRaw() needs
// aUC, gIL and its work buffers.
EarModel::EarModel() : fft_(kFrameSize) {
  if (fft_.size() != kFrameSize) setupFailed();

  // Bands of 0.25 Bark (z = 7 asinh(f / 650)) from 80 Hz to 18 kHz.
  const double zL = 7 * std::asinh(80.0 / 650), zU = 7 * std::asinh(18000.0 / 650);
  // The range is about 27.24 Bark, so 108.97 is rounded up to 109 bands. The last one ends at zU
  // and is slightly narrower.
  nc = int(std::ceil((zU - zL) * 4));
  fc.resize(size_t(nc));
  fl.resize(size_t(nc));
  fu.resize(size_t(nc));
  kl.resize(size_t(nc));
  ku.resize(size_t(nc));
  ul.resize(size_t(nc));
  uu.resize(size_t(nc));
  for (int k = 0; k < nc; ++k) {
    const double zl = zL + k * 0.25, zu = std::min(zU, zL + (k + 1) * 0.25);
    const size_t b = size_t(k);
    fl[b] = std::sinh(zl / 7) * 650;
    fc[b] = std::sinh((0.5 * (zl + zu)) / 7) * 650;
    fu[b] = std::sinh(zu / 7) * 650;

    // Bin i covers (i - 0.5) to (i + 0.5) bin widths; the first and last bins count in part.
    int first = 0;
    if (!(fl[b] < 11.71875)) {
      first = 1;
      while (first < kBins - 1 && !(fl[b] < (first + 0.5) * kBinHz)) ++first;
    }
    int last = kBins - 1;
    while (last > 0 && !(fu[b] > (last - 0.5) * kBinHz)) --last;
    kl[b] = first;
    ku[b] = last;
    // Share of the bin that lies inside the band. The first band, 80 to about 103.4 Hz, covers
    // bins 3 and 4 with ul about 0.087 and uu about 0.914.
    ul[b] = (std::min((first + 0.5) * kBinHz, fu[b]) - std::max((first - 0.5) * kBinHz, fl[b])) / kBinHz;
    uu[b] = last != first
                ? (std::min((last + 0.5) * kBinHz, fu[b]) - std::max((last - 0.5) * kBinHz, fl[b])) / kBinHz
                : 0.0;
  }

  // Outer and middle ear, as a power factor per bin.
  w2.assign(size_t(kBins), 0.0);
  // Starts at 1 because f to the power -0.8 is infinite at 0; bin 0 keeps the weight 0.
  for (int i = 1; i < kBins; ++i) {
    const double f = (i * kBinHz) / 1000;
    const double w = std::pow(f, 3.6) * -0.001 +
                     (std::pow(f, -0.8) * -2.184 + std::exp((f - 3.3) * ((f - 3.3) * -0.6)) * 6.5);
    w2[size_t(i)] = std::pow(10.0, w / 10);
  }

  hw.resize(size_t(kFrameSize));
  // Dividing by 2047 makes both the first and the last sample of the window zero.
  for (int n = 0; n < kFrameSize; ++n) hw[size_t(n)] = kWindowScale * (1 - std::cos((n * kTwoPi) / 2047));

  ein.resize(size_t(nc));
  eine03.resize(size_t(nc));
  aUC.resize(size_t(nc));
  gIL.resize(size_t(nc));
  for (size_t k = 0; k < size_t(nc); ++k) {
    ein[k] = std::pow(10.0, (1.456 * std::pow(fc[k] / 1000, -0.8)) / 10);
    eine03[k] = std::pow(ein[k], 0.3);
    aUC[k] = std::pow(10.0, 0.25 * (-2.4 + (-23 / fc[k])));
    gIL[k] = (1 - std::pow(aL, double(k + 1))) / 0.7886510960163353;
  }
  std::tie(smA, smB) = tconst(0.03);
  std::tie(moA, moB) = tconst(0.05);

  re_.assign(size_t(kFrameSize / 2), 0.0);
  im_.assign(size_t(kFrameSize / 2), 0.0);
  x2_.assign(size_t(kBins), 0.0);
  eb_.assign(size_t(nc), 0.0);
  ene_.assign(size_t(nc), 0.0);
  aucee_.assign(size_t(nc), 0.0);
  spreadOut_.assign(size_t(nc), 0.0);
  bs.assign(size_t(nc), 0.0);
  // Spreads a flat input of ones. groupAndSpread divides by this, so a flat band pattern of that
  // level comes out as 1.
  spreadRaw(std::vector<double>(size_t(nc), 1.0), bs);
}

// The time constant is tau100 at 100 Hz and nears 8 ms in high bands: 0.03 gives 10.2 ms at 1 kHz.
// Since a + b = 1, a steady input is passed at its own level.
std::pair<std::vector<double>, std::vector<double>> EarModel::tconst(double tau100) const {
  std::vector<double> a(static_cast<size_t>(nc)), b(static_cast<size_t>(nc));
  for (size_t k = 0; k < size_t(nc); ++k) {
    a[k] = std::exp(-1 / ((((tau100 - 0.008) * (100 / fc[k])) + 0.008) * kFramesPerSecond));
    b[k] = 1 - a[k];
  }
  return {a, b};
}

// Contributions are added as powers of 0.4 and the sum is raised to 2.5, so two equal parts of 1
// give about 5.66, not 2. The upper slope depends on each band's level, so the result cannot be
// scaled from another input.
void EarModel::spreadRaw(const std::vector<double>& e, std::vector<double>& out) {
  const size_t n = size_t(nc);
  out.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const double a = aUC[k] * std::pow(e[k], 0.05);
    const double c = std::pow(a, double(n - k));
    aucee_[k] = std::pow(a, 0.4);
    ene_[k] = std::pow(e[k] / ((gIL[k] + (1 - c) / (1 - a)) - 1), 0.4);
  }
  // Lower slopes of the bands above, then the upper slope of each band.
  out[n - 1] = ene_[n - 1];
  // Running downwards, each band takes in all those above it in one pass. This has to finish
  // before the upper slopes are added, or their energy would be carried down again.
  for (size_t k = n - 1; k-- > 0;) out[k] = aLe * out[k + 1] + ene_[k];
  for (size_t k = 0; k + 1 < n; ++k) {
    double w = ene_[k];
    for (size_t m = k + 1; m < n; ++m) {
      w = aucee_[k] * w;
      out[m] = w + out[m];
    }
  }
  for (auto& v : out) v = std::pow(v, 2.5);
}

// Call it with successive frames of one signal, as state carries the smoothing. Samples past the
// end read as 0, so a test shorter than its reference is allowed.
void EarModel::analyse(const std::vector<float>& x, size_t from, SignalState& state) {
  auto sample = [&](size_t i) { return i < x.size() ? double(x[i]) : 0.0; };
  for (size_t i = 0; i < size_t(kFrameSize / 2); ++i) {
    re_[i] = sample(from + 2 * i) * hw[2 * i];
    im_[i] = sample(from + 2 * i + 1) * hw[2 * i + 1];
  }
  powerSpectrum();
  groupAndSpread(state);
}

// The transform overwrites re_ and im_, with bin 0 and the top bin packed into slot 0. Halving the
// amplitude there matches the 0.25 on the power of the others.
void EarModel::powerSpectrum() {
  fft_.forward(re_.data(), im_.data());
  const double dc = re_[0] * 0.5, nyquist = im_[0] * 0.5;
  x2_[0] = dc * dc;
  x2_[size_t(kBins - 1)] = nyquist * nyquist;
  for (size_t k = 1; k < size_t(kBins - 1); ++k) x2_[k] = (re_[k] * re_[k] + im_[k] * im_[k]) * 0.25;
}

void EarModel::groupAndSpread(SignalState& s) {
  for (size_t k = 0; k < size_t(nc); ++k) {
    const size_t lo = size_t(kl[k]), hi = size_t(ku[k]);
    // A band inside a single bin has only this part; otherwise the two end bins count by their
    // share and those between in full.
    double e = (ul[k] * w2[lo]) * x2_[lo];
    if (hi > lo) {
      for (size_t i = lo + 1; i < hi; ++i) e += w2[i] * x2_[i];
      e += (uu[k] * w2[hi]) * x2_[hi];
    }
    // The floor and the added ein keep the excitation above zero, as detail() takes the logarithm
    // of what follows from it.
    eb_[k] = std::max(e, 1e-12) + ein[k];
  }
  spreadRaw(eb_, spreadOut_);
  for (size_t k = 0; k < size_t(nc); ++k) {
    s.es[k] = spreadOut_[k] / bs[k];
    s.ef[k] = smA[k] * s.ef[k] + smB[k] * s.es[k];
    // Follows a rise at once but lets a fall die away at the pace of the smoothing.
    s.ehs[k] = std::max(s.ef[k], s.es[k]);
    const double o = std::pow(s.es[k], 0.3);
    // Needs ese from the previous frame, so ese is replaced only afterwards.
    s.de[k] = moA[k] * s.de[k] + (moB[k] * kFramesPerSecond) * std::fabs(o - s.ese[k]);
    s.eavg[k] = moA[k] * s.eavg[k] + o * moB[k];
    s.ese[k] = o;
    s.mod[k] = s.de[k] / (s.eavg[k] / 0.3 + 1);
  }
}

// Returns the first and last sample, both included, of the widest stretch over all channels, or
// nothing if no window of five samples exceeds the threshold.
std::optional<std::pair<size_t, size_t>> dataBoundary(const std::vector<std::vector<float>>& channels) {
  std::optional<std::pair<size_t, size_t>> span;
  for (const std::vector<float>& x : channels) {
    if (x.size() < kBoundaryWindow) continue;
    const size_t lastPos = x.size() - kBoundaryWindow;
    // Start: the first five-sample window above the threshold, with a running sum.
    double sum = 0;
    for (size_t i = 0; i < kBoundaryWindow; ++i) sum += absAt(x, i);
    std::optional<size_t> start;
    for (size_t p = 0;; ++p) {
      if (sum > kBoundaryThreshold) {
        start = p;
        break;
      }
      // Stops before the update, which at the last window would read one sample past the end.
      if (p == lastPos) break;
      sum += absAt(x, p + kBoundaryWindow) - absAt(x, p);
    }
    if (!start) continue;
    // End: scanning down from the last window, summed afresh, to the start window.
    sum = 0;
    for (size_t i = 0; i < kBoundaryWindow; ++i) sum += absAt(x, lastPos + i);
    // Used if rounding in the downward sum leaves even the start window at or below the threshold.
    size_t end = *start + kBoundaryWindow - 1;
    for (size_t q = lastPos;; --q) {
      if (sum > kBoundaryThreshold) {
        end = q + kBoundaryWindow - 1;
        break;
      }
      // Leaving here also keeps q - 1 from wrapping below 0.
      if (q <= *start) break;
      sum += absAt(x, q - 1) - absAt(x, q + kBoundaryWindow - 1);
    }
    if (!span)
      span = std::make_pair(*start, end);
    else
      span = std::make_pair(std::min(span->first, *start), std::max(span->second, end));
  }
  return span;
}

}  // namespace Peaq2f
