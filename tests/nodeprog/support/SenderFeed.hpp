#pragma once
// SenderFeed: drives quillary-node processes with the host's real node sender, the way the
// engine does: the nodes go into the node list (as loopback entries), their status pollers
// read each node's "STAT" (tier offer, signing facts), a NetNodeSender per node starts with
// the lane count its node negotiated (on the hub thread unless the user default says
// otherwise), and a pacer thread stands in for the render thread: every 512 frames (48 kHz, on
// an absolute schedule) it stages one block of a known signal with the block's host time into
// every sender. A poll round every 2 s keeps the status lines fresh, as the engine's poller does.
//
// The signal is a ramp on every lane that rises over kRampFrames frames and starts again, so
// the value a node plays tells which stream frame it is (linear interpolation keeps a ramp a
// ramp): contentFrame(value) inverts it. setSignal() puts another signal in its place. Frame f
// of the feed has host time startHostNs() + f / 48 kHz.
//
// Keyed nodes: their long-term keys go into the key table the senders read.
// Threads: everything public on the test's thread; the pacer on its own ("test.pacer").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/UdpSocket.hpp"

class NetNodeSender;
class NetNodeProbe;

class SenderFeed {
 public:
  static constexpr double kRampFrames = 48000;  // one second
  static constexpr float kRampLow = -0.9f, kRampHigh = 0.9f;
  static constexpr int kBlockFrames = 512;

  struct Target {
    UdpAddress address;
    std::optional<std::vector<uint8_t>> longTermKey;
  };

  // The value of stream frame f (on every lane); called on the pacer thread, so it must not
  // allocate or block.
  using Signal = std::function<float(int64_t frame)>;

  explicit SenderFeed(std::vector<Target> nodes);
  ~SenderFeed();  // stops and puts the node list and key table back
  SenderFeed(const SenderFeed&) = delete;
  SenderFeed& operator=(const SenderFeed&) = delete;

  // Plays signal in place of the ramp; before start().
  void setSignal(Signal signal) { signal_ = std::move(signal); }
  // Gives a node's entry a jitter margin (ms) in place of the automatic one; before start().
  void setJitterMargin(int node, int ms) { jitterMs_[std::size_t(node)] = ms; }
  // A node the host already lists under uid (its hello listed it): the feed neither lists it nor
  // keys it, and its sender signs with the key the host holds; before start().
  void useListed(int node, std::string uid) {
    uids_[std::size_t(node)] = std::move(uid);
    listedByHost_[std::size_t(node)] = true;
  }
  // Seconds between the poll rounds (2 unless set); before start().
  void setPollEverySeconds(double seconds) { pollEverySeconds_ = seconds; }

  // Lists the nodes, waits (up to 5 s) for each to answer STAT, starts the streams and the
  // pacer. False with a reason when a node never answered.
  bool start(std::string* error = nullptr);
  // Ends the pacer, then the streams.
  void stop();

  const std::string& uid(int node) const { return uids_[std::size_t(node)]; }
  NetNodeSender& sender(int node) const { return *senders_[std::size_t(node)]; }
  // The node's status poller (its telemetry: the delivery holes the room-health record counts).
  NetNodeProbe& probe(int node) const { return *probes_[std::size_t(node)]; }
  // Lanes the node negotiated at its stream start.
  int lanes(int node) const { return lanes_[std::size_t(node)]; }
  // Frames the sender has taken off its ring (sent, or skipped untimed by a lagged stream).
  int64_t framesTaken(int node) const;
  // Host time (ns) of stream frame 0.
  uint64_t startHostNs() const { return startHostNs_; }
  // Heap allocations the pacer thread made while staging (the proof it makes none).
  uint64_t stageAllocations() const { return stageAllocations_.load(); }

  static float rampValue(int64_t frame);
  // Frame within the ramp period (0 … kRampFrames) of a played value.
  static double contentFrame(float value);

 private:
  void pace();

  std::vector<Target> nodes_;
  std::vector<std::optional<int>> jitterMs_;
  Signal signal_;
  std::vector<std::string> uids_;
  std::vector<bool> listedByHost_;
  std::vector<int> lanes_;
  std::vector<std::shared_ptr<NetNodeProbe>> probes_;
  std::vector<std::shared_ptr<NetNodeSender>> senders_;
  std::vector<int64_t> takenBase_;
  bool listed_ = false, keyed_ = false, running_ = false;
  uint64_t startHostNs_ = 0;
  double pollEverySeconds_ = 2.0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> stageAllocations_{0};
  std::thread pacer_;
  std::thread poller_;
};
