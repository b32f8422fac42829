// Harness: the synthetic room response and the room simulator.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "evaluation/metrics/Harness.hpp"
#include "platform/dsp/FastConvolve.hpp"

namespace Harness {

namespace {

constexpr int kFirstReflection = 96;   // samples after the direct sound
constexpr uint64_t kReflectionSpread = 900;

}  // namespace

std::vector<float> roomIR(uint64_t seed, int directDelay, int length) {
  std::vector<float> ir(size_t(std::max(length, 0)), 0.0f);
  assert(directDelay >= 0);
  if (directDelay < 0 || directDelay >= length) return ir;
  const size_t direct = size_t(directDelay);
  ir[direct] = 1.0f;
  XorShift g(seed);  // a seed of 0 stands for 0x9E3779B97F4A7C15

  // Four reflections, each redrawn until it lands inside the response; with no room past the
  // first reflection position there is nowhere to land, so none is placed.
  assert(length > directDelay + kFirstReflection);
  if (length > directDelay + kFirstReflection) {
    for (int i = 0; i < 4; ++i) {
      const float magnitude = float(i) * -0.06f + 0.35f;
      const float gain = i % 2 == 0 ? magnitude : -magnitude;
      for (;;) {
        const uint64_t e = g.step() % kReflectionSpread;
        const uint64_t index = uint64_t(directDelay) + kFirstReflection + e;
        if (index < uint64_t(length)) {
          ir[size_t(index)] += gain;
          break;
        }
      }
    }
  }

  for (size_t j = 0; direct + j < ir.size(); ++j) {
    const float env = std::exp((float(j) / -48000.0f) * 18.0f);
    const float x = g.bipolar();
    ir[direct + j] = env * (x * 0.02f) + ir[direct + j];
  }
  return ir;
}

std::vector<float> simulate(const std::vector<std::vector<float>>& deviceOutputs,
                            const std::vector<std::vector<float>>& irs) {
  if (deviceOutputs.empty()) return {};
  const size_t n = deviceOutputs[0].size();
  std::vector<float> acc(n, 0.0f);
  const size_t devices = std::min(deviceOutputs.size(), irs.size());
  for (size_t d = 0; d < devices; ++d) {
    // Each simulated device needs a response and an output as long as the first; a shorter
    // output counts as silent past its end, an empty response as no path.
    assert(!irs[d].empty() && deviceOutputs[d].size() >= n);
    const size_t len = std::min(deviceOutputs[d].size(), n);
    if (irs[d].empty() || len == 0) continue;
    const std::vector<float> y = fastConvolve(deviceOutputs[d].data(), len, irs[d].data(), irs[d].size());
    const size_t m = std::min(n, y.size());
    for (size_t k = 0; k < m; ++k) acc[k] = acc[k] + y[k];
  }
  return acc;
}

}  // namespace Harness
