#pragma once
// NodeFeeder: a stand-in for the host's node sender, used until the real sender can drive the
// node program's tests. It speaks the host side of the node protocol with the shared wire,
// signing and clock-fit code: one UDP socket per node, "TIMQ" (or "TIMS" when keyed) every
// 200 ms until the first accepted reply and every second after, a NodeClockFit per node, and
// every 1.25 ms one 60-frame packet per node, "TWK3" (wide) with its healing duplicate 24
// packets later, timed once the fit is locked (playout = Mac time + predicted offset + the
// node's playout delay), untimed before; the first packet carries the restart flag. A keyed
// node's signing key is the session key of the nonce its status line advertises.
//
// The audio is a ramp on every lane that rises over rampFrames frames and starts again, so the
// value a node plays tells which stream frame it is (linear interpolation keeps a ramp a
// ramp): contentFrame(value) inverts it.
// Reply arrival times: see Config::kernelReceiveTimes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "nodes/NetNodeSign.hpp"
#include "platform/UdpSocket.hpp"

class NodeFeeder {
 public:
  static constexpr double kRampFrames = 48000;  // one second
  static constexpr float kRampLow = -0.9f, kRampHigh = 0.9f;

  struct Target {
    UdpAddress address;
    std::optional<std::vector<uint8_t>> longTermKey;
  };
  struct Config {
    std::vector<Target> nodes;
    int lanes = 1;
    bool wide = true;
    bool healing = true;
    // Take a time-sync reply's arrival time from the kernel's receive time stamp instead of
    // the clock when the send loop next looks (up to a millisecond, plus any scheduling delay,
    // later). The polled time is what the host's sender pass does; every late look biases
    // that node's clock fit by half the delay.
    bool kernelReceiveTimes = true;
  };
  // What the feeder did for one node.
  struct Counts {
    int64_t packets = 0;       // originals sent
    int64_t timedPackets = 0;  // of which timed
    int64_t duplicates = 0;
    int64_t replies = 0;       // accepted time-sync replies
    int64_t firstTimedSeq = -1;
  };

  explicit NodeFeeder(Config config);
  ~NodeFeeder();

  // Starts sending; false when a socket could not be opened or a keyed node did not advertise
  // its nonce.
  bool start();
  void stop();
  Counts counts(int node) const;
  // Host time (ns) of stream frame 0.
  uint64_t startHostNs() const { return startHostNs_; }
  // The playout time sent with packet seq to a node (0 when untimed or not sent yet).
  uint64_t playoutOf(int node, int64_t seq) const;

  static float rampValue(int64_t frame);
  // Frame within the ramp period (0 … kRampFrames) of a played value.
  static double contentFrame(float value);

 private:
  struct Stream;
  void run();

  Config config_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::atomic<bool> stop_{false};
  uint64_t startHostNs_ = 0;
  std::thread thread_;
};
