// Harness: the directional histogram of a stereo pair and the directional loudness distortion.
#include <algorithm>
#include <cmath>

#include "evaluation/metrics/Harness.hpp"

namespace Harness {

std::vector<double> directionalHistogram(const std::vector<float>& l, const std::vector<float>& r) {
  return directionalHistogram(stft(l), stft(r));
}

// Each bin spreads its power over the cells by a Gaussian around its direction, which runs from -1
// (right only) to 1 (left only). Bin 0 is left out.
std::vector<double> directionalHistogram(const Spectrogram& sl, const Spectrogram& sr) {
  std::vector<double> cells(kHistogramCells, 0.0);
  const size_t frames = std::min(sl.size(), sr.size());
  if (frames == 0) return cells;
  double centre[kHistogramCells];
  for (int k = 0; k < kHistogramCells; ++k) centre[k] = double(2 * k) / 21 - 1;
  for (size_t t = 0; t < frames; ++t) {
    const size_t bins = std::min(sl[t].size(), sr[t].size());
    for (size_t i = 1; i < bins; ++i) {
      const double pl = sl[t][i], pr = sr[t][i];
      const double a = std::sqrt(pl), b = std::sqrt(pr);
      // Skips silent bins, where the direction would be 0 / 0.
      if (!(a + b > 1e-9)) continue;
      // Powers 4 and 1 give amplitudes 2 and 1, so d = 1/3 with weight 5.
      const double d = (a - b) / (a + b);
      const double w = pl + pr;
      for (int k = 0; k < kHistogramCells; ++k) {
        const double u = (d - centre[k]) / 0.1;
        cells[size_t(k)] += std::exp(u * (u * -0.5)) * w;
      }
    }
  }
  double sum = 0;
  for (auto& c : cells) {
    // The fourth root lifts weak directions against strong ones. It comes before the sum so that
    // the cells add up to 1.
    c = std::pow(c, 0.25);
    sum += c;
  }
  if (sum > 1e-12)
    for (auto& c : cells) c /= sum;
  return cells;
}

// Gives 0 for equal histograms and at most 2. If just one pair is silent, its cells stay 0 and the
// result is 1.
double dld(const std::vector<float>& refL, const std::vector<float>& refR,
           const std::vector<float>& testL, const std::vector<float>& testR) {
  const std::vector<double> a = directionalHistogram(refL, refR);
  const std::vector<double> b = directionalHistogram(testL, testR);
  double sum = 0;
  for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) sum += std::fabs(a[k] - b[k]);
  return sum;
}

}  // namespace Harness
