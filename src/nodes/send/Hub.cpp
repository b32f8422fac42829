#include "nodes/send/Hub.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderStream.hpp"
#include "nodes/send/HubSend.hpp"
#include "platform/HostClock.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Text.hpp"

namespace {

constexpr double kWindowUs = 1'000'000;

void sleepUntil(uint64_t deadline) {
  timespec ts{};
  ts.tv_sec = time_t(deadline / HostClock::kNanosPerSecond);
  ts.tv_nsec = long(deadline % HostClock::kNanosPerSecond);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::atomic<bool> wakeOnStage{true};
std::atomic<bool> sleepThroughRing{true};
// The futex word a stage raises to end the hub's sleep, and whether the hub sleeps on it (plain
// words, so a stage touches no hub object and never makes one).
std::atomic<uint32_t> wakeWord{0};
std::atomic<bool> sleeping{false};
// The render thread stages every awake node once per cycle: the hub is woken by the stage that
// completes the cycle (stagedCount reaching expectedStages), not by the first, which would wake
// it before the others were staged and again for them.
std::atomic<int> stagedCount{0};
std::atomic<int> expectedStages{0};

// The start of a sleep that stages may end (waking on staging is on and a stream is awake):
// the futex word as it is before the hub says it sleeps, so that a stage that finds it sleeping
// raises the word after this read and the wait returns at once rather than missing the wake.
// False for a sleep that only its deadline ends.
bool beginStageSleep(int awakeStreams, uint32_t* seen) {
  if (!wakeOnStage.load(std::memory_order_relaxed) || awakeStreams <= 0) return false;
  *seen = wakeWord.load(std::memory_order_acquire);
  stagedCount.store(0, std::memory_order_relaxed);
  expectedStages.store(awakeStreams, std::memory_order_release);
  sleeping.store(true, std::memory_order_seq_cst);
  return true;
}

// The slot's send and the sleep after it as one call through the send ring; true when the
// deadline ended the sleep. *sent: whether the slot had datagrams to send.
bool sendAndSleep(NetSenderHubSend& slotSend, uint64_t deadline, int awakeStreams, bool* sent) {
  uint32_t seen = 0;
  const bool onStages = beginStageSleep(awakeStreams, &seen);
  bool timedOut = true;
  *sent = slotSend.flushAndSleep(deadline, onStages ? &wakeWord : nullptr, seen, &timedOut);
  if (onStages) sleeping.store(false, std::memory_order_relaxed);
  return timedOut;
}

// The same rule as insertIndex, over the loop's own list.
std::size_t insertIndexIn(const std::vector<std::shared_ptr<NetNodeSenderStream>>& list, const std::string& uid,
                          uint64_t gen) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const NetNodeSenderStream& s = *list[i];
    if (uid < s.uid || (uid == s.uid && gen < s.gen)) return i;
  }
  return list.size();
}

}  // namespace

std::string NetSenderHub::Stats::line() const {
  if (threads <= 0) return "sender: idle (0 threads)";
  return Text::format("sender: 1 thread · %d stream%s · wake p99 %.2f ms · max %.2f ms · busy max %.0f µs · %s",
                      streams, streams == 1 ? "" : "s", wakeP99Ms, wakeMaxMs, busyMaxUs, rt.label().c_str());
}

NetSenderHub& NetSenderHub::shared() {
  static NetSenderHub* hub = new NetSenderHub;  // lives for the process, like its thread
  return *hub;
}

void NetSenderHub::setWakeOnStage(bool on) { wakeOnStage.store(on, std::memory_order_relaxed); }
void NetSenderHub::setSleepThroughRing(bool on) { sleepThroughRing.store(on, std::memory_order_relaxed); }

void NetSenderHub::staged() {
  if (!wakeOnStage.load(std::memory_order_relaxed)) return;
  if (stagedCount.fetch_add(1, std::memory_order_acq_rel) + 1 < expectedStages.load(std::memory_order_acquire)) return;
  if (!sleeping.exchange(false, std::memory_order_acq_rel)) return;
  wakeWord.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, &wakeWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool NetSenderHub::sleepingOnStages() { return sleeping.load(std::memory_order_acquire); }

bool NetSenderHub::sleepUntilDeadlineOrStaged(uint64_t deadline, int awakeStreams) {
  uint32_t seen = 0;
  if (!beginStageSleep(awakeStreams, &seen)) {
    sleepUntil(deadline);
    return true;
  }
  timespec ts{};
  ts.tv_sec = time_t(deadline / HostClock::kNanosPerSecond);
  ts.tv_nsec = long(deadline % HostClock::kNanosPerSecond);
  bool timedOut = false;
  while (true) {
    // An absolute CLOCK_MONOTONIC deadline, as the plain sleep's.
    const long rc = ::syscall(SYS_futex, &wakeWord, FUTEX_WAIT_BITSET_PRIVATE, seen, &ts, nullptr,
                              FUTEX_BITSET_MATCH_ANY);
    if (rc == 0 || errno == EAGAIN) break;
    if (errno == ETIMEDOUT) {
      timedOut = true;
      break;
    }
    if (errno != EINTR) {
      sleepUntil(deadline);
      timedOut = true;
      break;
    }
  }
  sleeping.store(false, std::memory_order_relaxed);
  return timedOut || HostClock::now() >= deadline;
}

NetSenderHub::Stats NetSenderHub::stats() const {
  std::lock_guard g(lock_);
  return stats_;
}

std::size_t NetSenderHub::insertIndex(const std::string& uid, uint64_t gen,
                                      std::span<const std::pair<std::string, uint64_t>> list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [u, g] = list[i];
    if (uid < u || (uid == u && gen < g)) return i;
  }
  return list.size();
}

void NetSenderHub::add(std::shared_ptr<NetNodeSenderStream> stream) {
  bool startThread = false;
  {
    std::lock_guard g(lock_);
    inbox_.push_back(std::move(stream));
    inboxCount_.fetch_add(1, std::memory_order_release);
    if (!running_) {
      running_ = true;
      stats_.lives += 1;
      stats_.threads = 1;
      startThread = true;
    }
  }
  if (startThread) {
    std::thread([this] {
      setCurrentThreadName(NetNodeSender::kHubThreadName);
      loop();
    }).detach();
  }
}

struct NetSenderHub::Loop {
  explicit Loop(NetNodeSenderFigures::RTState state) : rt(state) { list.reserve(kListRoom); }

  const NetNodeSenderFigures::RTState rt;
  std::vector<std::shared_ptr<NetNodeSenderStream>> list;
  // The slot's one send for every stream's datagrams (none: each pass sends its own).
  NetSenderHubSend slotSend;
  int64_t sendCalls = 0, sendSlots = 0;
  NetNodeSenderFigures::LateHistogram hist;
  double windowStart = NetNodeSender::hostNowUs();
  double lastWake = windowStart;
  double busyMaxWindow = 0;
  double wakeMaxEverMs = 0;
  double busyMaxEverUs = 0;
  int64_t slots = 0, repasses = 0, repassCaps = 0;
  uint64_t earlyBy = 0;  // how long before its deadline the last wake (for a staged block) came, ns
  int windows = 0;
  // The slot's send goes with the sleep after it (the ring can sleep), not at the slot's end.
  bool sendWithSleep = false;
};

void NetSenderHub::loop() {
  Loop l(NetNodeSender::enterRealTime(NetNodeSender::kPeriodUs, NetNodeSender::kComputationUs,
                                      NetNodeSender::kConstraintUs));
  resetStats(l.rt);
  while (true) {
    takeInbox(l);
    runSlot(l);
    const double busy = NetNodeSender::hostNowUs() - l.lastWake;
    l.busyMaxWindow = std::max(l.busyMaxWindow, busy);
    l.busyMaxEverUs = std::max(l.busyMaxEverUs, busy);
    if (l.list.empty()) {
      if (endWhenIdle(l)) return;
      continue;
    }
    closeWindowIfDue(l);
    sleepToNextSlot(l);
  }
}

void NetSenderHub::resetStats(const NetNodeSenderFigures::RTState& rt) {
  std::lock_guard g(lock_);
  const int lives = stats_.lives;
  stats_ = Stats{};
  stats_.threads = 1;
  stats_.rt = rt;
  stats_.lives = lives;
}

void NetSenderHub::takeInbox(Loop& l) {
  if (inboxCount_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard g(lock_);
  for (auto& s : inbox_) {
    const std::size_t at = insertIndexIn(l.list, s->uid, s->gen);
    s->hubSend = l.slotSend.active() ? &l.slotSend : nullptr;
    l.list.insert(l.list.begin() + std::ptrdiff_t(at), std::move(s));
  }
  inbox_.clear();
  inboxCount_.store(0, std::memory_order_release);
}

void NetSenderHub::runSlot(Loop& l) {
  // Every stream in order.
  for (std::size_t i = 0; i < l.list.size();) {
    if (passStream(l, i)) ++i;
  }
  // The slot's send: here, or with the sleep after it where the ring can sleep.
  l.sendWithSleep = sleepThroughRing.load(std::memory_order_relaxed) && l.slotSend.canSleep();
  if (l.slotSend.active() && !l.sendWithSleep) {
    l.sendSlots += l.slotSend.flush() ? 1 : 0;
    l.sendCalls += l.slotSend.takeCalls();
  }
}

bool NetSenderHub::passStream(Loop& l, std::size_t i) {
  NetNodeSenderStream& s = *l.list[i];
  for (int passes = 1;; ++passes) {
    const auto verdict = s.owner->pass(s, l.rt);
    if (verdict == NetNodeSenderFigures::PassVerdict::wait) return true;
    if (verdict == NetNodeSenderFigures::PassVerdict::stop) {
      // Its queued datagrams leave (and its queued reads run) before its sockets close and its
      // buffers go.
      if (s.batchQueued() || s.readsQueued()) l.slotSend.flush();
      s.socket.close();
      s.timeSocket.close();
      l.list.erase(l.list.begin() + std::ptrdiff_t(i));
      return false;
    }
    l.repasses += 1;
    if (passes >= kMaxPassesPerSlot) {
      l.repassCaps += 1;
      return true;
    }
  }
}

bool NetSenderHub::endWhenIdle(Loop& l) {
  if (l.slotSend.active()) l.slotSend.flush();
  std::lock_guard g(lock_);
  if (!inbox_.empty()) return false;
  running_ = false;
  stats_.threads = 0;
  stats_.streams = 0;
  stats_.streaming = 0;
  publishCountsLocked(l);
  return true;
}

void NetSenderHub::publishCountsLocked(const Loop& l) {
  stats_.wakeMaxEverMs = l.wakeMaxEverMs;
  stats_.busyMaxEverUs = l.busyMaxEverUs;
  stats_.slots = l.slots;
  stats_.repasses = l.repasses;
  stats_.repassCaps = l.repassCaps;
  stats_.sendCalls = l.sendCalls;
  stats_.sendSlots = l.sendSlots;
  stats_.windows = l.windows;
}

void NetSenderHub::closeWindowIfDue(Loop& l) {
  const double now = NetNodeSender::hostNowUs();
  if (now - l.windowStart <= kWindowUs) return;
  l.windows += 1;
  int streaming = 0;
  for (const auto& s : l.list) streaming += s->streaming ? 1 : 0;
  {
    std::lock_guard g(lock_);
    stats_.threads = 1;
    stats_.streams = int(l.list.size());
    stats_.streaming = streaming;
    stats_.wakeP99Ms = l.hist.p99Us() / 1000.0;
    stats_.wakeMaxMs = l.hist.maxUs / 1000.0;
    stats_.windowWakes = l.hist.count;
    stats_.busyMaxUs = l.busyMaxWindow;
    stats_.rt = l.rt;
    publishCountsLocked(l);
  }
  l.hist.reset();
  l.busyMaxWindow = 0;
  l.windowStart = now;
}

void NetSenderHub::sleepToNextSlot(Loop& l) {
  // Sleep to the next millisecond. A wake for a staged block takes the place of the deadline
  // it came before, so waking on staging adds no wake: the sleep after its slot is longer by as
  // much as it came early (at most a millisecond), as if the slot had begun at that deadline.
  const uint64_t deadline = HostClock::now() + 1'000'000 + l.earlyBy;
  int awake = 0;
  for (const auto& s : l.list) awake += s->streaming && !s->owner->asleep() ? 1 : 0;
  bool byDeadline = true;
  if (l.sendWithSleep) {
    bool sent = false;
    byDeadline = sendAndSleep(l.slotSend, deadline, awake, &sent);
    l.sendSlots += sent ? 1 : 0;
    l.sendCalls += l.slotSend.takeCalls();
  } else {
    byDeadline = sleepUntilDeadlineOrStaged(deadline, awake);
  }
  const uint64_t woke = HostClock::now();
  l.slots += 1;
  l.lastWake = double(woke) / 1000.0;
  l.earlyBy = byDeadline || woke >= deadline ? 0 : std::min<uint64_t>(deadline - woke, 1'000'000);
  // A wake for a staged block came before its deadline: it is not a late wake.
  if (!byDeadline) return;
  const double lateUs = woke >= deadline ? double(woke - deadline) / 1000.0 : 0.0;
  l.hist.add(lateUs);
  l.wakeMaxEverMs = std::max(l.wakeMaxEverMs, lateUs / 1000.0);
  for (const auto& s : l.list) {
    if (!s->streaming) continue;
    s->hist.add(lateUs);
    s->st.lateMaxEverMs = std::max(s->st.lateMaxEverMs, lateUs / 1000.0);
  }
}

// ---------------------------------------------------------------------------------------------

namespace NetSenderHubSlot {

std::vector<std::string> order(const std::vector<std::string>& uids) {
  std::vector<std::string> sorted = uids;
  std::stable_sort(sorted.begin(), sorted.end());
  return sorted;
}

Share share(const Node& node, int packetFrames) {
  Share result;
  result.uid = node.uid;
  if (packetFrames <= 0) return result;
  int64_t remaining = std::min<int64_t>(node.ringFrames, node.due * packetFrames);
  double elapsed = node.elapsedUs;
  while (remaining > 0) {
    const int64_t g = std::min<int64_t>(node.ringFrames / packetFrames, remaining / packetFrames);
    if (g == 0) break;
    const int64_t steady =
        (int64_t(std::max(node.blockFrames, packetFrames)) + packetFrames + packetFrames - 1) / packetFrames;
    const double ms = std::ceil(std::max(elapsed, 0.0) / 1000.0);
    const int64_t burstCap = 16 * int64_t(std::min(std::max(ms, 1.0), 4.0));
    const int64_t burst = std::min(g, std::max(steady, burstCap));
    result.budgets.push_back(burst);
    remaining -= burst * packetFrames;
    if (burst < g) break;
    elapsed = 0;
    if (result.budgets.size() == std::size_t(NetSenderHub::kMaxPassesPerSlot)) {
      result.capped = true;
      break;
    }
  }
  return result;
}

std::vector<Share> plan(const std::vector<Node>& nodes, int packetFrames) {
  std::vector<std::string> uids;
  uids.reserve(nodes.size());
  for (const auto& n : nodes) uids.push_back(n.uid);
  std::vector<Share> result;
  for (const auto& uid : order(uids)) {
    for (const auto& n : nodes) {
      if (n.uid == uid) {
        result.push_back(share(n, packetFrames));
        break;
      }
    }
  }
  return result;
}

}  // namespace NetSenderHubSlot
