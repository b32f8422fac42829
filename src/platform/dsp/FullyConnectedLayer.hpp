#pragma once
// FullyConnectedLayer: one dense neural-network layer of single-precision values, made once with
// its weights and bias and then applied to input vectors: out[j] = act(bias[j] + sum over i of
// in[i] * w[outputs * i + j]), the weights a row-major (inputs, outputs) matrix. make() copies
// the weights and bias (it allocates; call it off the real-time threads); apply() allocates
// nothing and takes no lock, so a real-time thread may call it. A layer belongs to one thread
// at a time; the destructor frees it.
#include <memory>
#include <span>
#include <vector>

class FullyConnectedLayer {
 public:
  enum class Activation { identity, relu };

  // A layer of the given shape, or null when the shape is not one: inputs or outputs below 1,
  // weights other than inputs * outputs values, or bias other than outputs values.
  static std::unique_ptr<FullyConnectedLayer> make(int inputs, int outputs, std::vector<float> weights,
                                                   std::vector<float> bias, Activation activation);

  int inputs() const { return inputs_; }
  int outputs() const { return outputs_; }

  // Writes the outputs for one input vector. The sum over the inputs runs in single precision in
  // input order, starting from the bias. False, and nothing written, when the spans are not
  // exactly inputs() and outputs() long. Allocates nothing.
  bool apply(std::span<const float> input, std::span<float> output) const noexcept;

 private:
  FullyConnectedLayer(int inputs, int outputs, std::vector<float> weights, std::vector<float> bias,
                      Activation activation);

  int inputs_;
  int outputs_;
  std::vector<float> weights_;
  std::vector<float> bias_;
  Activation activation_;
};
