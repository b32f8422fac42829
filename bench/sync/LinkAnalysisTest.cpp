// The side-by-side bench's reading of a recording: the silences a speaker played, how they fold
// into the status poller's intervals against what the node counted, and how long after a stall
// two speakers are back in step. A fault here would misreport the node's own counters, so each
// rule is held on a small recording whose answer is known.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "LinkAnalysis.hpp"
#include "SyncRecording.hpp"

namespace {

constexpr double kRate = 48000;

double nsOf(std::size_t frame) { return double(frame) / kRate * 1e9; }
std::size_t frameOf(double seconds) { return std::size_t(std::llround(seconds * kRate)); }

// Channels of a recording, sample by sample; frame f heard at f / rate seconds.
struct Tracks {
  std::vector<std::vector<float>> channels;
  sync_bench::Recording recording() const {
    sync_bench::Recording r;
    r.rate = kRate;
    r.frames = channels.front().size();
    r.sample = [this](std::size_t f, int ch) { return channels[std::size_t(ch)][f]; };
    r.hostNsOf = [this](std::size_t f) -> std::optional<double> {
      if (f >= channels.front().size()) return std::nullopt;
      return nsOf(f);
    };
    return r;
  }
};

// The bench's noise, with stretches [from, to) seconds silenced.
std::vector<float> noiseWithSilences(const SyncBench::Signal& signal, double seconds,
                                     const std::vector<std::pair<double, double>>& silent) {
  std::vector<float> out(frameOf(seconds));
  for (std::size_t f = 0; f < out.size(); ++f) out[f] = signal(int64_t(f));
  for (const auto& [from, to] : silent)
    for (std::size_t f = frameOf(from); f < frameOf(to); ++f) out[f] = 0;
  return out;
}

// The poller's rule: a rise of at least 2,400 skipped frames is a hole of that length.
std::optional<int64_t> holeOfSkips(int64_t skips) {
  if (skips < 2400) return std::nullopt;
  return skips * 1000 / 48000;
}

}  // namespace

// A 100 ms silence on whole 10 ms blocks is a 110 ms hole (the fade the node puts before it),
// beginning one block early; a 30 ms one is under the 50 ms a hole needs; the level that counts as
// silent is a hundredth of the source's.
TEST(sync_link_analysis, SilencesAreTheGapsAListenerHears) {
  const SyncBench::Signal signal;
  Tracks t{{noiseWithSilences(signal, 3, {{1.0, 1.1}, {2.0, 2.03}})}};
  const auto holes = sync_bench::silencesIn(t.recording(), 0, signal.rms(), 50);
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_NEAR(holes[0].startHostNs, 0.99e9, 1e3);
  EXPECT_DOUBLE_EQ(holes[0].ms, 110);

  // Played at a fifth of its level, the speaker is quiet but not silent.
  for (float& v : t.channels[0]) v *= 0.2f;
  EXPECT_EQ(sync_bench::silencesIn(t.recording(), 0, signal.rms(), 50).size(), 1u);
}

// Each silence lands in the interval in which the node counted it (its end, less the lead of the
// graph), beside the poller's hole for that interval and the graph's own skipped cycles; one that
// ends outside the replies is left out.
TEST(sync_link_analysis, SilencesFoldIntoThePollersIntervals) {
  const std::vector<sync_bench::PollReply> replies = {{0.5e9, 0}, {1.5e9, 5280}, {2.5e9, 0}, {3.5e9, 2880}};
  const std::vector<sync_bench::Hole> silences = {
      {1.0e9, 110},  // counted at 1.09 s: the first interval
      {3.0e9, 60},   // counted at 3.04 s: the third
      {0.1e9, 80},   // counted before the first reply: left out
  };
  const std::vector<std::pair<uint64_t, double>> graphGaps = {{uint64_t(3.2e9), 21.0}};
  const auto intervals = sync_bench::foldIntoPolls(replies, silences, graphGaps, 20, holeOfSkips);
  ASSERT_EQ(intervals.size(), 3u);
  EXPECT_EQ(intervals[0].heardSilences, 1);
  EXPECT_DOUBLE_EQ(intervals[0].heardMs, 110);
  EXPECT_EQ(intervals[0].countedMs, 110);
  EXPECT_NEAR(intervals[0].firstAfterFromMs, 590, 1e-6);
  EXPECT_NEAR(intervals[0].lastBeforeToMs, 410, 1e-6);
  EXPECT_EQ(intervals[1].heardSilences, 0);
  EXPECT_FALSE(intervals[1].countedMs);
  EXPECT_EQ(intervals[2].heardSilences, 1);
  EXPECT_EQ(intervals[2].countedMs, 60);
  EXPECT_DOUBLE_EQ(intervals[2].graphGapMs, 21);
  for (const auto& v : intervals) EXPECT_TRUE(sync_bench::holeMatches(v));
}

// Heard and counted are one hole within 20 ms or a tenth, whichever is more, beyond the graph's own
// skipped cycles.
TEST(sync_link_analysis, AHoleHeardAndCountedMatchesWithinItsTolerance) {
  struct Case {
    double heard, counted, graphGap;
    bool match;
  };
  for (const Case c : {Case{100, 100, 0, true}, Case{100, 120, 0, true}, Case{100, 121, 0, false},
                       Case{300, 330, 0, true}, Case{300, 331, 0, false}, Case{100, 141, 21, true},
                       Case{0, 60, 0, false}, Case{60, 0, 0, false}})
    EXPECT_EQ(sync_bench::holesMatch(c.heard, c.counted, c.graphGap), c.match)
        << c.heard << " heard, " << c.counted << " counted, " << c.graphGap << " skipped";
}

// A hole heard just before a reply and counted in the interval after it (or the other way round) is
// one hole, once; two intervals that differ in what they hold are not paired, nor is a silence far
// from the reply between them.
TEST(sync_link_analysis, AHoleOnEitherSideOfAReplyIsCountedOnce) {
  auto interval = [](int heard, double heardMs, std::optional<int64_t> counted, double firstAfter, double lastBefore) {
    sync_bench::PollInterval v;
    v.heardSilences = heard;
    v.heardMs = heardMs;
    v.countedMs = counted;
    v.firstAfterFromMs = firstAfter;
    v.lastBeforeToMs = lastBefore;
    return v;
  };
  const auto heardBefore = interval(1, 100, std::nullopt, 995, 5);
  const auto countedAfter = interval(0, 0, 100, 0, 0);
  const auto heardAfter = interval(1, 100, std::nullopt, 8, 992);
  const auto countedBefore = interval(0, 0, 100, 0, 0);
  EXPECT_EQ(sync_bench::holesAcrossAReply({heardBefore, countedAfter}, 30), 1);
  EXPECT_EQ(sync_bench::holesAcrossAReply({countedBefore, heardAfter}, 30), 1);
  // A count pairs with one hole only: the silence after the next reply is not its hole too.
  EXPECT_EQ(sync_bench::holesAcrossAReply({heardBefore, countedAfter, heardAfter}, 30), 1);
  EXPECT_EQ(sync_bench::holesAcrossAReply({interval(1, 100, std::nullopt, 900, 100), countedAfter}, 30), 0);
  EXPECT_EQ(sync_bench::holesAcrossAReply({heardBefore, interval(0, 0, 200, 0, 0)}, 30), 0);
}

// After a stall, two speakers are back in step at the end of the first quarter-second window from
// which a second of windows agrees within the goal; a pair that stays a millisecond apart never is.
TEST(sync_link_analysis, ThePairIsBackInStepWhenItsWindowsAgreeForASecond) {
  const SyncBench::Signal signal;
  const double seconds = 8;
  Tracks t{{noiseWithSilences(signal, seconds, {}), noiseWithSilences(signal, seconds, {})}};
  // Speaker b plays 1 ms late from 1.0 s until 2.6 s, but for a moment in step from 2.1 s to
  // 2.45 s (a few windows that a second of windows must outlast): the stall ends at 2.0 s.
  std::vector<float> late = t.channels[1];
  for (std::size_t f = frameOf(1.0); f < frameOf(2.6); ++f)
    if (f < frameOf(2.1) || f >= frameOf(2.45)) late[f] = signal(int64_t(f) - 48);
  t.channels[1] = late;
  const std::vector<std::pair<uint64_t, uint64_t>> stall = {{uint64_t(1.85e9), uint64_t(2.0e9)}};
  const auto back = sync_bench::recoveryAfterStalls(t.recording(), 0, 1, stall, 10);
  ASSERT_EQ(back.size(), 1u);
  ASSERT_TRUE(back[0]);
  // Windows begin every 50 ms from the stall's end; the first that plays mostly in step is the one
  // from 2.5 s (a tenth of a second late, then in step), and it ends at 2.75 s.
  EXPECT_NEAR(*back[0], 0.75, 1e-3);

  // Late for good from 1.0 s on: never back.
  for (std::size_t f = frameOf(1.0); f < late.size(); ++f) late[f] = signal(int64_t(f) - 48);
  t.channels[1] = late;
  const auto never = sync_bench::recoveryAfterStalls(t.recording(), 0, 1, stall, 10);
  ASSERT_EQ(never.size(), 1u);
  EXPECT_FALSE(never[0]);
}
