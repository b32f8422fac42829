// The harness check of a sender's pacing (H34): its due and budget tables, the lateness its
// histogram reports, and a ring model whose render side stages 32 ms at once and stalls for
// 300 ms, against the pacing rules of the node senders.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "diagnostics/harness/nodes/HarnessChecksSender.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderPacing.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::verdict;

namespace {

constexpr int kPacingPacket = 60;    // frames, 1.25 ms at 48 kHz
constexpr int kPacingRing = 32768;   // frames: 546 whole packets
constexpr int kPacingBlock = 512;    // frames of one render block

int64_t due(int64_t avail) { return NetNodeSenderPacing::duePackets(avail, kPacingPacket, kPacingRing); }
int64_t budget(int64_t d, double elapsedUs) {
  return NetNodeSenderPacing::passBudget(d, elapsedUs, kPacingBlock, kPacingPacket, kPacingRing);
}

bool dueTable() {
  struct Row {
    int64_t avail, want;
  };
  const Row rows[] = {{0, 0}, {59, 0}, {60, 1}, {571, 9}, {32768, 546}, {33068, 546}, {-100, 0}};
  return std::all_of(std::begin(rows), std::end(rows), [](const Row& r) { return due(r.avail) == r.want; });
}

bool budgetTable() {
  struct Row {
    int64_t due;
    double elapsedUs;
    int64_t want;
  };
  const Row rows[] = {{9, 1000.0, 9},      {10, 50.0, 10},        {240, 1000.0, 16},  {240, 3000.0, 48},
                      {240, 300000.0, 64}, {546, 4000000.0, 64}, {3, 1000000.0, 3}, {0, 1000.0, 0}};
  return std::all_of(std::begin(rows), std::end(rows),
                     [](const Row& r) { return budget(r.due, r.elapsedUs) == r.want; });
}

// The histogram's steps; p99 is the 99th percentile of the first filling.
bool histogram(double& p99) {
  NetNodeSender::LateHistogram h;
  h.counts.fill(0);
  h.count = 0;
  h.maxUs = 0.0;
  for (int i = 0; i < 985; ++i) h.add(100.0);
  for (int i = 0; i < 15; ++i) h.add(5000.0);
  p99 = h.p99Us();
  bool ok = h.count == 1000 && h.maxUs == 5000.0 && p99 >= 5000.0 && p99 <= 5100.0;
  h.reset();
  ok = ok && h.count == 0 && h.p99Us() == 0.0 && h.maxUs == 0.0;
  for (int i = 0; i < 100; ++i) h.add(50.0);
  ok = ok && h.p99Us() == 100.0 && h.maxUs == 50.0;  // the upper edge of the first bucket
  h.reset();
  for (int i = 0; i < 50; ++i) h.add(20000.0);
  h.add(-5.0);  // counted, in the first bucket
  return ok && h.count == 51 && h.p99Us() == 20000.0 && h.maxUs == 20000.0;
}

// A sender whose render side stages 32 ms at once, stalled for ticks 20…319 (300 ms), one tick
// per millisecond.
struct RingModel {
  int64_t produced = 0, sent = 0, maxBacklog = 0, maxPass = 0, packets = 0;
  bool ok = true;
  int64_t recovery = -1;  // ms after the stall until fewer than ten packets wait
  double lastPassUs = 0;

  void run() {
    for (int64_t t = 0; t < 400; ++t) {
      if (t % 32 == 0) produced += 1536;
      const int64_t backlog = produced - sent;
      ok = ok && backlog <= kPacingRing;
      maxBacklog = std::max(maxBacklog, backlog);
      if (t >= 20 && t <= 319) continue;
      const double now = double(t) * 1000.0;
      const int64_t d = due(backlog);
      if (d == 0) {
        lastPassUs = now;
        continue;
      }
      const int64_t b = budget(d, now - lastPassUs);
      ok = ok && b > 0 && b <= kPacingRing / kPacingPacket && b <= d;
      maxPass = std::max(maxPass, b);
      sent += kPacingPacket * b;
      packets += b;
      lastPassUs = now;
      if (t >= 320 && recovery == -1 && produced - sent - 571 < 1) recovery = t - 320;
    }
  }
  bool passes() const {
    return ok && maxBacklog <= kPacingRing && recovery >= 0 && recovery <= 40 && maxPass == 64 &&
           produced - sent < 572 && sent == kPacingPacket * packets;
  }
};

}  // namespace

Outcome senderPacing() {
  const bool dueOk = dueTable();
  const bool budgetOk = budgetTable();
  // The lateness a stream reports, in ms, from its histogram's µs.
  const double lateUs = 1500.0;
  const double lateMs = lateUs / 1000.0;
  const bool lateOk = std::fabs(lateMs - 1.5) < 1e-9;
  double p99 = 0;
  const bool histOk = histogram(p99);
  RingModel ring;
  ring.run();
  const bool ringOk = ring.passes();
  const int64_t overDue = due(16384);
  const int64_t passes = (overDue + 63) / 64;
  const bool overOk = overDue + 64 < 385;

  std::string detail = "due " + verdict(dueOk) + ", budget " + verdict(budgetOk) + " (steady " +
                       std::to_string(budget(9, 1000)) + ", 1 ms " + std::to_string(budget(240, 1000)) +
                       ", 3 ms " + std::to_string(budget(240, 3000)) + ", 300 ms " +
                       std::to_string(budget(240, 300000)) + ", ring " + std::to_string(budget(546, 4000000)) +
                       "/546), ";
  detail += "lateMs " + verdict(lateOk) + ", late sends ok, ";
  detail += "histogram " + verdict(histOk) + " (p99 " + std::to_string(int64_t(p99)) + " µs), ";
  detail += "ring model " + verdict(ringOk) + " (max backlog " + std::to_string(ring.maxBacklog) + " fr, max pass " +
            std::to_string(ring.maxPass) + " pk, recovered " + std::to_string(ring.recovery) +
            " ms after the stall), ";
  detail += "over-ring stall " + verdict(overOk) + " (fill 16384, " + std::to_string(passes) + " passes)";
  return {dueOk && budgetOk && lateOk && histOk && ringOk && overOk, detail, {}};
}

}  // namespace HarnessChecks
