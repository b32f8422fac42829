#pragma once
// The sender bench's floor: a real-time thread that only wakes every 1 ms.
#include <atomic>
#include <thread>
#include <vector>

#include "nodes/send/Sender.hpp"

namespace sender_bench {

// The floor under every sending thread: a thread that only sleeps to a deadline 1 ms after it
// woke, at the senders' real-time scheduling, as the hub and the node threads do, and does
// nothing else. Its CPU share is what this machine charges for the 1 ms wake itself; the
// senders' figures above it are their own work. Its lateness (the window p99, as the senders
// publish it, and the maximum) is the machine's own: a packet staged just before a late wake
// waits for it, whatever the sender does.
class BareWake {
 public:
  explicit BareWake(const char* name);
  ~BareWake() { stop(); }
  BareWake(const BareWake&) = delete;
  BareWake& operator=(const BareWake&) = delete;

  int tid() const { return tid_.load(std::memory_order_acquire); }
  // Lateness is recorded from here on.
  void measure() { measuring_ = true; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop():
  const std::vector<double>& windowP99() const { return windowP99_; }
  double lateMaxUs() const { return lateMaxUs_; }
  NetNodeSender::RTState rt() const { return rt_; }

 private:
  void run();

  std::atomic<bool> stop_{false};
  std::atomic<bool> measuring_{false};
  std::atomic<int> tid_{0};
  std::vector<double> windowP99_;
  double lateMaxUs_ = 0;
  NetNodeSender::RTState rt_ = NetNodeSender::RTState::unknown();
  std::thread thread_;
};

}  // namespace sender_bench
