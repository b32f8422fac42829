// Harness: ITU-R BS.1770 gated integrated loudness at 48 kHz.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "evaluation/metrics/Harness.hpp"

namespace Harness {

namespace {

constexpr size_t kBlock = 19200;     // 400 ms
constexpr size_t kStep = 4800;       // 75 % overlap
constexpr size_t kQuarters = kBlock / kStep;
constexpr double kAbsoluteGate = -70;

double blockLoudness(double z) { return 10 * std::log10(std::max(z, 1e-14)) - 0.691; }

}  // namespace

double integratedLUFS(const std::vector<std::vector<float>>& channels,
                      const std::optional<std::vector<double>>& weights, double fs) {
  if (fs != 48000) return kAbsoluteGate;
  if (channels.empty() || channels[0].empty()) return kAbsoluteGate;
  assert(!weights || weights->size() == channels.size());
  if (weights && weights->size() != channels.size()) return kAbsoluteGate;
  const size_t n = channels[0].size();
  if (n < kBlock) return kAbsoluteGate;
  const size_t blocks = (n - kBlock) / kStep + 1;

  // Block power z: per channel the weighted mean square of its K-weighted block, in single
  // precision. Each block is the sum of four 100 ms quarters, each summed once in double, then
  // rounded once to float.
  std::vector<double> z(blocks, 0.0);
  std::vector<double> quarter(blocks + kQuarters - 1);
  for (size_t c = 0; c < channels.size(); ++c) {
    const std::vector<float>& ch = channels[c];
    // A channel shorter than the first reads as silence past its end.
    assert(ch.size() >= n);
    const std::vector<float> k = kWeighted48k(ch.data(), std::min(ch.size(), n));
    for (size_t q = 0; q < quarter.size(); ++q) {
      // Four interleaved partial sums (the order of this sum is free; four chains run faster).
      double s[4] = {0, 0, 0, 0};
      const size_t begin = q * kStep, end = std::min((q + 1) * kStep, k.size());
      size_t i = begin;
      for (; i + 4 <= end; i += 4)
        for (size_t j = 0; j < 4; ++j) s[j] += double(k[i + j]) * double(k[i + j]);
      for (; i < end; ++i) s[0] += double(k[i]) * double(k[i]);
      quarter[q] = (s[0] + s[1]) + (s[2] + s[3]);
    }
    const double w = weights ? (*weights)[c] : 1.0;
    for (size_t b = 0; b < blocks; ++b) {
      const double sum = ((quarter[b] + quarter[b + 1]) + quarter[b + 2]) + quarter[b + 3];
      const float meanSquare = static_cast<float>(sum / double(kBlock));
      z[b] += w * double(meanSquare);
    }
  }

  double keptSum = 0;
  size_t kept = 0;
  for (double v : z)
    if (blockLoudness(v) > kAbsoluteGate) {
      keptSum += v;
      ++kept;
    }
  if (kept == 0) return kAbsoluteGate;
  const double relativeGate = 10 * std::log10(std::max(keptSum / double(kept), 1e-14)) - 0.691 - 10;
  double gatedSum = 0;
  size_t gated = 0;
  for (double v : z)
    if (blockLoudness(v) > kAbsoluteGate && blockLoudness(v) > relativeGate) {
      gatedSum += v;
      ++gated;
    }
  if (gated == 0) return kAbsoluteGate;
  return blockLoudness(gatedSum / double(gated));
}

}  // namespace Harness
