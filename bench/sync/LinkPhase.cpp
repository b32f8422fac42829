#include "LinkPhase.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodes/trust/Wire.hpp"

namespace SyncBench {

namespace {

// The recording's silences against the poller's holes, interval by interval between its replies
// (the poller folds every rise of the node's skips between two replies into one hole of their
// summed length, so the silences are folded the same way), and the room-health record's holes
// over the same replies. Each interval where they differ goes to the log with the graph's own
// skipped cycles in it.
void reportPolls(const std::string& phase, int n, const std::vector<sync_bench::Hole>& silences,
                 const std::vector<std::pair<uint64_t, double>>& gaps,
                 const std::vector<sync_bench::PollReply>& replies, const RoomHealth::Summary& room,
                 const std::string& uid, double recordFromNs) {
  // A node counts a hole when it writes the first frame after it into the graph, which plays it
  // the next cycle; the recording tells a silence's end to its 10 ms block. A silence that began
  // with the recording began before it, and its length is not what the node counted.
  constexpr double kCountLeadMs = kBlock / kRate * 1000, kEdgeMs = 30;
  std::vector<sync_bench::Hole> heardInFull;
  for (const auto& h : silences)
    if (h.startHostNs >= recordFromNs) heardInFull.push_back(h);
  const auto intervals = sync_bench::foldIntoPolls(replies, heardInFull, gaps, kCountLeadMs,
                                                   [](int64_t d) { return NetNodeProbe::deliveryHoleMs(d); });
  int heard = 0, counted = 0, both = 0, equal = 0, folded = 0;
  double heardMs = 0, countedMs = 0;
  for (const auto& v : intervals) {
    const bool h = v.heardSilences > 0, c = v.countedMs.has_value();
    heard += h;
    folded += v.heardSilences;
    counted += c;
    both += h && c;
    heardMs += v.heardMs;
    countedMs += double(v.countedMs.value_or(0));
    const bool same = h == c && sync_bench::holeMatches(v);
    equal += same && h;
    if (!same)
      std::fprintf(stderr, "%s node %d: poll interval %.2f-%.2f s: heard %d silence(s), %.0f ms; counted %lld ms; the "
                   "graph skipped %.0f ms\n",
                   phase.c_str(), n + 1, (v.fromNs - recordFromNs) / 1e9, (v.toNs - recordFromNs) / 1e9,
                   v.heardSilences, v.heardMs, (long long)v.countedMs.value_or(0), v.graphGapMs);
  }
  int64_t roomHoles = 0, roomWorst = 0;
  double roomClockUs = NAN, roomClockWorstUs = NAN;
  for (const auto& s : room.nodes)
    if (s.uid == uid) {
      roomHoles = s.holes30, roomWorst = s.worstHoleMs.value_or(0);
      roomClockUs = s.clockUs.value_or(NAN), roomClockWorstUs = s.worstClockUs.value_or(NAN);
    }
  std::printf("%-7s ours node %d: over %zu poll intervals: holes heard in %d (%.0f ms), counted in %d (%.0f ms), both in "
              "%d, equal in %d, equal across a reply in %d more (%zu silences outside the replies, %zu begun before the "
              "recording); the room-health record %lld holes (worst %lld ms), clock uncertainty %.1f us (widest %.1f us)\n",
              phase.c_str(), n + 1, intervals.size(), heard, heardMs, counted, countedMs, both, equal,
              sync_bench::holesAcrossAReply(intervals, kEdgeMs), heardInFull.size() - std::size_t(folded),
              silences.size() - heardInFull.size(), (long long)roomHoles, (long long)roomWorst, roomClockUs,
              roomClockWorstUs);
}

}  // namespace

// Per node: the healed and concealed frames (and those concealed that no send of theirs came
// through to fill), the holes the recording shows beside those the status poller counted, the
// longest hole, the fit's error against the true clock; per stall, how long after its end the
// pair was back within 10 µs for good.
void reportLink(const std::string& phase, const Recorder& recorder, const Signal& signal, uint64_t feedStart,
                const PairResult& ours, LinkPhase& lp, double measureS, const SenderFeed& feed) {
  const auto gaps = recorder.cycleGaps(20);
  const RoomHealth::Summary room = lp.room.summary(lp.lastReplyS);
  const sync_bench::Recording rec{kRate, recorder.frames(), [&](std::size_t f, int ch) { return recorder.sample(f, ch); },
                                  [&](std::size_t f) { return recorder.hostNsOf(f); }};
  for (int n = 0; n < 2; ++n) {
    const std::string& line = lp.statusLines[n];
    const long long healed = statusValue(line, "healed").value_or(-1), concealed = statusValue(line, "concealed").value_or(-1),
                    drops = statusValue(line, "drops").value_or(-1), late = statusValue(line, "late").value_or(-1);
    // Packets neither of whose sends came through, and those none of whose sends came in time (a
    // stall longer than the margin holds a packet and its healing copy alike): by a graph cycle
    // before its first frame is heard, when the node writes it into the graph. The log gives the
    // count for other leads too. The last ones' copies were not sent (a copy follows its packet
    // by up to the healing ring's furthest reach).
    int64_t neither = 0;
    constexpr double kLeadsMs[] = {kBlock / kRate * 1000, 0, 2 * kBlock / kRate * 1000, 60};
    int64_t neitherInTime[std::size(kLeadsMs)] = {};
    if (!lp.sends[n].empty()) {
      const uint32_t last = lp.sends[n].rbegin()->first;
      for (const auto& [seq, e] : lp.sends[n]) {
        if (seq + NodeWire::HealingRing::kMaxReach >= last) continue;
        neither += e.firstDueNs == 0 ? 1 : 0;
        for (std::size_t i = 0; i < std::size(kLeadsMs); ++i)
          neitherInTime[i] +=
              e.firstDueNs == 0 || (e.heardNs > 0 && double(e.firstDueNs) > e.heardNs - kLeadsMs[i] * 1e6) ? 1 : 0;
      }
    }
    // Each run of 20 ms or more of packets no send of which came (a loss burst longer than the
    // healing copies' reach), at the time its first frame was to be heard: a silence there is the
    // link's losses, not a stall.
    {
      int64_t runFrames = 0;
      double runFromNs = 0;
      auto endRun = [&] {
        if (runFrames * 1000 >= 20 * int64_t(kRate))
          std::fprintf(stderr, "%s node %d: no send came of %.0f ms of audio heard from %.2f s\n", phase.c_str(), n + 1,
                       double(runFrames) * 1000 / kRate, (runFromNs - double(lp.recordFromNs)) / 1e9);
        runFrames = 0;
      };
      for (const auto& [seq, e] : lp.sends[n]) {
        if (e.firstDueNs != 0 || e.heardNs <= 0) {
          endRun();
          continue;
        }
        if (runFrames == 0) runFromNs = e.heardNs;
        runFrames += 60;
      }
      endRun();
    }
    for (std::size_t i = 0; i < std::size(kLeadsMs); ++i)
      std::fprintf(stderr, "%s node %d: %lld frames of packets none of whose sends came %.1f ms before they are heard\n",
                   phase.c_str(), n + 1, (long long)neitherInTime[i] * 60, kLeadsMs[i]);
    const double latencyMs = ours.latencyMs;
    const auto holes = sync_bench::holesIn(rec, 2 + n, [&](int64_t f) { return signal(f); }, feedStart, latencyMs, 50);
    double longestRecorded = 0;
    for (const auto& h : holes) longestRecorded = std::max(longestRecorded, h.ms);
    const int64_t counted = lp.holesSeen[n] - lp.holesBefore[n];
    std::printf("%-7s ours node %d: healed %lld frames, concealed %lld (unhealed %lld; %lld frames of packets no send of "
                "which came, %lld none of which came in time), dropped %lld, late packets %lld; holes of 50 ms or more: "
                "recording %zu, counted %lld "
                "(%.1f a minute), longest %.0f ms recorded, %lld ms counted; fit error p99 %.1f us, max %.1f us\n",
                phase.c_str(), n + 1, healed, concealed, concealed - healed, (long long)neither * 60,
                (long long)neitherInTime[0] * 60, drops, late,
                holes.size(), (long long)counted, double(counted) * 60 / measureS, longestRecorded,
                (long long)lp.longestHoleMs[n], quantile(lp.fitErrorsUs[n], 0.99), quantile(lp.fitErrorsUs[n], 1.0));
    for (const auto& h : holes)
      std::fprintf(stderr, "%s node %d: hole of %.0f ms at %.2f s\n", phase.c_str(), n + 1, h.ms,
                   (h.startHostNs - double(lp.recordFromNs)) / 1e9);
    const auto silences = sync_bench::silencesIn(rec, 2 + n, signal.rms(), 50);
    double silentMs = 0, longestSilence = 0;
    for (const auto& h : silences) {
      silentMs += h.ms;
      longestSilence = std::max(longestSilence, h.ms);
      std::fprintf(stderr, "%s node %d: silence of %.0f ms at %.2f s\n", phase.c_str(), n + 1, h.ms,
                   (h.startHostNs - double(lp.recordFromNs)) / 1e9);
    }
    // The margin learns a stall by going silent in it once; what counts is silence after that.
    std::optional<uint64_t> firstStallEndNs;
    if (lp.relays[n])
      if (const auto stalls = lp.relays[n]->stallsBetween(lp.recordFromNs, lp.recordToNs); !stalls.empty())
        firstStallEndNs = stalls.front().second;
    std::size_t afterFirstStall = 0;
    for (const auto& h : silences) afterFirstStall += firstStallEndNs && h.startHostNs >= double(*firstStallEndNs) ? 1 : 0;
    std::printf("%-7s ours node %d: silences of 50 ms or more in the recording %zu, %.0f ms in all, longest %.0f ms; "
                "after its first stall %s\n",
                phase.c_str(), n + 1, silences.size(), silentMs, longestSilence,
                firstStallEndNs ? std::to_string(afterFirstStall).c_str() : "(no stall)");
    reportPolls(phase, n, silences, gaps, lp.replies[n], room, feed.uid(n), double(lp.recordFromNs));
  }
  // The graph's own gaps: holes both nodes count at the same moments where the recording shows
  // none are the graph skipping cycles (an output that misses cycles jumps to its deadline and
  // drops the frames between), not the link.
  double gapMs = 0;
  for (const auto& [at, ms] : gaps) {
    gapMs += ms;
    std::fprintf(stderr, "%s graph: its cycles left out %.0f ms at %.2f s\n", phase.c_str(), ms,
                 double(at - lp.recordFromNs) / 1e9);
  }
  std::printf("%-7s graph: %zu gaps of 20 ms or more between its cycles, %.0f ms in all\n", phase.c_str(), gaps.size(), gapMs);
  for (int n = 0; n < 2; ++n) {
    const auto silences = sync_bench::silencesIn(rec, n, signal.rms(), 50);
    double longest = 0;
    for (const auto& h : silences) {
      longest = std::max(longest, h.ms);
      std::fprintf(stderr, "%s snapcast speaker %c: silence of %.0f ms at %.2f s\n", phase.c_str(), 'A' + n, h.ms,
                   (h.startHostNs - double(lp.recordFromNs)) / 1e9);
    }
    std::printf("%-7s snapcast speaker %c: silences of 50 ms or more in the recording %zu, longest %.0f ms\n",
                phase.c_str(), 'A' + n, silences.size(), longest);
  }
  for (const auto& m : lp.marginMoves)
    std::printf("%-7s ours: the pair's jitter margin %d -> %d ms at %.1f s, while playing\n", phase.c_str(), m.fromMs,
                m.toMs, (double(m.atNs) - double(lp.recordFromNs)) / 1e9);
  for (int n = 0; n < 2; ++n) {
    if (!lp.relays[n]) continue;
    const auto stalls = lp.relays[n]->stallsBetween(lp.recordFromNs, lp.recordToNs);
    const auto back = sync_bench::recoveryAfterStalls(rec, 2, 3, stalls, 10);
    for (std::size_t i = 0; i < stalls.size(); ++i) {
      char text[48] = "not within 5 s";
      if (back[i]) std::snprintf(text, sizeof text, "%.2f s after its end", *back[i]);
      std::printf("%-7s ours: node %d's stall at %.1f s (%.0f ms): the pair within 10 us %s\n", phase.c_str(), n + 1,
                  double(stalls[i].first - lp.recordFromNs) / 1e9, double(stalls[i].second - stalls[i].first) / 1e6, text);
    }
    std::printf("%-7s ours: node %d's relay runs %s\n", phase.c_str(), n + 1, lp.relays[n]->scheduling().c_str());
    for (int d = 0; d < 2; ++d) {
      const auto late = lp.relays[n]->lateness(d, true);
      std::printf("%-7s ours: node %d's relay, its own lateness %s: time sync p50 %.0f us, p99 %.0f us, max %.0f us "
                  "(all datagrams p99 %.0f us)\n",
                  phase.c_str(), n + 1, d == 0 ? "to the node" : "back", late.p50Us, late.p99Us, late.maxUs,
                  lp.relays[n]->lateness(d).p99Us);
    }
    const auto up = lp.relays[n]->counts(0), down = lp.relays[n]->counts(1);
    std::printf("%-7s ours: node %d's link: to the node %lld datagrams, %lld lost, %lld duplicated; back %lld, %lld lost\n",
                phase.c_str(), n + 1, (long long)up.offered, (long long)up.lost, (long long)up.duplicated,
                (long long)down.offered, (long long)down.lost);
  }
}

}  // namespace SyncBench
