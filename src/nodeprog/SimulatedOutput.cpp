#include "nodeprog/SimulatedOutput.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "nodeprog/NodeCapture.hpp"
#include "nodeprog/ThreadPriority.hpp"
#include "platform/HostClock.hpp"

namespace {

void sleepUntil(uint64_t hostNs) {
  timespec ts{};
  ts.tv_sec = time_t(hostNs / HostClock::kNanosPerSecond);
  ts.tv_nsec = long(hostNs % HostClock::kNanosPerSecond);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

SimulatedOutput::SimulatedOutput(Options options) : options_(std::move(options)) {}

SimulatedOutput::~SimulatedOutput() { stop(); }

bool SimulatedOutput::start(Renderer& renderer, std::string* error) {
  if (thread_.joinable()) return true;
  if (!options_.capturePath.empty()) {
    file_ = std::fopen(options_.capturePath.c_str(), "wb");
    const double period = 1e9 / (options_.sampleRate * (1 + options_.devicePpm * 1e-6));
    if (!file_ || !NodeCapture::writeHeader(file_, options_.channels, period)) {
      if (error) *error = "cannot write the capture file " + options_.capturePath + ": " + std::strerror(errno);
      if (file_) std::fclose(file_);
      file_ = nullptr;
      return false;
    }
  }
  block_.assign(std::size_t(options_.blockFrames) * std::size_t(options_.channels), 0.0f);
  stop_.store(false);
  thread_ = std::thread([this, &renderer] { run(&renderer); });
  return true;
}

void SimulatedOutput::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void SimulatedOutput::run(Renderer* renderer) {
  pthread_setname_np(pthread_self(), "node.output");
  ThreadPriority::enterRealTime(40);  // refused without privileges: run as is

  const double period = 1e9 / (options_.sampleRate * (1 + options_.devicePpm * 1e-6));
  const double blockNs = period * options_.blockFrames;
  const uint64_t aheadNs = uint64_t(std::llround(options_.aheadMs * 1e6));
  const uint64_t pipelineNs = uint64_t(std::llround(std::max(0.0, options_.pipelineMs) * 1e6));
  const uint64_t firstPlay = HostClock::now() + aheadNs;
  for (int64_t k = 0; !stop_.load(std::memory_order_relaxed); ++k) {
    const uint64_t plays = firstPlay + uint64_t(std::llround(double(k) * blockNs));
    const uint64_t heard = plays + pipelineNs;
    sleepUntil(plays - aheadNs);
    renderer->render(block_.data(), options_.blockFrames, heard, period);
    if (file_) NodeCapture::writeBlock(file_, heard, block_.data(), options_.blockFrames, options_.channels);
    blocks_.fetch_add(1, std::memory_order_relaxed);
  }
  if (file_) std::fflush(file_);
}
