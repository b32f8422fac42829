#pragma once
// A stand-in node for the time-sync exchange: a UDP socket on 127.0.0.1 (a free port) and a
// thread that answers "TIMQ" (and "TIMS", signing the reply when it holds a key) with "TIMR".
// Its clock is the host clock scaled by (1 + driftPpm / 1e6) plus offsetUs; delayUs is added
// to each direction of the path (half before the receive stamp, half after the send stamp).
// It answers at most maxReplies requests.
#include <atomic>
#include <optional>
#include <thread>

#include "nodes/trust/Session.hpp"
#include "platform/UdpSocket.hpp"

class LoopbackTimeResponder {
 public:
  struct Config {
    double offsetUs = 0;
    double driftPpm = 0;
    int64_t delayUs = 0;
    uint64_t playoutUs = 40000;
    int maxReplies = 1 << 30;
    std::optional<NodeSession::Keys> session;  // answer the session's sealed "TIMS", sealed
    bool answerUnsigned = false;               // answer it with a plain 36-byte reply instead
  };

  explicit LoopbackTimeResponder(Config config);
  ~LoopbackTimeResponder();

  UdpAddress address() const { return address_; }
  int replies() const { return replies_.load(); }
  // The node clock at a host time (µs).
  double nodeTimeUs(double hostUs) const;

 private:
  void run();

  Config config_;
  NodeRecord::Cipher cipher_;  // the responder thread's
  UdpSocket socket_;
  UdpAddress address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_{0};
  std::thread thread_;
};
