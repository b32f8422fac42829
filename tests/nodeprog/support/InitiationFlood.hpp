#pragma once
// Handshake initiations ("QHK1") at a node, on a thread of their own: every millisecond the next
// perSecond / 1000 of the given datagrams (cycled) go out (below 1,000 a second, one every
// 1000 / perSecond ms), each from the next of a ring of
// sockets bound to consecutive addresses, whose answers (cookie replies, handshake answers) are
// read back and counted. What an attacker on the LAN with many addresses sends at a node: forged
// initiations, or valid ones captured earlier.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/UdpSocket.hpp"

class InitiationFlood {
 public:
  InitiationFlood(UdpAddress node, std::vector<std::vector<uint8_t>> datagrams, uint32_t fromIpv4, int sources,
                  int perSecond);
  ~InitiationFlood();
  InitiationFlood(const InitiationFlood&) = delete;
  InitiationFlood& operator=(const InitiationFlood&) = delete;

  // Whether every socket it was asked for could be bound.
  bool complete() const { return int(sockets_.size()) == wanted_; }
  int64_t sent() const { return sent_.load(); }
  int64_t answers() const { return answers_.load(); }

 private:
  void run();
  UdpAddress node_;
  std::vector<std::vector<uint8_t>> datagrams_;
  int wanted_ = 0;
  int perMs_ = 1;
  int everyMs_ = 1;
  std::vector<UdpSocket> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0}, answers_{0};
  std::thread thread_;
};

// The CPU time (user and system, seconds) a process has used so far; none when it cannot be read.
std::optional<double> processCpuSeconds(int pid);
