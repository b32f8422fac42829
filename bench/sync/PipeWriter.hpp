#pragma once
// The other system's source in the side-by-side bench: the server's pipe, fed in real time with
// the bench's signal (16-bit stereo, 512-frame blocks on an absolute host-time schedule).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PairMeasure.hpp"
#include "SyncRecording.hpp"
#include "platform/HostClock.hpp"

namespace SyncBench {

class PipeWriter {
 public:
  PipeWriter(std::string path, const Signal& signal) : path_(std::move(path)), signal_(signal) {}
  ~PipeWriter() { stop(); }

  // Opens the pipe once its reader (the server) has it open (up to 10 s), then writes on its own
  // thread. False with a reason when nobody reads it.
  bool start(std::string* error) {
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd_ < 0) {
      *error = "nobody reads the pipe " + path_ + ": " + std::strerror(errno);
      return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    startHostNs_ = HostClock::now() + 20'000'000;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Host time of frame 0; frame f is due at startHostNs() + f / 48 kHz.
  uint64_t startHostNs() const { return startHostNs_; }

 private:
  void run() {
    std::vector<int16_t> block(std::size_t(kBlock) * 2);
    for (int64_t b = 0; !stop_.load(); ++b) {
      sleepUntil(startHostNs_ + uint64_t(double(b) * kBlock * 1e9 / kRate));
      for (int f = 0; f < kBlock; ++f) {
        const float v = std::clamp(signal_(b * kBlock + f), -1.0f, 1.0f);
        block[std::size_t(2 * f)] = block[std::size_t(2 * f + 1)] = int16_t(std::lrint(v * 32767.0f));
      }
      const char* p = reinterpret_cast<const char*>(block.data());
      std::size_t left = block.size() * sizeof(int16_t);
      while (left > 0 && !stop_.load()) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the server went away
        p += n;
        left -= std::size_t(n);
      }
    }
  }

  std::string path_;
  const Signal& signal_;
  int fd_ = -1;
  uint64_t startHostNs_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace SyncBench
