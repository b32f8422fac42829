#pragma once
// Forged plain status requests ("STAT") at a node, 1 ms apart on a thread of their own: each
// step sends one from a socket bound to the host's own address and one from the next of a
// ring of rotating addresses (2,000 a second in all with both). What an attacker on the LAN
// sends to crowd the host's datagrams out of the node's answers.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/UdpSocket.hpp"

class StatFlood {
 public:
  // rotating sockets bound to rotateFrom, rotateFrom + 1, …; none when rotating is 0.
  StatFlood(UdpAddress node, uint32_t hostIp, uint32_t rotateFrom, int rotating);
  ~StatFlood();
  StatFlood(const StatFlood&) = delete;
  StatFlood& operator=(const StatFlood&) = delete;

  // Whether every socket it was asked for could be bound.
  bool complete() const { return host_.isOpen() && int(rotating_.size()) == wanted_; }
  int64_t sent() const { return sent_.load(); }

 private:
  void run();
  UdpAddress node_;
  int wanted_ = 0;
  UdpSocket host_;
  std::vector<UdpSocket> rotating_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};
