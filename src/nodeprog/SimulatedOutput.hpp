#pragma once
// SimulatedOutput: the "sim" and "capture" backends of NodeOutput. A thread paced on the host
// clock plays blocks at the device's rate (nominal rate × (1 + devicePpm / 10^6)); block k's
// first frame leaves the device at start + k × blockFrames × period and is heard pipelineMs
// later. The renderer is called aheadMs before a block is due. With a capture path every block
// is appended to a capture file (NodeCapture) with its heard time. The thread asks for FIFO
// scheduling and runs without it when refused.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "nodeprog/NodeOutput.hpp"

class SimulatedOutput final : public NodeOutput {
 public:
  explicit SimulatedOutput(Options options);
  ~SimulatedOutput() override;

  bool start(Renderer& renderer, std::string* error) override;
  void stop() override;
  const Options& options() const override { return options_; }
  // Nothing is heard from it: the start line says so.
  std::string description() const override { return options_.backend + " audio_system=sim"; }
  int64_t blocksPlayed() const override { return blocks_.load(std::memory_order_relaxed); }

 private:
  void run(Renderer* renderer);

  Options options_;
  std::FILE* file_ = nullptr;
  std::vector<float> block_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> blocks_{0};
  std::thread thread_;
};
