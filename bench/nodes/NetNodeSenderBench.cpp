// Node streams over 10 s against loopback receivers: what the host's sending costs as the
// array grows. One node on its own thread, and 1, 4, 16 and 64 nodes on the hub, at the heaviest
// tier (keyed, six lanes, wide, healing copies) and at the light tier (keyed, two 16-bit lanes,
// no copies). For each: the sending thread's CPU share (the kernel's run time of the thread,
// whole and per node), its wakes and system calls per second, its wake lateness against the
// 1 ms deadline (the window p99 and maximum the sender publishes), and the time from stage() to
// the packet's arrival at the receiver (the kernel's receive stamp) at p50, p99 and maximum,
// for all nodes and for the first and the last node of the hub's slot order (the last waits for
// every other node's pass in its slot). The receivers count the datagrams that were not a new
// packet (healing copies, late packets) and the packets that never came, so neither a copy nor
// a lost packet is taken for an arrival unnoticed; rt_allocations counts the heap allocations
// the sending threads made while streaming (none is the rule). The hub wakes when the render
// stand-in has staged a block as well as at its deadline; BM_HubDeadlineOnly runs it on its
// deadline alone, beside it in the same run.
// On loopback the sending thread also pays for the datagrams' way into the receivers' sockets.
// BM_HubOffCore sends the heaviest tier over a veth pair into a namespace whose receive work runs
// on another processor (OffCoreLink.hpp; it needs root): the sender's side alone, as a card
// without segmentation offload would charge it, printed beside the loopback rows, never in their
// place. On a virtual machine its figures include what steering the datagrams to the other
// processor costs (an interrupt to it for every send).
// BM_BareWake is the floor: what this machine charges for a real-time thread's 1 ms wake alone,
// and how late such a wake comes (a sender's stage-to-arrival tail cannot be shorter). It runs
// first; every later configuration prints its CPU share above that floor, whole and per node.
// The floor moves from one minute to the next with the machine's load, so every configuration
// also runs a bare wake of its own beside its senders and prints its share above that floor,
// measured over the same seconds (floor_beside_pct, *_above_floor_beside).
// Stage-to-send leaves out what the machine's wake adds: it runs from the later of the staging
// and the start of the slot that sent the packet to the packet's send. On loopback the kernel
// stamps a datagram inside the send call, so a packet's stamp is its send, and a slot starts at
// its first datagram: the hub sleeps 1 ms after every slot, so the datagrams of one slot lie
// together and slots lie at least that sleep apart. (Over the veth pair the stamp is taken as
// the pair hands the datagram on, inside the send call as well.) slot_span_ms is how long a
// slot's sending took, first datagram to last: what the last node in the slot waits for.
// The figures that judge the hub's cost are counts, not times (a virtual machine's CPU shares
// move by tens of percent between repeats): its system calls per node per second (the
// raw_syscalls trace point, the trace file system mounted in a mount namespace of the bench's
// own where none is mounted; a figure that cannot be counted is said to be missing), its
// user-space instructions (bench/nodes/count-hub.sh runs BM_HubCount under callgrind and sums
// the hub thread, outside the crypto library and in it), and the crypto's own work as calls and
// bytes per node per second. BM_HubRepeated runs 16 nodes three times so that the spread of
// every figure, the CPU share above the floor among them, shows.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "OffCoreLink.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderLinks.hpp"
#include "nodes/send/Hub.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "platform/SerialQueue.hpp"
#include "support/Percentile.hpp"

namespace {

constexpr int kBlock = 512;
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

// Receivers: count first copies, answer time sync (signed), record arrival times. One receiving
// thread per 16 sockets, on processor `cpu` when it is not negative. They listen on `at` (any
// port), loopback unless the run goes over an OffCoreLink.
// The stand-in session of the keyed streams: the long-term key both ways, which the receivers
// open and sign with.
NodeSession::Keys benchSession(const NetNodeSign::Key& key) {
  NodeSession::Id id;
  id.fill(1);
  return NodeSession::keysFrom(key.bytes(), key.bytes(), id);
}

class Receivers {
 public:
  Receivers(int count, const NetNodeSign::Key& key, UdpAddress at = UdpAddress::loopback(0), int cpu = -1)
      : key_(key), session_(benchSession(key)), recordKey_(session_.sealToNode) {
    for (int i = 0; i < count; ++i) {
      sockets_.push_back(std::move(*UdpSocket::bound(at)));
      int on = 1;
      ::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      int bytes = 4 << 20;
      if (::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
      maxSeq_.push_back(-1);
      notNew_.push_back(0);
    }
    arrivals_.resize(std::size_t(count));
    for (auto& a : arrivals_) a.reserve(std::size_t(kSeconds * 1000) + 2000);
    for (int first = 0; first < count; first += 16)
      threads_.emplace_back([this, first, count, cpu] {
        if (cpu >= 0) OffCoreLink::pin(0, cpu);
        run(std::size_t(first), std::size_t(std::min(count, first + 16)));
      });
  }
  ~Receivers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  uint16_t port(int i) const { return sockets_[std::size_t(i)].localAddress()->port; }
  // (sequence, kernel arrival µs) of the first copies of node i; read after the run.
  const std::vector<std::pair<uint32_t, double>>& arrivals(int i) const { return arrivals_[std::size_t(i)]; }
  // Audio datagrams of node i that were not a new packet: healing copies and late packets.
  int64_t notNew(int i) const { return notNew_[std::size_t(i)]; }
  // Audio datagrams of every node, and their bytes, over the run.
  int64_t datagrams() const { return datagrams_.load(); }
  int64_t bytes() const { return bytes_.load(); }

 private:
  void run(std::size_t first, std::size_t last) {
    std::vector<pollfd> fds;
    for (std::size_t i = first; i < last; ++i) fds.push_back({sockets_[i].fd(), POLLIN, 0});
    std::array<uint8_t, 2048> buf{};
    NodeRecord::Cipher cipher;
    const double wallToHost = wallMinusHostUs();
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = first; i < last; ++i) {
        if (!(fds[i - first].revents & POLLIN)) continue;
        sockaddr_in fromSa{};
        double now = 0;
        while (auto n = receiveStamped(sockets_[i].fd(), buf, fromSa, wallToHost, now)) {
          const UdpAddress from = UdpAddress::fromSockaddr(fromSa);
          const std::span<const uint8_t> bytes(buf.data(), *n);
          if (auto req = NodeWire::parseTimeRequest(bytes, nullptr)) {
            NodeWire::TimeReply r{req->t0Us, uint64_t(now + 5e6), uint64_t(hostUs() + 5e6), 40'000};
            std::array<uint8_t, NodeSession::kTimrBytes> out{};
            const std::size_t len = NodeWire::writeTimr(out, r, nullptr);
            sockets_[i].sendTo(from, std::span<const uint8_t>(out.data(), len));
            continue;
          }
          // A keyed stream's time request is the session's sealed "TIMS": answered sealed.
          if (const auto sealed = NodeSession::openRequest("TIMS", bytes, session_)) {
            std::array<uint8_t, NodeSession::kTimrBytes> out{};
            const std::size_t len = NodeSession::writeTimr(out, sealed->t0, uint64_t(now + 5e6), uint64_t(hostUs() + 5e6),
                                                           40'000, sealed->count, session_, cipher);
            sockets_[i].sendTo(from, std::span<const uint8_t>(out.data(), len));
            continue;
          }
          // A keyed stream's packet is a sealed record: opened in place, it is the plain packet.
          std::span<const uint8_t> packet = bytes;
          if (!NodeWire::parseAudioPacket(bytes)) {
            if (const auto plain = cipher.open(std::span<uint8_t>(buf.data(), *n), recordKey_))
              packet = bytes.first(*plain);
          }
          if (auto view = NodeWire::parseAudioPacket(packet)) {
            datagrams_.fetch_add(1, std::memory_order_relaxed);
            bytes_.fetch_add(int64_t(*n), std::memory_order_relaxed);
            if (int64_t(view->sequence) > maxSeq_[i]) {
              maxSeq_[i] = view->sequence;
              arrivals_[i].push_back({view->sequence, now});
            } else {
              notNew_[i] += 1;
            }
          }
        }
      }
    }
  }

  NetNodeSign::Key key_;
  NodeSession::Keys session_;
  NodeRecord::Key recordKey_;
  std::vector<UdpSocket> sockets_;
  std::vector<int64_t> maxSeq_;
  std::vector<int64_t> notNew_;
  std::vector<std::vector<std::pair<uint32_t, double>>> arrivals_;
  std::atomic<int64_t> datagrams_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The sending threads of this process: those whose name starts with namePrefix.
std::vector<int> threadIds(const std::string& namePrefix) {
  std::vector<int> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
    if (comm.rfind(namePrefix, 0) == 0) ids.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return ids;
}

// What the kernel counted for a set of threads: time on a processor (s, from schedstat, in ns)
// and voluntary context switches (each sleep of a sending thread ends in one wake).
struct ThreadUse {
  double cpuSeconds = 0;
  double wakes = 0;
};
ThreadUse threadUse(const std::vector<int>& ids) {
  ThreadUse use;
  for (int id : ids) {
    const std::string base = "/proc/self/task/" + std::to_string(id);
    double ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    use.cpuSeconds += ns / 1e9;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.wakes += std::atof(line.c_str() + 24);
    }
  }
  return use;
}

// The id of the raw_syscalls:sys_enter trace point: read where the trace file system is mounted,
// else from a child process that mounts it in a private mount namespace of its own (the mount
// goes with the child). −1, with the reason in `why`, where neither is possible.
int syscallTracepointId(std::string& why) {
  static int id = -2;
  static std::string reason;
  if (id != -2) {
    why = reason;
    return id;
  }
  id = -1;
  for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    std::ifstream(path) >> id;
    if (id >= 0) return id;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    reason = "no pipe";
    why = reason;
    return id;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    int found = -1;
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0) {
      const int f = ::open("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", O_RDONLY);
      char text[16] = {};
      if (f >= 0 && ::read(f, text, sizeof text - 1) > 0) {
        found = 0;
        for (const char* c = text; *c >= '0' && *c <= '9'; ++c) found = found * 10 + (*c - '0');
      }
    }
    (void)!::write(fds[1], &found, sizeof found);
    ::_exit(0);
  }
  ::close(fds[1]);
  int found = -1;
  if (child > 0 && ::read(fds[0], &found, sizeof found) == ssize_t(sizeof found)) id = found;
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  if (id < 0) reason = "no trace file system, and this process may not mount one in a mount namespace of its own";
  why = reason;
  return id;
}

// Counts the system calls a thread enters (the raw_syscalls:sys_enter trace point); none when
// the kernel does not let this process count them (the reason in why()).
class SyscallCounter {
 public:
  explicit SyscallCounter(int tid) {
    const int id = syscallTracepointId(why_);
    if (id < 0) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = uint64_t(id);
    attr.disabled = 0;
    fd_ = int(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) why_ = std::string("perf_event_open refused: ") + std::strerror(errno);
  }
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  std::optional<double> count() const {
    uint64_t n = 0;
    if (fd_ < 0 || ::read(fd_, &n, sizeof n) != ssize_t(sizeof n)) return std::nullopt;
    return double(n);
  }
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  std::string why_;
};

// The bare wake's CPU share measured in this run (BM_BareWake); negative until it ran.
double floorCpuPct = -1;

// Gaps between the datagrams of one slot are far below this; slots lie 1 ms apart or more.
constexpr double kSlotGapUs = 500;

// An empty list reads 0 in the counters, not NaN.
double percentile(const std::vector<double>& v, double q) { return v.empty() ? 0 : test_stats::percentile(v, q); }

// The floor under every sending thread: a thread that only sleeps to a deadline 1 ms after it
// woke, at the senders' real-time scheduling, as the hub and the node threads do, and does
// nothing else. Its CPU share is what this machine charges for the 1 ms wake itself; the
// senders' figures above it are their own work. Its lateness (the window p99, as the senders
// publish it, and the maximum) is the machine's own: a packet staged just before a late wake
// waits for it, whatever the sender does.
class BareWake {
 public:
  explicit BareWake(const char* name) {
    thread_ = std::thread([this, name] {
      setCurrentThreadName(name);
      rt_ = NetNodeSender::enterRealTime(NetNodeSender::kPeriodUs, NetNodeSender::kComputationUs,
                                         NetNodeSender::kConstraintUs);
      tid_.store(int(::gettid()), std::memory_order_release);
      run();
    });
    while (tid_.load(std::memory_order_acquire) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareWake() { stop(); }
  BareWake(const BareWake&) = delete;
  BareWake& operator=(const BareWake&) = delete;

  int tid() const { return tid_.load(std::memory_order_acquire); }
  // Lateness is recorded from here on.
  void measure() { measuring_ = true; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop():
  const std::vector<double>& windowP99() const { return windowP99_; }
  double lateMaxUs() const { return lateMaxUs_; }
  NetNodeSender::RTState rt() const { return rt_; }

 private:
  void run() {
    NetNodeSenderFigures::LateHistogram hist;
    double windowStartUs = hostUs();
    while (!stop_.load(std::memory_order_relaxed)) {
      const uint64_t deadline = HostClock::now() + 1'000'000;
      timespec ts{time_t(deadline / 1'000'000'000ull), long(deadline % 1'000'000'000ull)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      const uint64_t woke = HostClock::now();
      const double lateUs = woke >= deadline ? double(woke - deadline) / 1000.0 : 0.0;
      if (!measuring_.load(std::memory_order_relaxed)) continue;
      hist.add(lateUs);
      lateMaxUs_ = std::max(lateMaxUs_, lateUs);
      if (hostUs() - windowStartUs > 1e6) {
        windowP99_.push_back(hist.p99Us() / 1000.0);  // the join in stop() orders it before a read
        hist.reset();
        windowStartUs = hostUs();
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> measuring_{false};
  std::atomic<int> tid_{0};
  std::vector<double> windowP99_;
  double lateMaxUs_ = 0;
  NetNodeSender::RTState rt_ = NetNodeSender::RTState::unknown();
  std::thread thread_;
};

enum class Tier { heaviest, light };
// Where the datagrams go: loopback receivers, whose receive work the sender's send call does; or
// receivers over an OffCoreLink, whose receive work runs on another processor, as behind a card.
enum class Path { loopback, offCore };

// paced: each block is staged only once every sender has sent what came before (and never
// before its time): under an instruction counter, which runs the process many times slower, the
// hub still sends every staged packet, so its instructions are those of that much audio.
void runStreams(benchmark::State& state, int nodeCount, bool hub, Tier tier, Path path = Path::loopback,
                double audioSeconds = kSeconds, bool paced = false) {
  const int lanes = tier == Tier::heaviest ? 6 : 2;
  std::unique_ptr<OffCoreLink> link;
  cpu_set_t affinity;
  ::sched_getaffinity(0, sizeof affinity, &affinity);
  if (path == Path::offCore) {
    auto made = OffCoreLink::make();
    if (auto* why = std::get_if<std::string>(&made)) {
      state.SkipWithError(("off-core link: " + *why).c_str());
      for (auto _ : state) {
      }
      return;
    }
    link = std::move(std::get<std::unique_ptr<OffCoreLink>>(made));
    // The render stand-in stays off the sending thread's processor as well.
    OffCoreLink::pin(0, link->receiveCpu());
  }
  const std::vector<uint8_t> keyBytes(32, 0x5c);
  const NetNodeSign::Key key(keyBytes);
  std::map<std::string, NetNode::KeyBytes> table;
  std::vector<std::string> uids;
  for (int i = 0; i < nodeCount; ++i) {
    uids.push_back("net:bench-" + std::string(hub ? "hub-" : "own-") + (tier == Tier::heaviest ? "h-" : "l-") +
                   std::to_string(nodeCount) + "-" + std::to_string(i));
    table[uids.back()] = keyBytes;
  }
  NetNode::setKeyOverride(table);
  // The floor beside the senders, over the same window: what the 1 ms wake alone costs on this
  // machine at the same time (its load and its wake cost move from one minute to the next).
  BareWake floor("bench.floorwake");
  std::unique_ptr<Receivers> receiving;
  if (link) {
    link->inReceiverNamespace([&] {
      receiving = std::make_unique<Receivers>(
          nodeCount, key, *UdpAddress::parse(OffCoreLink::kReceiverAddress, 0), link->receiveCpu());
    });
  } else {
    receiving = std::make_unique<Receivers>(nodeCount, key);
  }
  Receivers& receivers = *receiving;
  const std::string receiverAddress = link ? OffCoreLink::kReceiverAddress : "127.0.0.1";
  std::vector<NetNode::Entry> entries;
  for (int i = 0; i < nodeCount; ++i)
    entries.emplace_back(uids[std::size_t(i)], receiverAddress, uids[std::size_t(i)], receivers.port(i));
  NetNode::setHostsOverride(entries);
  static std::string statusLine;
  statusLine = tier == Tier::heaviest ? "mode=2 wide=1 fmt=s32 dup=1 auth=1" : "mode=2 wide=0 fmt=s16 dup=0 auth=1";
  NetNodeSenderLinks::links().statusLine = [](const std::string&) { return statusLine; };
  // A keyed stream sends only under a session agreed with the node's run: the stand-in's keys
  // are the long-term key both ways, which the receivers check and sign with.
  const NodeSession::Keys session = benchSession(key);
  NetNodeSenderLinks::links().telemetry = [session](const std::string&) {
    NetNodeSenderLinks::Telemetry t;
    t.auth = true;
    t.session = session;
    return std::optional<NetNodeSenderLinks::Telemetry>(t);
  };
  if (link) {
    // A loopback node gets no jitter margin or zone lag; a node over the pair gets what a LAN
    // link would, which holds its packets back until its clock is fitted. The same as loopback
    // here, so both paths build and send the same packets.
    NetNodeSenderLinks::links().jitterMarginMs = [](const std::string&) { return 0; };
    NetNodeSenderLinks::links().zoneLagMs = [](const std::string&) { return 0; };
  }
  NetNodeSender::setMultiplexOverride(hub);
  NetNodeSender::latchMultiplex();

  std::vector<std::shared_ptr<NetNodeSender>> senders;
  for (auto& uid : uids) {
    senders.push_back(NetNodeSender::forNode(uid));
    senders.back()->start(uid, lanes);
  }

  // The render stand-in: 512-frame blocks at 48 kHz, staging times recorded.
  const int blocks = int(audioSeconds * 48000 / kBlock) + 1;
  const double measuredAudioSeconds = double(blocks) * kBlock / 48000.0;
  std::vector<double> stagedAtUs(std::size_t(blocks), 0);
  std::vector<float> block(std::size_t(kBlock * lanes));
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i % 113) / 113.0f - 0.5f;
  const std::string threadName = hub ? NetNodeSender::kHubThreadName : NetNodeSender::kThreadNamePrefix;
  std::vector<int> threads;
  std::vector<std::unique_ptr<SyscallCounter>> syscalls;
  ThreadUse useStart, useEnd, floorStart, floorEnd;
  std::optional<double> syscallsStart, syscallsEnd;
  double measureStartUs = 0, measureEndUs = 0;
  std::string syscallsMissing = "no sending thread found";
  auto syscallCount = [&]() -> std::optional<double> {
    double total = 0;
    for (auto& c : syscalls) {
      const auto n = c->count();
      if (!n) {
        syscallsMissing = c->why();
        return std::nullopt;
      }
      total += *n;
    }
    if (syscalls.empty()) return std::nullopt;
    return total;
  };
  std::vector<double> windowP99, windowMax, windowBusy;
  int lastWindow = 0;
  NetSenderHub::Stats hubStart, hubEnd;

  // The trace point's id is looked up now, not when the counting begins: where the trace file
  // system must be mounted for it, a child process does that, and the fork held the render
  // stand-in for a few hundred milliseconds at the measurement's start; its catch-up burst of
  // blocks then filled the stage-to-send tail.
  {
    std::string why;
    syscallTracepointId(why);
  }
  for (auto _ : state) {
    const uint64_t start = HostClock::now() + 5'000'000;
    for (int b = 0; b < blocks; ++b) {
      const uint64_t at = start + uint64_t(b) * kBlock * 1'000'000'000ull / 48'000ull;
      timespec ts{time_t(at / 1'000'000'000ull), long(at % 1'000'000'000ull)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      while (paced && std::any_of(senders.begin(), senders.end(), [](const auto& s) { return s->queuedFrames() >= 60; }))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      stagedAtUs[std::size_t(b)] = hostUs();
      for (auto& s : senders) s->stage(block.data(), kBlock, at);
      if (link && b == 20) {
        for (int id : threadIds(threadName)) OffCoreLink::pin(id, link->sendCpu());
      }
      if (b == 94) {  // after the first second
        threads = threadIds(threadName);
        for (int id : threads) syscalls.push_back(std::make_unique<SyscallCounter>(id));
        useStart = threadUse(threads);
        floorStart = threadUse({floor.tid()});
        syscallsStart = syscallCount();
        hubStart = NetSenderHub::shared().stats();
        measureStartUs = hostUs();
      }
      // Collect each statistics window once.
      if (hub) {
        const auto st = NetSenderHub::shared().stats();
        if (st.windows != lastWindow && b > 94) {
          windowP99.push_back(st.wakeP99Ms);
          windowMax.push_back(st.wakeMaxMs);
          windowBusy.push_back(st.busyMaxUs / 1000.0);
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
    while (paced && std::any_of(senders.begin(), senders.end(), [](const auto& s) { return s->queuedFrames() >= 60; }))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    useEnd = threadUse(threads);
    floorEnd = threadUse({floor.tid()});
    syscallsEnd = syscallCount();
    hubEnd = NetSenderHub::shared().stats();
    measureEndUs = hostUs();
  }
  // Heap allocations on the sending threads while streaming (the real-time path allocates none).
  double rtAllocations = 0;
  for (auto& s : senders) rtAllocations += double(s->realTimeAllocations());
  // What the senders counted over the run: datagrams the system refused because a send buffer was
  // full, packets dropped unbuilt while a buffer drained, other refused datagrams, and packets
  // sent later than they were due.
  double refused = 0, dropped = 0, sendErrs = 0, late = 0;
  for (const auto& uid : uids) {
    if (const auto st = NetNodeSender::statsFor(uid)) {
      refused += double(st->sendsRefused);
      dropped += double(st->sendsDropped);
      sendErrs += double(st->sendErrs);
      late += double(st->sendsLate);
    }
  }
  for (auto& s : senders) s->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Stage to arrival: a packet can leave once the block holding its last frame is staged.
  // Packets counted from the first measured one to the last that came: the ones missing between
  // never arrived.
  auto latencies = [&](int i, int64_t& missing) {
    std::vector<double> out;
    int64_t first = -1, last = -1;
    for (const auto& [seq, arrival] : receivers.arrivals(i)) {
      const std::size_t b = (std::size_t(seq) * 60 + 59) / kBlock;
      if (b < 94 || b >= stagedAtUs.size()) continue;
      if (first < 0) first = seq;
      last = seq;
      out.push_back((arrival - stagedAtUs[b]) / 1000.0);
    }
    if (first >= 0) missing += (last - first + 1) - int64_t(out.size());
    return out;
  };
  // The hub runs its streams in the order of their uids.
  const auto slotOrder = NetSenderHubSlot::order(uids);
  auto indexOf = [&](const std::string& uid) { return int(std::find(uids.begin(), uids.end(), uid) - uids.begin()); };
  const int firstInSlot = indexOf(slotOrder.front()), lastInSlot = indexOf(slotOrder.back());
  std::vector<double> latency, latencyFirst, latencyLast;
  int64_t missing = 0, notNew = 0;
  for (int i = 0; i < nodeCount; ++i) {
    const std::vector<double> own = latencies(i, missing);
    notNew += receivers.notNew(i);
    if (i == firstInSlot) latencyFirst = own;
    if (i == lastInSlot) latencyLast = own;
    latency.insert(latency.end(), own.begin(), own.end());
  }
  // Stage to send: every measured packet's send (its stamp) from the later of its staging and
  // the first datagram of its slot.
  std::vector<double> sends;
  for (int i = 0; i < nodeCount; ++i)
    for (const auto& [seq, arrival] : receivers.arrivals(i)) sends.push_back(arrival);
  std::sort(sends.begin(), sends.end());
  std::vector<double> starts(sends.size());
  for (std::size_t k = 0; k < sends.size(); ++k)
    starts[k] = k > 0 && sends[k] - sends[k - 1] < kSlotGapUs ? starts[k - 1] : sends[k];
  auto slotStart = [&](double arrival) {
    return starts[std::size_t(std::lower_bound(sends.begin(), sends.end(), arrival) - sends.begin())];
  };
  // How long each slot's sending took, from its first datagram to its last: what the last node
  // in the slot waits for the others.
  std::vector<double> spans;
  for (std::size_t k = 0; k < sends.size(); ++k)
    if (k + 1 == sends.size() || starts[k + 1] != starts[k]) spans.push_back((sends[k] - starts[k]) / 1000.0);
  std::vector<double> toSend;
  for (int i = 0; i < nodeCount; ++i) {
    for (const auto& [seq, arrival] : receivers.arrivals(i)) {
      const std::size_t b = (std::size_t(seq) * 60 + 59) / kBlock;
      if (b < 94 || b >= stagedAtUs.size()) continue;
      toSend.push_back((arrival - std::max(stagedAtUs[b], slotStart(arrival))) / 1000.0);
    }
  }
  const double seconds = (measureEndUs - measureStartUs) / 1e6;
  const double cpuPct = 100.0 * (useEnd.cpuSeconds - useStart.cpuSeconds) / seconds;
  state.counters["nodes"] = nodeCount;
  if (floorCpuPct >= 0) {
    state.counters["cpu_pct_above_floor"] = cpuPct - floorCpuPct;
    state.counters["cpu_pct_per_node_above_floor"] = (cpuPct - floorCpuPct) / nodeCount;
  }
  // The floor that ran beside the senders.
  floor.stop();
  const double besideFloorPct = 100.0 * (floorEnd.cpuSeconds - floorStart.cpuSeconds) / seconds;
  state.counters["floor_beside_pct"] = besideFloorPct;
  state.counters["cpu_pct_above_floor_beside"] = cpuPct - besideFloorPct;
  state.counters["cpu_pct_per_node_above_floor_beside"] = (cpuPct - besideFloorPct) / nodeCount;
  state.counters["cpu_pct"] = cpuPct;
  state.counters["cpu_pct_per_node"] = cpuPct / nodeCount;
  state.counters["wakes_per_s"] = (useEnd.wakes - useStart.wakes) / seconds;
  // System calls of the sending threads, per second and per node per second of audio; a figure
  // this process could not count is said to be missing, not given a value.
  if (syscallsStart && syscallsEnd) {
    state.counters["syscalls_per_s"] = (*syscallsEnd - *syscallsStart) / seconds;
    state.counters["syscalls_per_node_per_s"] = (*syscallsEnd - *syscallsStart) / seconds / nodeCount;
  } else {
    std::printf("%d node%s, %s: system calls: figure missing (%s)\n", nodeCount, nodeCount == 1 ? "" : "s",
                hub ? "hub" : "own thread", syscallsMissing.c_str());
  }
  // The hub's slot sends (one call for every stream's datagrams of a slot, through its send ring),
  // from its published windows.
  if (hub) {
    state.counters["hub_send_calls_per_s"] = double(hubEnd.sendCalls - hubStart.sendCalls) / seconds;
    state.counters["hub_send_slots_per_s"] = double(hubEnd.sendSlots - hubStart.sendSlots) / seconds;
  }
  // The crypto's own work, as calls and bytes: every audio datagram of a keyed stream is sealed
  // once (a healing copy is the record as sent, sealed no more), copies counted (the receivers
  // count what arrived).
  state.counters["crypto_calls_per_node_per_s"] = double(receivers.datagrams()) / measuredAudioSeconds / nodeCount;
  state.counters["crypto_bytes_per_node_per_s"] = double(receivers.bytes()) / measuredAudioSeconds / nodeCount;
  state.counters["late_p99_ms_median"] = percentile(windowP99, 0.5);
  state.counters["late_max_ms_worst"] = windowMax.empty() ? 0 : *std::max_element(windowMax.begin(), windowMax.end());
  state.counters["stage_to_send_ms_p50"] = percentile(toSend, 0.5);
  state.counters["stage_to_send_ms_p99"] = percentile(toSend, 0.99);
  state.counters["stage_to_arrival_ms_p50"] = percentile(latency, 0.5);
  state.counters["stage_to_arrival_ms_p99"] = percentile(latency, 0.99);
  state.counters["stage_to_arrival_ms_max"] = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
  state.counters["stage_to_arrival_ms_p99_first_in_slot"] = percentile(latencyFirst, 0.99);
  state.counters["stage_to_arrival_ms_p99_last_in_slot"] = percentile(latencyLast, 0.99);
  state.counters["slot_span_ms_p50"] = percentile(spans, 0.5);
  state.counters["slot_span_ms_p99"] = percentile(spans, 0.99);
  state.counters["busy_max_ms_median"] = percentile(windowBusy, 0.5);
  state.counters["rt_allocations"] = rtAllocations;
  state.counters["packets"] = double(latency.size());
  state.counters["packets_missing"] = double(missing);
  state.counters["datagrams_not_new"] = double(notNew);
  state.counters["sends_refused"] = refused;
  state.counters["sends_dropped"] = dropped;
  state.counters["send_errors"] = sendErrs;
  state.counters["sends_late"] = late;
  state.SetLabel(std::string(hub ? "hub" : "own thread") + (tier == Tier::heaviest ? ", heaviest" : ", light") +
                 (link ? ", off-core receive" : ", loopback"));

  NetNodeSender::setMultiplexOverride(std::nullopt);
  NetNodeSenderLinks::resetLinks();
  NetNode::setHostsOverride(std::nullopt);
  NetNode::setKeyOverride(std::nullopt);
  receiving.reset();
  link.reset();
  ::sched_setaffinity(0, sizeof affinity, &affinity);
}

void BM_BareWake(benchmark::State& state) {
  BareWake floor("bench.barewake");
  ThreadUse useStart, useEnd;
  double startUs = 0, endUs = 0;
  for (auto _ : state) {
    useStart = threadUse({floor.tid()});
    startUs = hostUs();
    floor.measure();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds - 1.0));
    useEnd = threadUse({floor.tid()});
    endUs = hostUs();
  }
  floor.stop();
  const double seconds = (endUs - startUs) / 1e6;
  floorCpuPct = 100.0 * (useEnd.cpuSeconds - useStart.cpuSeconds) / seconds;
  state.counters["cpu_pct"] = floorCpuPct;
  state.counters["wakes_per_s"] = (useEnd.wakes - useStart.wakes) / seconds;
  state.counters["late_p99_ms_median"] = percentile(floor.windowP99(), 0.5);
  state.counters["late_max_ms_worst"] = floor.lateMaxUs() / 1000.0;
  state.SetLabel("1 ms absolute-deadline sleep, no work, " + floor.rt().label());
}

void BM_OneNodeOwnThread(benchmark::State& state) { runStreams(state, 1, false, Tier::heaviest); }
// The hub woken by its 1 ms deadline alone, not also when the render has staged a block: what
// waking on staging takes off the first node's wait. Argument: nodes (heaviest tier).
void BM_HubDeadlineOnly(benchmark::State& state) {
  NetSenderHub::setWakeOnStage(false);
  runStreams(state, int(state.range(0)), true, Tier::heaviest);
  NetSenderHub::setWakeOnStage(true);
}
// Arguments: nodes, tier (0 heaviest, 1 light).
void BM_Hub(benchmark::State& state) {
  runStreams(state, int(state.range(0)), true, state.range(1) == 0 ? Tier::heaviest : Tier::light);
}
// The hub over an OffCoreLink: its receivers' work on another processor, not in its send calls.
// Beside BM_Hub's loopback figures, never in their place. Argument: nodes (heaviest tier).
void BM_HubOffCore(benchmark::State& state) {
  runStreams(state, int(state.range(0)), true, Tier::heaviest, Path::offCore);
}

// The hub's figures that judge its cost, each run three times so that their spread shows:
// system calls and stage_to_send per node, CPU above the floor as a secondary figure.
// Argument: nodes (heaviest tier).
void BM_HubRepeated(benchmark::State& state) { runStreams(state, int(state.range(0)), true, Tier::heaviest); }
// The hub with the slot's send through the ring and its own sleep after it (two system calls a
// sending slot, not one): beside BM_Hub, what sleeping through the ring costs or saves in wake
// lateness and stage_to_send. Argument: nodes (heaviest tier).
void BM_HubOwnSleep(benchmark::State& state) {
  NetSenderHub::setSleepThroughRing(false);
  runStreams(state, int(state.range(0)), true, Tier::heaviest);
  NetSenderHub::setSleepThroughRing(true);
}
// The hub's configurations for counting instructions (bench/nodes/count-hub.sh runs this under
// callgrind and sums the hub thread): 3 s of audio, staged at the hub's pace. Argument: nodes
// (heaviest tier). The hub sleeps on its own there: callgrind runs one thread at a time and
// holds the ring's wait as busy, which would starve the render stand-in; the user-space work is
// the same either way.
void BM_HubCount(benchmark::State& state) {
  NetSenderHub::setSleepThroughRing(false);
  runStreams(state, int(state.range(0)), true, Tier::heaviest, Path::loopback, 3.0, true);
  NetSenderHub::setSleepThroughRing(true);
}

// One node and sixteen, each run once for its 10 s.
void oneAndSixteenNodes(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(16)->ArgName("nodes")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_BareWake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneNodeOwnThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HubDeadlineOnly)->Apply(oneAndSixteenNodes);
BENCHMARK(BM_Hub)
    ->ArgsProduct({{1, 4, 16, 64}, {0, 1}})
    ->ArgNames({"nodes", "light"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HubOffCore)->Apply(oneAndSixteenNodes);
BENCHMARK(BM_HubOwnSleep)->Apply(oneAndSixteenNodes);
BENCHMARK(BM_HubRepeated)
    ->Arg(16)
    ->ArgName("nodes")
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HubCount)->Arg(1)->Arg(16)->ArgName("nodes")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
