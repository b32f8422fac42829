/*
 * Builds a layer only from a consistent shape, then evaluates it one output at a time. Because
 * make() has checked the array sizes and apply() checks the span lengths, the inner loop indexes
 * without further tests.
 */
#include "platform/dsp/FullyConnectedLayer.hpp"

#include <cstddef>
#include <utility>

std::unique_ptr<FullyConnectedLayer> FullyConnectedLayer::make(int inputs, int outputs, std::vector<float> weights,
                                                               std::vector<float> bias, Activation activation) {
  if (inputs < 1 || outputs < 1) return nullptr;
  // Widened to size_t before multiplying, so a large shape cannot overflow int.
  if (weights.size() != size_t(inputs) * size_t(outputs) || bias.size() != size_t(outputs)) return nullptr;
  return std::unique_ptr<FullyConnectedLayer>(
      new FullyConnectedLayer(inputs, outputs, std::move(weights), std::move(bias), activation));
}

FullyConnectedLayer::FullyConnectedLayer(int inputs, int outputs, std::vector<float> weights, std::vector<float> bias,
                                         Activation activation)
    : inputs_(inputs),
      outputs_(outputs),
      weights_(std::move(weights)),
      bias_(std::move(bias)),
      activation_(activation) {}

bool FullyConnectedLayer::apply(std::span<const float> input, std::span<float> output) const noexcept {
  if (input.size() != size_t(inputs_) || output.size() != size_t(outputs_)) return false;
  const size_t outs = size_t(outputs_);
  for (size_t j = 0; j < outs; ++j) {
    float acc = bias_[j];
    // Steps down column j: with 3 outputs, i = 2 and j = 1 read weights_[7]. Input is read again
    // for every output, so the spans must not overlap.
    for (size_t i = 0; i < input.size(); ++i) acc += input[i] * weights_[outs * i + j];
    // A NaN sum stays NaN through the rectifier (it is not above 0, nor at or below it).
    if (activation_ == Activation::relu && acc < 0.0f) acc = 0.0f;
    output[j] = acc;
  }
  return true;
}
