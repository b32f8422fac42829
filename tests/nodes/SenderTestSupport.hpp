#pragma once
// Helpers of the node sender tests: a render stand-in that stages blocks into senders at the
// real pace with exact host times, a set-up that installs the node list, key folder and
// neighbour links a test needs (and puts everything back), and readers of what a stand-in node
// received.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackStreamNode.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderLinks.hpp"
#include "nodes/trust/Session.hpp"
#include "platform/UnfairLock.hpp"
#include "support/TempDir.hpp"

namespace SenderTest {

// The staged test signal: distinct per frame and lane, inside −0.5 … +0.5.
inline float sampleAt(int64_t frame, int lane) {
  return float(((frame * 7 + int64_t(lane) * 1000) % 20000)) / 20000.0f - 0.5f;
}

// Stages 512-frame blocks into every sender at 48 kHz pace; host times are exact multiples of
// the block length from the start, so anchors are evenly spaced.
class StageFeeder {
 public:
  StageFeeder(std::vector<std::shared_ptr<NetNodeSender>> senders, int lanes);
  ~StageFeeder();
  void stop();
  // A stalled render: while held, no block is staged; once let go, the blocks whose time passed
  // are staged at once (a catch-up).
  void hold(bool held) { held_ = held; }
  int64_t blocks() const { return blocks_.load(); }
  // Host time (ns) of the first staged frame: frame f of the feed is at start + f / 48 kHz.
  uint64_t startHostTime() const { return start_; }
  // Allocations made by the feeder thread inside stage().
  uint64_t stageAllocations() const { return allocations_.load(); }

 private:
  void run();
  std::vector<std::shared_ptr<NetNodeSender>> senders_;
  int lanes_;
  const uint64_t start_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<int64_t> blocks_{0};
  std::atomic<uint64_t> allocations_{0};
  std::thread thread_;
};

// A session for a stand-in node that checks and signs with one key: both directions under key.
NodeSession::Keys standInSession(const NetNodeSign::Key& key, uint8_t id = 1);

// Installs node entries, a key folder, status lines and telemetry for the test's nodes; the
// destructor restores the defaults. With Status::fromPoller the senders read the status line
// and telemetry from the real status pollers (the stand-in nodes answer "STAT").
class Environment {
 public:
  enum class Status { standIn, fromPoller };
  explicit Environment(Status status = Status::standIn);
  ~Environment();

  void addNode(const std::string& uid, const std::string& name, uint16_t port);
  // A node at another IPv4 address than 127.0.0.1 (a link the test made).
  void addNodeAt(const std::string& uid, const std::string& name, const std::string& host, uint16_t port);
  void moveNode(const std::string& uid, uint16_t port);
  void setStatus(const std::string& uid, const std::string& line, NetNodeSenderLinks::Telemetry telemetry);
  void setZoneLagMs(int ms) { zoneLagMs_ = ms; }
  const TempDir& keys() const { return keys_; }

  std::vector<std::string> problems() const;
  // A problem callback for a sender that records into problems().
  std::function<void(const std::string&)> recorder();

 private:
  TempDir keys_;
  // Priority-inheriting: the real-time threads read the telemetry under it.
  mutable UnfairLock mutex_;
  std::vector<std::pair<std::string, std::pair<std::string, uint16_t>>> nodes_;
  std::map<std::string, std::string> lines_;
  std::map<std::string, std::string> hosts_;
  std::map<std::string, NetNodeSenderLinks::Telemetry> telemetry_;
  std::vector<std::string> problems_;
  std::atomic<int> zoneLagMs_{0};
  void publishNodes();
};

// What one stand-in received, split into first copies and duplicates.
struct Received {
  std::vector<LoopbackStreamNode::Packet> all;
  std::vector<std::size_t> firsts;      // indices into all: first copy of each sequence number
  std::vector<std::size_t> duplicates;  // indices into all: later copies
};
Received split(const LoopbackStreamNode& node);

// Puts back how the process starts its senders: latched on the hub, no override, the hub woken
// by staging (Environment's destructor does it too).
void restoreSenderDefaults();

// Starts senders on their own threads (not the hub) for the test's lifetime.
struct OwnThreads {
  OwnThreads() {
    NetNodeSender::setMultiplexOverride(false);
    NetNodeSender::latchMultiplex();
  }
  ~OwnThreads() { restoreSenderDefaults(); }
};

// Stops a sender and waits until its thread is gone (a test expectation when it is not).
void stopAndSettle(NetNodeSender& sender, int threadsBefore);

// Waits up to timeout for condition; true when it held.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The node's packet count once it has taken in what was already on the wire: unchanged for
// 100 ms and nothing left in the node's socket (its receive thread may lag far behind a stopped
// sender on a loaded machine). A sender that keeps sending never settles; the count after 20
// seconds is returned then.
std::size_t settledCount(const LoopbackStreamNode& node);

}  // namespace SenderTest
