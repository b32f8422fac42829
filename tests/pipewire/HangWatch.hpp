#pragma once
// HangWatch: a test still running past its bound has every thread of this process, the processes
// it started and the test graph shown, then ends. CTest's own timeout only kills a test and says
// nothing of where it stood; this says it first.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class HangWatch {
 public:
  // `bound` is stretched for a sanitizer build, which runs a test several times slower.
  explicit HangWatch(std::chrono::seconds bound);
  ~HangWatch();
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};
