#pragma once
// NodePlayer: the node's output side (real-time). Each output block it reads the deadline
// buffer and resamples the stream so that every frame leaves the output at its deadline on
// the node clock, although the output device runs at its own rate.
//
// Timed stream: the output says when the block's first frame will be heard (host time, its
// latency and the pipeline after it included); the player turns that into node time, asks the
// playout timeline which stream frame is due then and at the block's end, and steers its read
// position towards the due frame: the block's resampling ratio is the timeline's rate plus a
// correction that removes a fraction of the remaining error (bounded to 2000 ppm, so the
// steering is never heard). An error beyond kSlamUs jumps instead ("slams"). derr_us is the
// output time of each timed packet's first frame minus its playout time, as played.
// Untimed stream: the player keeps the buffered audio near a target fill, steering the same
// way. A packet missing at play time is concealed (the last packet faded, halving each packet).
//
// render() is the output thread's: no allocation, no locks, no system calls, no logging.
// Construction and the other members on a normal thread before the output starts.
#include <array>
#include <cstdint>

#include "nodeprog/DeadlineBuffer.hpp"
#include "nodeprog/NodeClock.hpp"
#include "nodeprog/NodeStatus.hpp"

class NodePlayer {
 public:
  static constexpr double kSlamUs = 5000;
  static constexpr double kServoGain = 0.05;        // share of the error removed per block
  static constexpr double kMaxCorrection = 0.002;   // ratio correction bound (2000 ppm)
  static constexpr double kFillGain = 0.002;
  static constexpr double kMaxFillCorrection = 0.001;
  static constexpr double kLockedUs = 1000;         // mode 2 while the error stays within this
  static constexpr double kIdleUs = 200'000;        // stop playing this long past the newest audio

  struct Config {
    int channels = 2;
    double fillTargetUs = 40000;  // untimed streams
  };

  NodePlayer(Config config, DeadlineBuffer& buffer, NodeStatus& status, NodeClock clock);

  // Fills frames × channels interleaved samples for the block whose first frame is heard at
  // heardHostNs (host clock); hostNsPerFrame is the device's frame period on the host clock.
  void render(float* out, int frames, uint64_t heardHostNs, double hostNsPerFrame);

  // Read position (stream frame) after the last block; for tests and the bench.
  double position() const { return pos_; }
  bool playing() const { return playing_; }

 private:
  struct Cached {
    int64_t ext = -1;
    bool concealed = false;
    DeadlineBuffer::Packet packet;
  };
  const Cached& fetch(int64_t ext);
  float sampleAt(int64_t frame, int channel);
  void idle(float* out, int frames);

  Config config_;
  DeadlineBuffer& buffer_;
  NodeStatus& status_;
  NodeClock clock_;

  int64_t seenStream_ = -2;
  bool playing_ = false;
  bool timedMode_ = false;
  double pos_ = 0;
  DeadlineBuffer::Timeline timeline_;
  std::array<Cached, 3> cache_;
  int nextCache_ = 0;
  DeadlineBuffer::Packet lastGood_;
  bool haveLastGood_ = false;
  float concealGain_ = 1.0f;
  Cached silent_;
};
