// The harness check of the sender hub's slots (H45): the slot plan of four member streams, then
// a model hub woken every millisecond while members join, leave and stall, whose passes must keep
// every stream's order and share.
#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/harness/nodes/HarnessChecksSender.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/send/Hub.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::verdict;
namespace Slot = NetSenderHubSlot;

namespace {

constexpr int kPacket = 60;      // frames
constexpr int kBlock = 512;      // frames of one render block
constexpr int kRing = 32768;     // frames
constexpr double kBlockUs = 10667;  // 512 frames at 48 kHz, rounded
// The stall lasts 300 ms, which at 48 kHz is 14 400 frames or 240 packets. That fits in the ring
// of 32 768 frames, so a stalled stream must come through without overflow.
constexpr double kStallFromUs = 20000;
constexpr double kStallToUs = 320000;

// The 64-bit zero sets the type of the running total; a plain 0 would add up in int.
int64_t sum(const std::vector<int64_t>& v) { return std::accumulate(v.begin(), v.end(), int64_t(0)); }

// One member stream of the hub model.
struct Member {
  // The difference wr - rd is the backlog. It must stay between zero and the ring size, and
  // simulate clears the run's ok flag when it does not.
  int64_t wr = 0;  // frames written into its ring
  int64_t rd = 0;  // frames sent from it
  // Time of the last pass that sent something; passes with nothing to send do not move it.
  double lastPassUs = 0;
  int64_t sent = 0;  // packets
  int64_t maxPass = 0;
  int64_t maxBacklog = 0;
  // Stays at -1 until the backlog is back to its normal size after a stall, then keeps the first
  // such moment, counted from the end of the stall.
  int64_t recoveredAtMs = -1;
};

struct Run {
  std::vector<double> wakes;     // µs
  std::vector<int64_t> samplesA;  // "net:a"'s sent packets, one per millisecond
  std::map<std::string, Member> members;
  // Cleared by any broken ring or budget rule and not set again, so one bad pass marks the whole
  // run.
  bool ok = true;
};

std::vector<std::string> slotOrder(const std::map<std::string, Member>& members) {
  std::vector<std::string> uids;
  for (const auto& [uid, m] : members) uids.push_back(uid);
  return Slot::order(uids);
}

// 500 hub wakes, one per millisecond, with a block written every 10 667 µs. churn: "net:c" joins
// at 100 ms and "net:b" leaves at 200 ms; stall: no pass from 20 ms up to 320 ms.
Run simulate(bool churn, bool stall) {
  // Within each millisecond the steps run in a fixed order: write blocks, sample the count, apply
  // joins and leaves, then make the pass. A sample therefore shows what had been sent before that
  // wake's own pass.
  Run r;
  r.members["net:a"] = Member{};
  r.members["net:b"] = Member{};
  std::vector<std::string> order = slotOrder(r.members);
  double nextWrite = 0, nextSample = 0;
  for (int k = 0; k < 500; ++k) {
    const double t = double(k) * 1000.0;
    while (nextWrite <= t) {
      // Writing does not depend on the hub, so rings keep filling through a stall. A stream that
      // joins later starts empty and receives only the blocks written after it joined.
      for (auto& [uid, m] : r.members) {
        m.wr += kBlock;
        // A backlog larger than the ring means that unsent frames have been overwritten.
        if (m.wr - m.rd > kRing) r.ok = false;
        m.maxBacklog = std::max(m.maxBacklog, m.wr - m.rd);
      }
      nextWrite += kBlockUs;
    }
    while (nextSample <= t) {
      const auto a = r.members.find("net:a");
      r.samplesA.push_back(a == r.members.end() ? 0 : a->second.sent);
      nextSample += 1000;
    }
    if (churn) {
      if (t >= 100000 && !r.members.count("net:c")) {
        Member c;
        // Starts the waiting time at the moment of joining. Left at zero, the first share of a
        // stream joining at 100 ms would be worked out as if it had already waited 100 ms.
        c.lastPassUs = t;
        r.members["net:c"] = c;
        order = slotOrder(r.members);
      }
      if (t >= 200000 && r.members.count("net:b")) {
        r.members.erase("net:b");
        // The order is rebuilt as soon as the membership changes, so the pass below follows the
        // current streams.
        order = slotOrder(r.members);
      }
    }
    // Skips only the wake record and the pass; writing, sampling, joining and leaving have already
    // happened. The end is exclusive, so the wake at 320 ms is the first to send again.
    if (stall && t >= kStallFromUs && t < kStallToUs) continue;
    r.wakes.push_back(t);
    for (const std::string& uid : order) {
      const auto it = r.members.find(uid);
      if (it == r.members.end()) continue;
      Member& m = it->second;
      // Only whole packets are due. After one block of 512 frames, 8 packets are due and 32 frames
      // wait; with the next block 544 frames make 9 packets and leave 4.
      const Slot::Share share =
          Slot::share({uid, (m.wr - m.rd) / kPacket, t - m.lastPassUs, kBlock, kRing}, kPacket);
      for (const int64_t k2 : share.budgets) {
        // A budget must be at least one packet and at most 546, the number of whole packets the
        // ring holds.
        if (k2 < 1 || k2 > kRing / kPacket) r.ok = false;
        m.rd += kPacket * k2;
        m.sent += k2;
        m.maxPass = std::max(m.maxPass, k2);
      }
      // Recovered means a backlog of at most 60 + 512 - 1 = 571 frames: the largest remainder
      // short of a packet, 59, plus one fresh block.
      if (stall && t >= kStallToUs && m.recoveredAtMs == -1 &&
          m.wr - m.rd - (kPacket + std::max(kBlock, kPacket) - 1) < 1) {
        m.recoveredAtMs = int64_t((t - kStallToUs) / 1000.0);
      }
      if (!share.budgets.empty()) m.lastPassUs = t;
      if (m.rd > m.wr) r.ok = false;
    }
  }
  return r;
}

std::optional<Member> member(const Run& r, const std::string& uid) {
  const auto it = r.members.find(uid);
  if (it == r.members.end()) return std::nullopt;
  return it->second;
}

bool orderFlag() {
  const std::vector<std::string> sorted = {"net:a", "net:b", "net:c"};
  // Three different arrival orders must give the same slots, so a stream's place depends on its
  // uid and not on when it joined.
  bool ok = Slot::order({"net:b", "net:a", "net:c"}) == sorted && Slot::order({"net:c", "net:b", "net:a"}) == sorted &&
            Slot::order({"net:a", "net:c", "net:b"}) == sorted;
  const std::vector<std::pair<std::string, uint64_t>> w = {{"net:a", 3}, {"net:b", 1}};
  struct Row {
    const char* uid;
    uint64_t gen;
    std::size_t want;
  };
  // The uid decides first and the generation only separates equal uids. "net:a" with 5 goes after
  // the waiting 3, at index 1, and with 2 before it, at index 0. "net:z" goes last and "net:0"
  // first, whatever their generations.
  const Row rows[] = {{"net:a", 5, 1}, {"net:a", 2, 0}, {"net:z", 0, 2}, {"net:0", 0, 0}};
  for (const Row& row : rows) ok = ok && NetSenderHub::insertIndex(row.uid, row.gen, w) == row.want;
  return ok && NetSenderHub::insertIndex("x", 0, {}) == 0;
}

}  // namespace

Outcome senderHubSlots() {
  using HarnessText::list;
  const bool orderOk = orderFlag();

  // Given out of order to show that the plan sorts. "net:c" has 240 packets due after 300 ms and
  // gets 64. "net:d" has the same arrears but a ring of 2048 frames, which holds 34 packets.
  // "net:b" has nothing due, yet keeps its slot with an empty budget.
  const std::vector<Slot::Share> plan = Slot::plan({{"net:c", 240, 300000, 512, 32768},
                                                    {"net:a", 9, 1000, 512, 32768},
                                                    {"net:b", 0, 1000, 512, 32768},
                                                    {"net:d", 240, 300000, 512, 2048}},
                                                   kPacket);
  auto planned = [&](const std::string& uid) -> std::optional<Slot::Share> {
    for (const auto& s : plan) {
      if (s.uid == uid) return s;
    }
    return std::nullopt;
  };
  const auto pa = planned("net:a"), pb = planned("net:b"), pc = planned("net:c"), pd = planned("net:d");
  // An empty list that outlives the references below, so a stream absent from the plan reads as
  // having no budgets instead of dereferencing an empty optional.
  const std::vector<int64_t> none;
  const auto& aBudgets = pa ? pa->budgets : none;
  const auto& cBudgets = pc ? pc->budgets : none;
  const auto& dBudgets = pd ? pd->budgets : none;
  // The names are compared before pa and pb are dereferenced. With all four present, the lookups
  // by uid must have found them.
  const bool planOk = plan.size() == 4 && plan[0].uid == "net:a" && plan[1].uid == "net:b" &&
                      plan[2].uid == "net:c" && plan[3].uid == "net:d" && aBudgets == std::vector<int64_t>{9} &&
                      !pa->capped && pb->budgets.empty() && sum(pb->budgets) == 0 &&
                      cBudgets == std::vector<int64_t>{64} && dBudgets == std::vector<int64_t>{34} &&
                      sum(dBudgets) < 35;

  // Passes 1 ms apart: 15 due packets go out whole, but 30 are held to 16. The third case has 1092
  // due, twice what the ring holds, after 5 seconds, and must still stay at 64.
  const Slot::Share s15 = Slot::share({"x", 15, 1000, 512, 32768}, kPacket);
  const Slot::Share s30 = Slot::share({"x", 30, 1000, 512, 32768}, kPacket);
  const Slot::Share sFull = Slot::share({"x", 1092, 5'000'000, 512, 32768}, kPacket);
  const bool repassOk = s15.budgets == std::vector<int64_t>{15} && s30.budgets == std::vector<int64_t>{16} &&
                        !s30.capped && sFull.budgets == std::vector<int64_t>{64} && sum(sFull.budgets) < 547 &&
                        !sFull.capped;

  // Four runs, with and without churn and stall. Each churn run is compared with its quiet twin:
  // "net:a" must send the same number of packets at every sample, whoever joins or leaves beside
  // it.
  const Run s0 = simulate(false, false);
  const Run s1 = simulate(true, false);
  const Run s2 = simulate(false, true);
  const Run s3 = simulate(true, true);

  const auto s1c = member(s1, "net:c");
  const auto s0a = member(s0, "net:a");
  // 500 ms is about 400 packets, so 390 leaves a little slack; "net:c" is present for 400 ms,
  // about 320 packets, against a limit of 300. The largest ordinary pass is 9, since 59 left-over
  // frames and a block of 512 make 571.
  const bool modelOk = s0.ok && s1.ok && s0.wakes == s1.wakes && s0.samplesA == s1.samplesA && s0.wakes.size() == 500 &&
                       !s0.samplesA.empty() && s0.samplesA.back() >= 390 && s1c && s1c->sent >= 300 &&
                       !member(s1, "net:b") && s0a && s0a->maxPass == 9;

  bool stallOk = s2.ok && s3.ok && s2.wakes == s3.wakes && s2.samplesA == s3.samplesA;
  // The streams left here are "net:a" and "net:c", as "net:b" leaves during the stall. Even
  // "net:c", joining 220 ms before the hub resumes, has about 176 packets waiting, enough to reach
  // the limit of 64. The lower bound on the recovery time rejects -1.
  for (const auto& [uid, m] : s3.members) {
    stallOk = stallOk && m.maxPass == 64 && m.maxBacklog <= kRing && m.recoveredAtMs >= 0 && m.recoveredAtMs <= 40;
  }
  const auto s2a = member(s2, "net:a");
  const auto s3a = member(s3, "net:a");
  // The two fallbacks differ on purpose: if "net:a" were missing from both runs, 0 and -1 would
  // not compare equal.
  stallOk = stallOk && (s2a ? s2a->sent : 0) == (s3a ? s3a->sent : -1);

  NetSenderHub::Stats idle;
  NetSenderHub::Stats busy;
  busy.threads = 1;
  busy.streams = 3;
  busy.wakeP99Ms = 0.05;
  busy.wakeMaxMs = 0.31;
  busy.busyMaxUs = 118;
  busy.rt = NetNodeSenderFigures::RTState::granted();
  // The whole text is compared, including the singular "thread" beside the plural "streams", so
  // any change of wording or rounding in the line must be made here too.
  const bool lineOk = idle.line() == "sender: idle (0 threads)" &&
                      busy.line() ==
                          "sender: 1 thread · 3 streams · wake p99 0.05 ms · max 0.31 ms · busy max 118 µs · "
                          "real-time";

  // Built from the measured values whether the check passes or fails, so a failing run shows the
  // budgets and times that broke it.
  std::string detail = "order " + verdict(orderOk) + ", same-instant plan " + verdict(planOk) + " ";
  detail += "(a " + list(aBudgets) + ", c " + list(cBudgets) + " of 240, ";
  detail += "d " + list(dBudgets) + " ring 34), re-pass " + verdict(repassOk) + " ";
  detail += "(15 due \u2192 " + list(s15.budgets) + ", 30 due \u2192 " + list(s30.budgets) + ", a full ring \u2192 " +
            list(sFull.budgets) + "), model " + verdict(modelOk) + " ";
  detail += "(" + std::to_string(s0.wakes.size()) + " wakes, A sent " +
            std::to_string(s0.samplesA.empty() ? 0 : s0.samplesA.back()) + " with and without churn), ";
  detail += "stall " + verdict(stallOk) + " (max pass " + std::to_string(s3a ? s3a->maxPass : -1) + ", ";
  detail += "recovered " + std::to_string(s3a ? s3a->recoveredAtMs : -1) + " ms, A sent " +
            std::to_string(s2a ? s2a->sent : -1) + "), line " + verdict(lineOk);
  return {orderOk && planOk && repassOk && modelOk && stallOk && lineOk, detail, {}};
}

}  // namespace HarnessChecks
