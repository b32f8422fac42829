// H16: what one apply of a small fully connected layer (8 inputs, 4 outputs, rectified) costs,
// against the render budget of a 512-frame block, timed on the monotonic clock over 20 000
// applies.
#include <array>
#include <cmath>
#include <vector>

#include "diagnostics/harness/audio/HarnessChecksLayoutLaw.hpp"
#include "platform/HostClock.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/FullyConnectedLayer.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

Outcome inferenceSpike() {
  constexpr int kApplies = 20000;
  // Until a layer has been timed the figure reads 999.0 and nothing is finite.
  double microsPerApply = 999.0;
  bool finite = false;

  std::vector<float> weights(32);
  for (int i = 0; i < 32; ++i) weights[size_t(i)] = float(i % 5) * 0.1f - 0.2f;
  std::array<float, 8> input;
  input.fill(0.3f);
  std::array<float, 4> output{};

  if (auto layer = FullyConnectedLayer::make(8, 4, std::move(weights), std::vector<float>(4, 0.05f),
                                             FullyConnectedLayer::Activation::relu)) {
    const uint64_t start = HostClock::now();
    for (int i = 0; i < kApplies; ++i) {
      input[0] = float(i % 7) * 0.1f;
      layer->apply(input, output);
    }
    const uint64_t end = HostClock::now();
    microsPerApply = double(end - start) / double(kApplies) / 1000.0;
    finite = std::isfinite(output[0]);
  }
  return {finite && microsPerApply < 100.0,
          ReportText::format("%.1f µs/apply (<100; render budget at 512 frames is ~10600 µs)", microsPerApply),
          {}};
}

}  // namespace HarnessChecks
