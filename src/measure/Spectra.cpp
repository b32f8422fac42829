// Correlation and spectra: chirp location, Welch spectra, the log grid and grid responses.
#include <algorithm>
#include <cmath>
#include <complex>

#include "measure/FftOps.hpp"
#include "platform/MathConstants.hpp"
#include "measure/MeasureDSP.hpp"

namespace MeasureDSP {

namespace {

}  // namespace

// Finds where the template best matches within [from, to) and reports the index in the whole
// recording, not in the window. The level is measured on the recording from that index over one
// template length.
std::optional<Peak> xcorrPeak(const std::vector<float>& rec, int64_t from, int64_t to,
                              const std::vector<float>& templ) {
  const auto n = static_cast<int64_t>(rec.size());
  from = std::clamp<int64_t>(from, 0, n);
  to = std::clamp<int64_t>(to, 0, n);
  const auto L = static_cast<int64_t>(templ.size());
  // The window must exceed the template by more than 16 samples, leaving enough lags for the
  // median to serve as a noise floor.
  if (L == 0 || to - from <= L + 16) return std::nullopt;
  std::vector<double> c = FftOps::correlate(rec.data() + from, static_cast<std::size_t>(to - from),
                                            templ.data(), templ.size());
  double best = -1;
  std::size_t bestP = 0;
  for (std::size_t p = 0; p < c.size(); ++p) {
    // Magnitudes are compared, so a polarity-inverted arrival is found as well.
    c[p] = std::fabs(c[p]);
    if (c[p] > best) {
      best = c[p];
      bestP = p;
    }
  }
  const double med = medianOf(c);
  Peak out;
  out.idx = from + static_cast<int64_t>(bestP);
  // A match near the end of the recording is averaged over the samples that remain.
  const int64_t end = std::min(n, out.idx + L);
  double sum = 0;
  for (int64_t i = out.idx; i < end; ++i) sum += static_cast<double>(rec[i]) * rec[i];
  const int64_t count = end - out.idx;
  out.rms = (count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0) + 1e-12;
  out.snr = best / (med + 1e-12);
  return out;
}

// Averages the power of half-overlapping Hann-windowed segments. The scale is divided by the
// window energy but not by the sample rate, and bins aren't doubled for the negative frequencies,
// so compare results with each other rather than reading them as a one-sided density.
Spectrum welch(const float* slice, std::size_t count, double fs, std::size_t nperseg) {
  Spectrum out;
  if (nperseg < 2) nperseg = 2;
  // An odd length is rounded down: 1025 becomes 1024, giving 513 bins.
  nperseg -= nperseg % 2;
  const std::size_t bins = nperseg / 2 + 1;
  out.freqs.resize(bins);
  out.power.assign(bins, 0.0);
  for (std::size_t k = 0; k < bins; ++k)
    out.freqs[k] = fs * static_cast<double>(k) / static_cast<double>(nperseg);
  // Too short for one segment: the frequencies are filled and the power stays zero. Past this
  // point at least one segment exists, so the final division is sound.
  if (count < nperseg) return out;
  std::vector<float> w(nperseg);
  double wsum = 0;
  for (std::size_t i = 0; i < nperseg; ++i) {
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) /
                                                   static_cast<double>(nperseg)));
    wsum += static_cast<double>(w[i]) * w[i];
  }
  const std::size_t step = nperseg / 2;
  std::vector<float> seg(nperseg);
  std::size_t segments = 0;
  for (std::size_t start = 0; start + nperseg <= count; start += step) {
    for (std::size_t i = 0; i < nperseg; ++i) seg[i] = slice[start + i] * w[i];
    auto spectrum = FftOps::realSpectrum(seg.data(), nperseg);
    for (std::size_t k = 0; k < bins; ++k) out.power[k] += std::norm(spectrum[k]);
    ++segments;
  }
  for (auto& p : out.power) p /= static_cast<double>(segments) * wsum;
  return out;
}

std::vector<double> logGrid(double lo, double hi, int n) {
  std::vector<double> g;
  if (n <= 0) return g;
  // A single point would otherwise divide by n - 1 = 0.
  if (n == 1) return {lo};
  g.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    g[static_cast<std::size_t>(i)] = lo * std::pow(hi / lo, static_cast<double>(i) / (n - 1));
  return g;
}

// Neighbouring points lie about 5% apart, since 320^(1/119) is roughly 1.05.
std::vector<double> standardGrid() { return logGrid(50, 16000, 120); }

// Compares recorded with reference power in a band around each grid point. One output is the ratio
// of band averages, the other the lowest single-bin ratio, which exposes a narrow dip that
// averaging hides. Recorded powers 1 and 0.01 against a flat reference of 1 give about -3 dB and
// -20 dB.
GridResponse gridResponse(const std::vector<double>& fFine, const std::vector<double>& pRec,
                          const std::vector<double>& pRef, const std::vector<double>& grid) {
  GridResponse out;
  const std::size_t n = grid.size();
  out.resp.assign(n, 0.0);
  out.null.assign(n, 0.0);
  if (n == 0) return out;
  const std::size_t m = std::min({fFine.size(), pRec.size(), pRef.size()});
  std::vector<double> perBin(m);
  for (std::size_t k = 0; k < m; ++k)
    perBin[k] = 10.0 * std::log10((pRec[k] + 1e-18) / (pRef[k] + 1e-18));
  std::vector<double> edges(n + 1);
  if (n == 1) {
    edges[0] = grid[0] / std::sqrt(2.0);
    edges[1] = grid[0] * std::sqrt(2.0);
  } else {
    // Band edges are geometric means of neighbours, and the outer two mirror the nearest inner
    // edge. A grid of 100, 200, 400 gets edges 70.7, 141.4, 282.8 and 565.7.
    for (std::size_t i = 1; i < n; ++i) edges[i] = std::sqrt(grid[i - 1] * grid[i]);
    edges[0] = grid[0] * grid[0] / edges[1];
    edges[n] = grid[n - 1] * grid[n - 1] / edges[n - 1];
  }
  auto interpolated = [&](double f) {
    if (m == 0) return 0.0;
    if (f <= fFine[0]) return perBin[0];
    if (f >= fFine[m - 1]) return perBin[m - 1];
    // Needs ascending frequencies. The two returns above guarantee a bin on each side of f, so hi
    // - 1 stays in range.
    auto it = std::upper_bound(fFine.begin(), fFine.begin() + static_cast<std::ptrdiff_t>(m), f);
    const std::size_t hi = static_cast<std::size_t>(it - fFine.begin());
    const std::size_t lo = hi - 1;
    const double span = fFine[hi] - fFine[lo];
    const double t = span > 0 ? (f - fFine[lo]) / span : 0.0;
    return perBin[lo] + t * (perBin[hi] - perBin[lo]);
  };
  for (std::size_t i = 0; i < n; ++i) {
    double sRec = 0, sRef = 0, lowest = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < m; ++k) {
      // Half-open bands keep a bin on an edge from counting twice.
      if (fFine[k] >= edges[i] && fFine[k] < edges[i + 1]) {
        sRec += pRec[k];
        sRef += pRef[k];
        lowest = count == 0 ? perBin[k] : std::min(lowest, perBin[k]);
        ++count;
      }
    }
    // Bands narrower than the bin spacing can hold no bin; both outputs then take the interpolated
    // value.
    if (count == 0) {
      out.resp[i] = interpolated(grid[i]);
      out.null[i] = out.resp[i];
    } else {
      const double c = static_cast<double>(count);
      out.resp[i] = 10.0 * std::log10((sRec / c + 1e-18) / (sRef / c + 1e-18));
      out.null[i] = lowest;
    }
  }
  return out;
}

std::vector<float> fastConvolve(const std::vector<float>& a, const std::vector<float>& b) {
  return FftOps::convolve(a.data(), a.size(), b.data(), b.size());
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  // Everything before mid is now no larger than v[mid], so for an even count the lower middle
  // value is the maximum of that part. For {4, 1, 3, 2} that is 3 and 2, giving 2.5. The vector is
  // taken by value because this reorders it.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return 0.5 * (lower + upper);
}

// Both limits are inclusive, and an empty selection yields 0.
double medianOver(const std::vector<double>& freqs, const std::vector<double>& values, double lo,
                  double hi) {
  std::vector<double> sel;
  for (std::size_t i = 0; i < freqs.size() && i < values.size(); ++i)
    if (freqs[i] >= lo && freqs[i] <= hi) sel.push_back(values[i]);
  return medianOf(std::move(sel));
}

// Expects ascending input and doesn't check it; medianOf is the one for unsorted values.
double trueMedian(const std::vector<double>& sorted) {
  if (sorted.empty()) return 0;
  const std::size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  return 0.5 * (sorted[mid - 1] + sorted[mid]);
}

}  // namespace MeasureDSP
