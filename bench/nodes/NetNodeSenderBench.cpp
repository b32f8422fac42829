// Node streams over 10 s against loopback receivers: wake lateness of the sending thread against
// its 1 ms absolute deadline (the window p99 and maximum the sender publishes as lateP99Ms /
// lateMaxMs, or the hub as wakeP99Ms / wakeMaxMs), the time from stage() to the packet's
// arrival at the receiver, and the CPU share of the sending thread. One node on its own thread,
// one node on the hub, and 16 nodes on the hub; every stream keyed, six lanes, wide with
// healing duplicates (the heaviest stream there is).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nodes/NetNodeKeys.hpp"
#include "nodes/NetNodeList.hpp"
#include "nodes/NetNodeSender.hpp"
#include "nodes/NetNodeSenderLinks.hpp"
#include "nodes/NetSenderHub.hpp"
#include "nodes/NodeWire.hpp"
#include "platform/HostClock.hpp"

namespace {

constexpr int kBlock = 512;
constexpr int kLanes = 6;
constexpr double kSeconds = 10.0;

double hostUs() { return double(HostClock::now()) / 1000.0; }

// The kernel's receive time stamps are wall-clock times; this is wall minus host time (µs).
double wallMinusHostUs() {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  return double(wall.tv_sec) * 1e6 + double(wall.tv_nsec) / 1e3 - hostUs();
}

// Receives one datagram without waiting; arrivalUs is the kernel's receive time (host µs).
std::optional<std::size_t> receiveStamped(int fd, std::span<uint8_t> buf, sockaddr_in& from, double wallToHost,
                                          double& arrivalUs) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[128];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  arrivalUs = hostUs();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      arrivalUs = double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3 - wallToHost;
    }
  }
  return std::size_t(n);
}

// Loopback receivers: count first copies, answer time sync (signed), record arrival times.
class Receivers {
 public:
  Receivers(int count, const NetNodeSign::Key& key) : key_(key) {
    for (int i = 0; i < count; ++i) {
      sockets_.push_back(std::move(*UdpSocket::bound(UdpAddress::loopback(0))));
      int on = 1;
      ::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      int bytes = 16 << 20;
      if (::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
      maxSeq_.push_back(-1);
    }
    arrivals_.resize(std::size_t(count));
    for (auto& a : arrivals_) a.reserve(std::size_t(kSeconds * 1000) + 2000);
    thread_ = std::thread([this] { run(); });
  }
  ~Receivers() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port(int i) const { return sockets_[std::size_t(i)].localAddress()->port; }
  // (sequence, kernel arrival µs) of the first copies of node i; read after the run.
  const std::vector<std::pair<uint32_t, double>>& arrivals(int i) const { return arrivals_[std::size_t(i)]; }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (auto& s : sockets_) fds.push_back({s.fd(), POLLIN, 0});
    std::array<uint8_t, 2048> buf{};
    const double wallToHost = wallMinusHostUs();
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in fromSa{};
        double now = 0;
        while (auto n = receiveStamped(sockets_[i].fd(), buf, fromSa, wallToHost, now)) {
          const UdpAddress from = UdpAddress::fromSockaddr(fromSa);
          const std::span<const uint8_t> bytes(buf.data(), *n);
          if (auto req = NodeWire::parseTimeRequest(bytes, &key_)) {
            NodeWire::TimeReply r{req->t0Us, uint64_t(now + 5e6), uint64_t(hostUs() + 5e6), 40'000};
            std::array<uint8_t, 44> out{};
            const std::size_t len = NodeWire::writeTimr(out, r, req->isSigned ? &key_ : nullptr);
            sockets_[i].sendTo(from, std::span<const uint8_t>(out.data(), len));
            continue;
          }
          if (auto view = NodeWire::parseAudioPacket(bytes)) {
            if (int64_t(view->sequence) > maxSeq_[i]) {
              maxSeq_[i] = view->sequence;
              arrivals_[i].push_back({view->sequence, now});
            }
          }
        }
      }
    }
  }

  NetNodeSign::Key key_;
  std::vector<UdpSocket> sockets_;
  std::vector<int64_t> maxSeq_;
  std::vector<std::vector<std::pair<uint32_t, double>>> arrivals_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU time (s) of this process's thread whose name matches, 0 when there is none.
double threadCpuSeconds(const std::string& namePrefix) {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  double total = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm.rfind(namePrefix, 0) != 0) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    total += double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(dir);
  return total;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

void runStreams(benchmark::State& state, int nodeCount, bool hub) {
  const std::vector<uint8_t> keyBytes(32, 0x5c);
  const NetNodeSign::Key key(keyBytes);
  std::map<std::string, NetNode::KeyBytes> table;
  std::vector<std::string> uids;
  for (int i = 0; i < nodeCount; ++i) {
    uids.push_back("net:bench-" + std::string(hub ? "hub-" : "own-") + std::to_string(nodeCount) + "-" +
                   std::to_string(i));
    table[uids.back()] = keyBytes;
  }
  NetNode::setKeyOverride(table);
  Receivers receivers(nodeCount, key);
  std::vector<NetNode::Entry> entries;
  for (int i = 0; i < nodeCount; ++i) entries.emplace_back(uids[std::size_t(i)], "127.0.0.1", uids[std::size_t(i)], receivers.port(i));
  NetNode::setHostsOverride(entries);
  NetNodeSenderLinks::links().statusLine = [](const std::string&) {
    return std::string("mode=2 wide=1 fmt=s32 dup=1 auth=1");
  };
  NetNodeSenderLinks::links().telemetry = [](const std::string&) {
    NetNodeSenderLinks::Telemetry t;
    t.auth = true;
    return std::optional<NetNodeSenderLinks::Telemetry>(t);
  };
  NetNodeSender::setMultiplexOverride(hub);
  NetNodeSender::latchMultiplex();

  std::vector<std::shared_ptr<NetNodeSender>> senders;
  for (auto& uid : uids) {
    senders.push_back(NetNodeSender::forNode(uid));
    senders.back()->start(uid, kLanes);
  }

  // The render stand-in: 512-frame blocks at 48 kHz, staging times recorded.
  const int blocks = int(kSeconds * 48000 / kBlock) + 1;
  std::vector<double> stagedAtUs(std::size_t(blocks), 0);
  std::vector<float> block(std::size_t(kBlock * kLanes));
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i % 113) / 113.0f - 0.5f;
  const std::string threadName = hub ? NetNodeSender::kHubThreadName : NetNodeSender::kThreadNamePrefix;
  double cpuStart = 0, cpuEnd = 0;
  std::vector<double> windowP99, windowMax;
  int lastWindow = 0;

  for (auto _ : state) {
    const uint64_t start = HostClock::now() + 5'000'000;
    for (int b = 0; b < blocks; ++b) {
      const uint64_t at = start + uint64_t(b) * kBlock * 1'000'000'000ull / 48'000ull;
      timespec ts{time_t(at / 1'000'000'000ull), long(at % 1'000'000'000ull)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      stagedAtUs[std::size_t(b)] = hostUs();
      for (auto& s : senders) s->stage(block.data(), kBlock, at);
      if (b == 94) cpuStart = threadCpuSeconds(threadName);  // after the first second
      // Collect each statistics window once.
      if (hub) {
        const auto st = NetSenderHub::shared().stats();
        if (st.windows != lastWindow && b > 94) {
          windowP99.push_back(st.wakeP99Ms);
          windowMax.push_back(st.wakeMaxMs);
        }
        lastWindow = st.windows;
      } else if (auto st = NetNodeSender::statsFor(uids[0])) {
        if (st->windows != lastWindow && b > 94) {
          windowP99.push_back(st->lateP99Ms);
          windowMax.push_back(st->lateMaxMs);
        }
        lastWindow = st->windows;
      }
    }
    cpuEnd = threadCpuSeconds(threadName);
  }
  for (auto& s : senders) s->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Stage to arrival: a packet can leave once the block holding its last frame is staged.
  std::vector<double> latency;
  for (int i = 0; i < nodeCount; ++i) {
    for (const auto& [seq, arrival] : receivers.arrivals(i)) {
      const std::size_t b = (std::size_t(seq) * 60 + 59) / kBlock;
      if (b < 94 || b >= stagedAtUs.size()) continue;
      latency.push_back((arrival - stagedAtUs[b]) / 1000.0);
    }
  }
  state.counters["nodes"] = nodeCount;
  state.counters["late_p99_ms_median"] = percentile(windowP99, 0.5);
  state.counters["late_p99_ms_worst"] = windowP99.empty() ? 0 : *std::max_element(windowP99.begin(), windowP99.end());
  state.counters["late_max_ms_worst"] = windowMax.empty() ? 0 : *std::max_element(windowMax.begin(), windowMax.end());
  state.counters["stage_to_arrival_ms_p50"] = percentile(latency, 0.5);
  state.counters["stage_to_arrival_ms_p99"] = percentile(latency, 0.99);
  state.counters["stage_to_arrival_ms_max"] = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
  state.counters["thread_cpu_share_pct"] = 100.0 * (cpuEnd - cpuStart) / (kSeconds - 1.0);
  state.counters["packets"] = double(latency.size());
  state.SetLabel(hub ? "hub" : "own thread");

  NetNodeSender::setMultiplexOverride(std::nullopt);
  NetNodeSenderLinks::resetLinks();
  NetNode::setHostsOverride(std::nullopt);
  NetNode::setKeyOverride(std::nullopt);
}

void BM_OneNodeOwnThread(benchmark::State& state) { runStreams(state, 1, false); }
void BM_OneNodeHub(benchmark::State& state) { runStreams(state, 1, true); }
void BM_SixteenNodesHub(benchmark::State& state) { runStreams(state, 16, true); }

}  // namespace

BENCHMARK(BM_OneNodeOwnThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneNodeHub)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SixteenNodesHub)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
