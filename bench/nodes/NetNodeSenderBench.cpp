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
// The stand-in nodes are SenderBenchReceivers.hpp, the kernel's counts of the sending threads
// SenderThreadCounts.hpp, the floor BareWake.hpp.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "BareWake.hpp"
#include "OffCoreLink.hpp"
#include "SenderBenchReceivers.hpp"
#include "SenderBenchTime.hpp"
#include "SenderThreadCounts.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderLinks.hpp"
#include "nodes/send/Hub.hpp"
#include "nodes/trust/Session.hpp"
#include "platform/HostClock.hpp"
#include "support/Percentile.hpp"

namespace {

using sender_bench::BareWake;
using sender_bench::benchSession;
using sender_bench::hostUs;
using sender_bench::kSeconds;
using sender_bench::Receivers;
using sender_bench::SyscallCounter;
using sender_bench::syscallTracepointId;
using sender_bench::threadIds;
using sender_bench::ThreadUse;
using sender_bench::threadUse;

constexpr int kBlock = 512;

// The bare wake's CPU share measured in this run (BM_BareWake); negative until it ran.
double floorCpuPct = -1;

// Gaps between the datagrams of one slot are far below this; slots lie 1 ms apart or more.
constexpr double kSlotGapUs = 500;

// An empty list reads 0 in the counters, not NaN.
double percentile(const std::vector<double>& v, double q) { return v.empty() ? 0 : test_stats::percentile(v, q); }

// heaviest: keyed, six wide lanes (two datagrams a packet sealed), healing copies; light: keyed,
// two 16-bit lanes, no copies; fiveWide: keyed, five wide lanes (one datagram a packet),
// healing copies: a shape built alike before and after the six-lane tier went into halves, so
// old and new compare like for like there.
enum class Tier { heaviest, light, fiveWide };
// Where the datagrams go: loopback receivers, whose receive work the sender's send call does; or
// receivers over an OffCoreLink, whose receive work runs on another processor, as behind a card.
enum class Path { loopback, offCore };

// paced: each block is staged only once every sender has sent what came before (and never
// before its time): under an instruction counter, which runs the process many times slower, the
// hub still sends every staged packet, so its instructions are those of that much audio.
void runStreams(benchmark::State& state, int nodeCount, bool hub, Tier tier, Path path = Path::loopback,
                double audioSeconds = kSeconds, bool paced = false) {
  const int lanes = tier == Tier::heaviest ? 6 : tier == Tier::fiveWide ? 5 : 2;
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
    uids.push_back("net:bench-" + std::string(hub ? "hub-" : "own-") + (tier == Tier::heaviest ? "h-" : tier == Tier::fiveWide ? "f-" : "l-") +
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
  statusLine = tier == Tier::light ? "mode=2 wide=0 fmt=s16 dup=0 auth=1" : "mode=2 wide=1 fmt=s32 dup=1 auth=1";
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
  int64_t missing = 0, notNew = 0, notNewPackets = 0;
  for (int i = 0; i < nodeCount; ++i) {
    const std::vector<double> own = latencies(i, missing);
    notNew += receivers.notNew(i);
    notNewPackets += receivers.notNewFirstParts(i);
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
  // What goes on the wire, beside the calls and instructions that send it: audio datagrams and
  // their bytes per node per second (copies counted), and the healing copies per datagram of
  // audio (1 where every datagram is copied once; a packet sent in halves has two datagrams).
  state.counters["datagrams_per_node_per_s"] = double(receivers.datagrams()) / measuredAudioSeconds / nodeCount;
  state.counters["bytes_per_node_per_s"] = double(receivers.bytes()) / measuredAudioSeconds / nodeCount;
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
  // Copies per packet, whatever the datagrams a packet takes: 1 where every packet is healed.
  state.counters["copies_per_packet"] = latency.empty() ? 0 : double(notNewPackets) / double(latency.size());
  state.counters["sends_refused"] = refused;
  state.counters["sends_dropped"] = dropped;
  state.counters["send_errors"] = sendErrs;
  state.counters["sends_late"] = late;
  state.SetLabel(std::string(hub ? "hub" : "own thread") + (tier == Tier::heaviest ? ", heaviest" : tier == Tier::fiveWide ? ", five wide" : ", light") +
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
// Arguments: nodes, tier (0 heaviest, 1 light, 2 five wide lanes).
void BM_Hub(benchmark::State& state) {
  const Tier tiers[] = {Tier::heaviest, Tier::light, Tier::fiveWide};
  runStreams(state, int(state.range(0)), true, tiers[std::size_t(state.range(1))]);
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
// The same at the five-lane wide tier: the shape built alike on both sides of a change to the
// six-lane one (count-hub.sh build/bench/nodes_bench BM_HubCountFiveWide).
void BM_HubCountFiveWide(benchmark::State& state) {
  NetSenderHub::setSleepThroughRing(false);
  runStreams(state, int(state.range(0)), true, Tier::fiveWide, Path::loopback, 3.0, true);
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
    ->ArgsProduct({{1, 4, 16, 64}, {0, 1, 2}})
    ->ArgNames({"nodes", "tier"})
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
BENCHMARK(BM_HubCountFiveWide)
    ->Arg(1)
    ->Arg(16)
    ->ArgName("nodes")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
