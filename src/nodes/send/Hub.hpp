#pragma once
// NetSenderHub: one real-time thread, "twk.netnode.hub", that serves every node stream when
// the hub choice is latched on (NetNodeSender::latchMultiplex). It wakes every millisecond by
// absolute deadline and runs the send pass of each stream in a fixed slot order (by uid, then
// generation), repassing a stream that drained up to 8 passes per slot. The thread exists from
// the first add until a slot finds no stream and an empty inbox; a later add starts a new one.
// It also wakes once the render thread has staged a block for every awake stream (that wake
// takes the place of the deadline it came before: the sleep after its slot is longer by as much
// as it came early, so it adds no wake).
// Every stream's datagrams of a slot leave together at its end, in one system call
// (NetSenderHubSend), each on the stream's own socket.
//
// Threads: add runs on the engine's thread (inside NetNodeSender::start); the loop on the hub
// thread; stats from any normal thread. The inbox, `running` and the statistics are guarded
// by a priority-inheriting lock held for short copies; the loop checks `inboxCount` without it.
// The loop owns its stream list and every stream in it; it does not allocate while streaming
// (its list has room for kListRoom streams before it would grow).
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nodes/send/SenderStats.hpp"
#include "platform/UnfairLock.hpp"

struct NetNodeSenderStream;

class NetSenderHub {
 public:
  static constexpr int kListRoom = 64;
  static constexpr int kMaxPassesPerSlot = 8;

  struct Stats {
    int threads = 0;
    int streams = 0;
    int streaming = 0;
    double wakeP99Ms = 0;
    double wakeMaxMs = 0;
    double wakeMaxEverMs = 0;
    int64_t windowWakes = 0;
    double busyMaxUs = 0;
    double busyMaxEverUs = 0;
    int64_t slots = 0;
    int64_t repasses = 0;
    int64_t repassCaps = 0;
    // System calls of the slots' sends (one a slot that sends, through the send ring; 0 without
    // a ring, where each stream counts its own).
    int64_t sendCalls = 0;
    // Slots whose end sent datagrams through the ring.
    int64_t sendSlots = 0;
    NetNodeSenderFigures::RTState rt;
    int windows = 0;
    int lives = 0;

    // The Engineer panel's summary, e.g. "sender: 1 thread · 3 streams · wake p99 0.05 ms ·
    // max 0.31 ms · busy max 118 µs · real-time"; "sender: idle (0 threads)" without a thread.
    std::string line() const;
  };

  static NetSenderHub& shared();

  // Takes a new stream (engine's thread).
  void add(std::shared_ptr<NetNodeSenderStream> stream);
  // A block was staged for one of the hub's streams (the render thread): when waking on staging
  // is on and the hub sleeps, the stage that completes the render cycle (one for every awake
  // stream) wakes it rather than its deadline. No lock; one system call for that stage, none
  // for the others; never makes the hub.
  static void staged();
  // Whether the hub also wakes when a block is staged (on unless turned off; off: only its 1 ms
  // deadline). Waking on staging takes the first node's wait for the next deadline away.
  static void setWakeOnStage(bool on);
  // Whether the slot's send and the sleep after it are one call through the send ring where
  // the ring can sleep (on unless turned off; off: the ring sends and the hub sleeps on its own,
  // as the instruction count under callgrind needs, whose one-thread-at-a-time running holds a
  // ring's wait as if it were busy).
  static void setSleepThroughRing(bool on);
  // Sleeps until the deadline (host ns) or, when waking on staging, until a block has been
  // staged for each of the awake streams since the sleep began; true when the deadline ended
  // the sleep. The hub thread's sleep (one sleeper at a time).
  static bool sleepUntilDeadlineOrStaged(uint64_t deadline, int awakeStreams);
  // Whether that sleep waits for stages now (tests).
  static bool sleepingOnStages();
  Stats stats() const;

  // Where (uid, gen) goes in a list sorted by uid, then generation: the first index whose pair
  // (u, g) has uid < u, or uid = u and gen < g; the list's length when there is none.
  static std::size_t insertIndex(const std::string& uid, uint64_t gen,
                                 std::span<const std::pair<std::string, uint64_t>> list);

 private:
  NetSenderHub() = default;
  // The hub thread's own state (Hub.cpp) and the steps of its loop, in the order one slot
  // runs them.
  struct Loop;
  void loop();
  void resetStats(const NetNodeSenderFigures::RTState& rt);
  void takeInbox(Loop& l);
  void runSlot(Loop& l);
  // The stream's passes of this slot; false when it stopped and left the list.
  bool passStream(Loop& l, std::size_t i);
  // With no stream left: ends the thread (true) unless newcomers wait in the inbox.
  bool endWhenIdle(Loop& l);
  void closeWindowIfDue(Loop& l);
  void sleepToNextSlot(Loop& l);
  // Publishes the loop's running counts (under the lock).
  void publishCountsLocked(const Loop& l);

  mutable UnfairLock lock_;
  std::vector<std::shared_ptr<NetNodeSenderStream>> inbox_;
  std::atomic<int> inboxCount_{0};
  bool running_ = false;
  Stats stats_;
};

// The hub's planning rules, as the built-in checks exercise them against the same budget rule
// the pass applies. Pure; any thread.
namespace NetSenderHubSlot {

struct Node {
  std::string uid;
  int64_t due = 0;
  double elapsedUs = 0;
  int blockFrames = 512;
  int ringFrames = 32768;
};

struct Share {
  std::string uid;
  std::vector<int64_t> budgets;  // packets per burst, in order
  bool capped = false;

  bool operator==(const Share&) const = default;
};

// The uids sorted ascending by text; equal uids keep their input order.
std::vector<std::string> order(const std::vector<std::string>& uids);
// The bursts one slot gives a node.
Share share(const Node& node, int packetFrames);
// Each uid in slot order with the share of its first node.
std::vector<Share> plan(const std::vector<Node>& nodes, int packetFrames);

}  // namespace NetSenderHubSlot
