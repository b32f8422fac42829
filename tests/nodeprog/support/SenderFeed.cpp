/*
 * Drives real node senders with a known signal, standing in for the render thread. start() enters
 * the targets in the node list and key table, polls until every node's status has been seen,
 * starts a sender per node and then launches two threads: one stages audio blocks on schedule, the
 * other keeps the status fresh. The per-node vectors share one index and are filled before those
 * threads begin. stop() joins both threads before it ends the senders, and the destructor lifts
 * the overrides last.
 */
#include "nodeprog/support/SenderFeed.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/HostClock.hpp"

namespace {

// Every feed gets uids of its own: senders and pollers live for the process.
std::atomic<int> feedsMade{0};

void sleepUntil(uint64_t hostNs) {
  timespec ts{time_t(hostNs / 1'000'000'000ull), long(hostNs % 1'000'000'000ull)};
  // A signal can end the sleep early. The target is an absolute time, so sleeping again does not
  // lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

}  // namespace

// jitterMs_ takes its size from nodes_, which works because nodes_ is declared first and so
// already holds the moved list.
SenderFeed::SenderFeed(std::vector<Target> nodes) : nodes_(std::move(nodes)), jitterMs_(nodes_.size()) {
  // The second feed in a process names its first node "net:feed1-node0".
  const int feed = feedsMade.fetch_add(1);
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    uids_.push_back("net:feed" + std::to_string(feed) + "-node" + std::to_string(i));
  listedByHost_.assign(nodes_.size(), false);
}

SenderFeed::~SenderFeed() {
  stop();
  // Lifted just when this feed set them, so a feed whose nodes were all listed by the host leaves
  // both tables alone.
  if (keyed_) NetNode::setKeyOverride(std::nullopt);
  if (listed_) NetNode::setHostsOverride(std::nullopt);
}

float SenderFeed::rampValue(int64_t frame) {
  // Frame 60000 wraps to 12000, a phase of 0.25, and gives about -0.45.
  const double phase = double(frame % int64_t(kRampFrames)) / kRampFrames;
  return float(kRampLow + (kRampHigh - kRampLow) * phase);
}

double SenderFeed::contentFrame(float value) {
  return (double(value) - kRampLow) / (double(kRampHigh) - kRampLow) * kRampFrames;
}

bool SenderFeed::start(std::string* error) {
  std::vector<NetNode::Entry> entries;
  std::map<std::string, NetNode::KeyBytes> keys;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (listedByHost_[i]) continue;
    entries.emplace_back(uids_[i], nodes_[i].address.dotted(), "Test node " + std::to_string(i + 1),
                         nodes_[i].address.port, false, NetNode::kDefaultZoneLagMs, false, jitterMs_[i]);
    if (nodes_[i].longTermKey) keys[uids_[i]] = *nodes_[i].longTermKey;
  }
  if (!entries.empty()) {
    NetNode::setHostsOverride(entries);
    listed_ = true;
  }
  if (!keys.empty()) {
    NetNode::setKeyOverride(keys);
    keyed_ = true;
  }

  // Each node's status first: the stream's tier and signing follow it.
  for (const auto& uid : uids_) probes_.push_back(NetNodeProbe::forNode(uid));
  for (auto& p : probes_) p->kick({});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool all = true;
    for (auto& p : probes_) all = all && p->seen();
    if (all) break;
    if (std::chrono::steady_clock::now() > until) {
      // No sender or thread has started at this point; the overrides stay until the destructor
      // runs.
      if (error) *error = "a node did not answer STAT";
      return false;
    }
    // Nodes not yet seen are asked again every round, so a lost datagram does not fail the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& p : probes_)
      if (!p->seen()) p->kick({});
  }

  NetNodeSender::latchMultiplex();
  for (std::size_t i = 0; i < uids_.size(); ++i) {
    auto sender = NetNodeSender::forNode(uids_[i]);
    lanes_.push_back(probes_[i]->negotiated().lanes);
    sender->start(uids_[i], lanes_.back());
    // Senders live on after a feed, so their counters need not start at 0. What was taken before
    // now is kept as a base for framesTaken().
    takenBase_.push_back(sender->stagedFrames() - sender->queuedFrames());
    senders_.push_back(std::move(sender));
  }
  startHostNs_ = HostClock::now() + 2'000'000;
  // Set once the senders have started; after a failed start(), stop() therefore leaves them alone.
  running_ = true;
  pacer_ = std::thread([this] { pace(); });
  poller_ = std::thread([this] {
    while (!stop_.load()) {
      // The pause is cut into slices of 50 ms, 40 of them for 2 s, so stop() need not wait out a
      // whole one. At least one slice is kept, so a setting of 0 does not spin.
      const int waits = std::max(1, int(pollEverySeconds_ * 20));
      for (int i = 0; i < waits && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!stop_.load())
        for (auto& p : probes_) p->kick({});
    }
  });
  return true;
}

void SenderFeed::stop() {
  stop_.store(true);
  // The pacer goes first because it stages into the senders that are stopped below. Calling stop()
  // again does nothing, as the threads are no longer joinable and running_ is false.
  if (pacer_.joinable()) pacer_.join();
  if (poller_.joinable()) poller_.join();
  if (running_)
    for (auto& s : senders_) s->stop();
  running_ = false;
}

int64_t SenderFeed::framesTaken(int node) const {
  const NetNodeSender& s = *senders_[std::size_t(node)];
  // With 5,120 frames staged, 1,024 still queued and a base of 0, the sender has taken 4,096.
  return s.stagedFrames() - s.queuedFrames() - takenBase_[std::size_t(node)];
}

void SenderFeed::pace() {
  pthread_setname_np(pthread_self(), "test.pacer");
  // The render thread it stands in for runs with real-time scheduling; so does the pacer when
  // allowed.
  NetNodeSender::enterRealTime(10667, 1000, 5000);
  int maxLanes = 1;
  for (int l : lanes_) maxLanes = std::max(maxLanes, l);
  // Sized once for the widest node, so the loop need not allocate.
  std::vector<float> block(std::size_t(kBlockFrames) * std::size_t(maxLanes));
  for (int64_t b = 0; !stop_.load(); ++b) {
    // Worked out from the block number, so rounding does not add up: block 1 lies 10,666,666 ns
    // after the start and block 3 exactly 32,000,000. If the pacer falls behind, the sleep returns
    // at once and the missed blocks follow with their own host times.
    const uint64_t hostTime = startHostNs_ + uint64_t(b) * kBlockFrames * 1'000'000'000ull / 48'000ull;
    sleepUntil(hostTime);
    const uint64_t before = AllocationProbe::threadCount();
    for (std::size_t i = 0; i < senders_.size(); ++i) {
      NetNodeSender& s = *senders_[i];
      // A sleeping sender misses this block for good; the block number moves on, so on waking it
      // continues at the current frame.
      if (s.asleep()) continue;
      const int lanes = lanes_[i];
      for (int f = 0; f < kBlockFrames; ++f) {
        const int64_t frame = b * kBlockFrames + f;
        // Called anew for every awake sender, so a signal must depend on the frame number alone if
        // the nodes are to get the same audio.
        const float v = signal_ ? signal_(frame) : rampValue(frame);
        for (int l = 0; l < lanes; ++l) block[std::size_t(f * lanes + l)] = v;
      }
      s.stage(block.data(), kBlockFrames, hostTime);
    }
    // Measured from after the sleep to the last stage() call, so allocations made by a custom
    // signal count as well.
    stageAllocations_ += AllocationProbe::threadCount() - before;
  }
}
