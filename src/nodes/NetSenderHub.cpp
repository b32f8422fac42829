/*
 * Drives the sender streams added to it from one detached thread that wakes about once a
 * millisecond. add puts a stream in inbox_ and starts the thread when none is running; loop moves
 * the inbox into its own sorted list, calls each owner's pass, and ends once the list is empty.
 * The list belongs to the loop alone, while inbox_, running_ and stats_ are shared under lock_.
 * The functions in NetSenderHubSlot compute stream order and burst budgets from plain values and
 * touch no hub state.
 */
#include "nodes/NetSenderHub.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "nodes/NetNodeSender.hpp"
#include "nodes/NetNodeSenderStream.hpp"
#include "platform/HostClock.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Text.hpp"

namespace {

constexpr double kWindowUs = 1'000'000;

// deadline is absolute, in nanoseconds on the CLOCK_MONOTONIC timeline, so a sleep interrupted by
// a signal can retry with the same ts without the wake-up drifting.
void sleepUntil(uint64_t deadline) {
  timespec ts{};
  ts.tv_sec = time_t(deadline / HostClock::kNanosPerSecond);
  ts.tv_nsec = long(deadline % HostClock::kNanosPerSecond);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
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

NetSenderHub::Stats NetSenderHub::stats() const {
  std::lock_guard g(lock_);
  return stats_;
}

// Finds the first entry that sorts after (uid, gen), so an equal pair lands behind those already
// there. With the list (a,1), (b,2), the pair (a,2) passes the first entry and gets index 1.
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
    // Testing running_ in the same critical section as the push closes the gap with the loop's
    // exit: either the loop still finds this stream in the inbox, or running_ is already false and
    // a new thread starts.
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

void NetSenderHub::loop() {
  using RTState = NetNodeSenderFigures::RTState;
  const RTState rt = NetNodeSender::enterRealTime(NetNodeSender::kPeriodUs, NetNodeSender::kComputationUs,
                                                  NetNodeSender::kConstraintUs);
  double wakeMaxEverMs = 0;
  double busyMaxEverUs = 0;
  {
    std::lock_guard g(lock_);
    const int lives = stats_.lives;
    stats_ = Stats{};
    stats_.threads = 1;
    stats_.rt = rt;
    stats_.lives = lives;
  }

  std::vector<std::shared_ptr<NetNodeSenderStream>> list;
  list.reserve(kListRoom);
  NetNodeSenderFigures::LateHistogram hist;
  double windowStart = NetNodeSender::hostNowUs();
  double lastWake = windowStart;
  double busyMaxWindow = 0;
  int64_t slots = 0, repasses = 0, repassCaps = 0;
  int windows = 0;

  while (true) {
    // Intake.
    if (inboxCount_.load(std::memory_order_acquire) > 0) {
      std::lock_guard g(lock_);
      for (auto& s : inbox_) {
        const std::size_t at = insertIndexIn(list, s->uid, s->gen);
        list.insert(list.begin() + std::ptrdiff_t(at), std::move(s));
      }
      inbox_.clear();
      inboxCount_.store(0, std::memory_order_release);
    }

    // Slot: every stream in order.
    for (std::size_t i = 0; i < list.size();) {
      NetNodeSenderStream& s = *list[i];
      bool removed = false;
      for (int passes = 1;; ++passes) {
        const auto verdict = s.owner->pass(s, rt);
        if (verdict == NetNodeSenderFigures::PassVerdict::wait) break;
        if (verdict == NetNodeSenderFigures::PassVerdict::stop) {
          // Close both sockets before the erase: it drops the list's reference, which may be the
          // last, and s must not be used after it. The index stays put because the next stream has
          // moved into place i.
          s.socket.close();
          s.timeSocket.close();
          list.erase(list.begin() + std::ptrdiff_t(i));
          removed = true;
          break;
        }
        repasses += 1;
        if (passes >= kMaxPassesPerSlot) {
          repassCaps += 1;
          break;
        }
      }
      if (!removed) ++i;
    }

    // Busy time.
    const double busy = NetNodeSender::hostNowUs() - lastWake;
    busyMaxWindow = std::max(busyMaxWindow, busy);
    busyMaxEverUs = std::max(busyMaxEverUs, busy);

    // Nothing left: end the thread unless newcomers arrived.
    if (list.empty()) {
      std::lock_guard g(lock_);
      // A stream may have arrived since the intake; go round again without sleeping. Otherwise
      // running_ must fall under this same lock, so that the next add starts a fresh thread.
      if (!inbox_.empty()) continue;
      running_ = false;
      stats_.threads = 0;
      stats_.streams = 0;
      stats_.streaming = 0;
      stats_.wakeMaxEverMs = wakeMaxEverMs;
      stats_.busyMaxEverUs = busyMaxEverUs;
      stats_.slots = slots;
      stats_.repasses = repasses;
      stats_.repassCaps = repassCaps;
      stats_.windows = windows;
      return;
    }

    // Statistics window.
    const double now = NetNodeSender::hostNowUs();
    if (now - windowStart > kWindowUs) {
      windows += 1;
      int streaming = 0;
      for (const auto& s : list) streaming += s->streaming ? 1 : 0;
      {
        std::lock_guard g(lock_);
        stats_.threads = 1;
        stats_.streams = int(list.size());
        stats_.streaming = streaming;
        stats_.wakeP99Ms = hist.p99Us() / 1000.0;
        stats_.wakeMaxMs = hist.maxUs / 1000.0;
        stats_.wakeMaxEverMs = wakeMaxEverMs;
        stats_.windowWakes = hist.count;
        stats_.busyMaxUs = busyMaxWindow;
        stats_.busyMaxEverUs = busyMaxEverUs;
        stats_.slots = slots;
        stats_.repasses = repasses;
        stats_.repassCaps = repassCaps;
        stats_.rt = rt;
        stats_.windows = windows;
      }
      hist.reset();
      busyMaxWindow = 0;
      windowStart = now;
    }

    // Sleep to the next millisecond.
    const uint64_t deadline = HostClock::now() + 1'000'000;
    sleepUntil(deadline);
    const uint64_t woke = HostClock::now();
    slots += 1;
    // Both values are unsigned, so an early wake is mapped to 0 instead of wrapping. A wake
    // 250,000 ns late gives 250 µs here and 0.25 ms in the maxima.
    const double lateUs = woke >= deadline ? double(woke - deadline) / 1000.0 : 0.0;
    hist.add(lateUs);
    wakeMaxEverMs = std::max(wakeMaxEverMs, lateUs / 1000.0);
    lastWake = double(woke) / 1000.0;
    for (const auto& s : list) {
      if (!s->streaming) continue;
      s->hist.add(lateUs);
      s->st.lateMaxEverMs = std::max(s->st.lateMaxEverMs, lateUs / 1000.0);
    }
  }
}

// ---------------------------------------------------------------------------------------------

namespace NetSenderHubSlot {

std::vector<std::string> order(const std::vector<std::string>& uids) {
  std::vector<std::string> sorted = uids;
  std::stable_sort(sorted.begin(), sorted.end());
  return sorted;
}

// Budgets are in packets, remaining is in frames, limited by both the ring and what is due. With
// 48-frame packets, 30 due, a 4800-frame ring, 512-frame blocks and 1000 µs elapsed, g is 30,
// steady 12 and burstCap 16, so the single budget is 16.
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
    // Elapsed time rounds up to whole milliseconds and is held to 1 through 4, giving a cap of 16
    // to 64 packets: 2300 µs counts as 3 ms and allows 48.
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

// Expects unique uids: each sorted uid takes the first node that matches, and the search stops
// there.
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
