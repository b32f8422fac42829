#include "SenderTestSupport.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include <set>

#include "nodes/find/Probe.hpp"
#include "nodes/send/Hub.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/HostClock.hpp"

namespace SenderTest {

StageFeeder::StageFeeder(std::vector<std::shared_ptr<NetNodeSender>> senders, int lanes)
    : senders_(std::move(senders)), lanes_(lanes), start_(HostClock::now() + 2'000'000) {
  // Started in the body, once every member that run() reads is initialised.
  thread_ = std::thread([this] { run(); });
}

StageFeeder::~StageFeeder() { stop(); }

// Can be called again, as the destructor does after a test's own stop: only a joinable thread is
// joined. A block already under way is still staged first.
void StageFeeder::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void StageFeeder::run() {
  constexpr int kBlock = 512;
  std::vector<float> block(std::size_t(kBlock) * std::size_t(lanes_));
  const uint64_t start = start_;
  int64_t frame = 0;
  for (int64_t b = 0; !stop_; ++b) {
    // Computed from the block number instead of summed, so rounding never builds up: block 1 is
    // due 10,666,666 ns after the start, block 3 exactly 32,000,000 ns.
    const uint64_t hostTime = start + uint64_t(b) * kBlock * 1'000'000'000ull / 48'000ull;
    timespec ts{time_t(hostTime / 1'000'000'000ull), long(hostTime % 1'000'000'000ull)};
    // The deadline is absolute, so a sleep cut short by a signal resumes without drifting, and a
    // deadline already past returns at once, which gives the catch-up after a hold.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
    while (held_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int f = 0; f < kBlock; ++f)
      for (int l = 0; l < lanes_; ++l) block[std::size_t(f * lanes_ + l)] = sampleAt(frame + f, l);
    const uint64_t before = AllocationProbe::threadCount();
    for (auto& s : senders_) {
      // A sleeping sender misses the block, but the frame count moves on regardless, so samples
      // still match their host time when it wakes.
      if (!s->asleep()) s->stage(block.data(), kBlock, hostTime);
    }
    allocations_ += AllocationProbe::threadCount() - before;
    frame += kBlock;
    blocks_ += 1;
  }
}

NodeSession::Keys standInSession(const NetNodeSign::Key& key, uint8_t id) {
  NodeSession::Id sessionId;
  sessionId.fill(id);
  return NodeSession::keysFrom(key.bytes(), key.bytes(), sessionId);
}

Environment::Environment(Status status) {
  NetNode::setKeysDirOverride(keys_.path().string());
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  auto& links = NetNodeSenderLinks::links();
  links.zoneLagMs = [this](const std::string&) { return zoneLagMs_.load(); };
  // The zone lag is stood in for either way; only the status line and telemetry are left to the
  // pollers.
  if (status == Status::fromPoller) return;
  links.statusLine = [this](const std::string& uid) {
    std::lock_guard g(mutex_);
    auto it = lines_.find(uid);
    return it == lines_.end() ? std::string() : it->second;
  };
  links.telemetry = [this](const std::string& uid) -> std::optional<NetNodeSenderLinks::Telemetry> {
    std::lock_guard g(mutex_);
    auto it = telemetry_.find(uid);
    if (it == telemetry_.end()) return std::nullopt;
    return it->second;
  };
}

Environment::~Environment() {
  // The process keeps a sender and a status poller for every uid it was asked about: the test's
  // go, so that a later test (or this one run again) starts its nodes afresh, at their new ports.
  for (const auto& node : nodes_) NetNodeSender::forget(node.first);
  // The installed callbacks capture this environment, so they must go before its tables and mutex
  // do.
  NetNodeSenderLinks::resetLinks();
  NetNode::setHostsOverride(std::nullopt);
  NetNode::setKeysDirOverride(std::nullopt);
  NetNode::setKeyOverride(std::nullopt);
  for (const auto& node : nodes_) NetNodeProbe::rebind(node.first);
  restoreSenderDefaults();
}

void restoreSenderDefaults() {
  // The process starts latched on the hub, with no override, waking the hub on staging.
  NetNodeSender::setMultiplexOverride(true);
  // Latched while the override is still true; clearing the override comes last.
  NetNodeSender::latchMultiplex();
  NetNodeSender::setMultiplexOverride(std::nullopt);
  NetSenderHub::setWakeOnStage(true);
}

// Takes no lock itself: callers hold the mutex. The whole list is rebuilt in the order of adding,
// and a node without a host of its own gets 127.0.0.1.
void Environment::publishNodes() {
  std::vector<NetNode::Entry> entries;
  for (auto& [uid, hp] : nodes_) {
    const auto host = hosts_.find(uid);
    entries.emplace_back(uid, host == hosts_.end() ? "127.0.0.1" : host->second, hp.first, hp.second);
  }
  NetNode::setHostsOverride(entries);
}

void Environment::addNode(const std::string& uid, const std::string& name, uint16_t port) {
  std::lock_guard g(mutex_);
  nodes_.push_back({uid, {name, port}});
  publishNodes();
}

void Environment::addNodeAt(const std::string& uid, const std::string& name, const std::string& host,
                            uint16_t port) {
  std::lock_guard g(mutex_);
  // Set before publishing, or the node would be listed at 127.0.0.1.
  hosts_[uid] = host;
  nodes_.push_back({uid, {name, port}});
  publishNodes();
}

void Environment::moveNode(const std::string& uid, uint16_t port) {
  std::lock_guard g(mutex_);
  for (auto& n : nodes_)
    if (n.first == uid) n.second.second = port;
  publishNodes();
}

void Environment::setStatus(const std::string& uid, const std::string& line, NetNodeSenderLinks::Telemetry telemetry) {
  std::lock_guard g(mutex_);
  lines_[uid] = line;
  telemetry_[uid] = telemetry;
}

std::vector<std::string> Environment::problems() const {
  std::lock_guard g(mutex_);
  return problems_;
}

// The callback keeps a plain pointer to this environment and must not run after it is destroyed.
std::function<void(const std::string&)> Environment::recorder() {
  return [this](const std::string& text) {
    std::lock_guard g(mutex_);
    problems_.push_back(text);
  };
}

Received split(const LoopbackStreamNode& node) {
  Received r;
  r.all = node.packets();
  std::set<uint32_t> seen;
  for (std::size_t i = 0; i < r.all.size(); ++i) {
    // Packets with an empty view go in neither list. Sequences 0, 0, 1, 2, 1 give firsts 0, 2, 3
    // and duplicates 1, 4.
    if (r.all[i].view.bytes.empty()) continue;
    if (seen.insert(r.all[i].view.sequence).second) r.firsts.push_back(i);
    else r.duplicates.push_back(i);
  }
  return r;
}

// The thread count covers the whole process, so take threadsBefore before starting the sender.
void stopAndSettle(NetNodeSender& sender, int threadsBefore) {
  sender.stop();
  EXPECT_TRUE(waitFor([&] { return NetNodeSender::liveThreads() <= threadsBefore; }, std::chrono::seconds(3)));
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep; a zero timeout still
  // checks once.
  return condition();
}

std::size_t settledCount(const LoopbackStreamNode& node) {
  using namespace std::chrono_literals;
  // Generous: a node thread held off the processor may have a deep backlog to take in.
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::size_t last = node.packetCount();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = node.packetCount();
    // Counted afresh, since a packet may have been taken in between the count and the drained
    // check.
    if (now == last && node.drained()) return node.packetCount();
    last = now;
  }
  return last;
}

}  // namespace SenderTest
