/*
 * Exercises the evaluation helpers for scene statistics in three groups: whole-bus protocols
 * (fingerprints, toggling, withdrawal), stimuli and runs that turn samples into per-hop snapshots,
 * and pure statistics on hand-made vectors. A run yields one snapshot per complete 256-sample hop,
 * and the averaging helpers then take a start index into that list. NaN stands for an undefined
 * value, so several cases pin where it is skipped and where it is returned.
 */
#include "evaluation/scene/SceneEval.hpp"

#include <gtest/gtest.h>

#include "evaluation/TestNaN.hpp"

#include <cmath>
#include <limits>

namespace {


TEST(SceneEval, GoldenCheck) {
  const auto on = SceneEval::goldenCheck(true);
  EXPECT_EQ(on.matched, 12);
  EXPECT_TRUE(on.differing.empty());
  EXPECT_TRUE(on.lines.empty());
  EXPECT_EQ(on.hop, 562);
  EXPECT_EQ(on.lanes.size(), 12u);
  const auto off = SceneEval::goldenCheck(false);
  EXPECT_EQ(off.matched, 12);
  EXPECT_EQ(off.hop, -1);
}

TEST(SceneEval, OnOffAndWithdrawProtocols) {
  const auto o = SceneEval::onOffCheck();
  EXPECT_TRUE(o.equal);
  EXPECT_EQ(o.toggles, 8);
  EXPECT_TRUE(o.differing.empty());
  const auto w = SceneEval::withdrawCheck();
  EXPECT_EQ(w.bad, 0);
  EXPECT_EQ(w.offNil, 60);
  EXPECT_EQ(w.holdNil, 38);
  EXPECT_EQ(w.resumedAt, 199);
}

TEST(SceneEval, NoiseAndRun) {
  EXPECT_EQ(SceneEval::noise(4, 0, 0.3f), SceneEval::noise(4, 0x9E3779B97F4A7C15ull, 0.3f));
  EXPECT_TRUE(SceneEval::noise(0, 5, 1).empty());
  const auto a = SceneEval::noise(1000, 1, 0.1f), b = SceneEval::noise(1000, 2, 0.1f);
  const auto snaps = SceneEval::run(a, b);
  // 1000 samples hold three full hops (768 samples); the remaining 232 publish nothing.
  ASSERT_EQ(snaps.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(snaps[size_t(i)].hop, i + 1);
  for (double v : SceneEval::bandMean(snaps, &SceneSnapshot::pi, 3)) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(SceneEval::bandMean(snaps, &SceneSnapshot::pi, 0).size(), 38u);
  EXPECT_TRUE(SceneEval::bandMean({}, &SceneSnapshot::pi, 0).empty());
}

TEST(SceneEval, HardLeftNoiseHasNoSummaryAngle) {
  const auto a = SceneEval::noise(144000, 6088673, 0.1f);
  const auto snaps = SceneEval::run(a, std::vector<float>(a.size(), 0.0f));
  ASSERT_EQ(snaps.size(), 562u);
  const auto [mean, hops] = SceneEval::summaryTheta(snaps, 187);
  EXPECT_TRUE(std::isnan(mean));
  EXPECT_EQ(hops, 0);
  // With R at zero the coherence is a defined 0, whereas an average starting at 562, past the last
  // snapshot, has no data and is NaN.
  EXPECT_EQ(SceneEval::summaryIC(snaps, 187), 0.0);
  EXPECT_TRUE(std::isnan(SceneEval::summaryIC(snaps, 562)));
}

TEST(SceneEval, PureStatistics) {
  EXPECT_EQ(SceneEval::median({1, kNaN, 3}), 2);
  EXPECT_EQ(SceneEval::median({2, 1, 4, 3}), 2.5);
  EXPECT_TRUE(std::isnan(SceneEval::median({})));
  EXPECT_TRUE(std::isnan(SceneEval::median({kNaN, INFINITY})));

  std::vector<double> v(40);
  for (size_t i = 0; i < v.size(); ++i) v[i] = double(i);
  // Pairs are 19 indices apart: a window of 19 values holds none, and a window of 20 holds just 0
  // and 19, whose difference is 19.
  const auto none = SceneEval::jitter(v, std::nullopt, 0, 19);
  EXPECT_TRUE(std::isnan(none.rms));
  EXPECT_EQ(none.valid, 0);
  EXPECT_EQ(none.total, 0);
  const auto one = SceneEval::jitter(v, std::nullopt, 0, 20);
  EXPECT_EQ(one.total, 1);
  EXPECT_EQ(one.valid, 1);
  EXPECT_EQ(one.rms, 19);
  EXPECT_EQ(SceneEval::jitter(v, v, 0, 40).rms, 0) << "the truth's own change is taken out";
  v[25] = kNaN;
  const auto gap = SceneEval::jitter(v, std::nullopt, 0, 40);
  // 40 - 19 = 21 pairs. Index 25 would also start a pair, but its partner 44 lies outside the
  // window.
  EXPECT_EQ(gap.total, 21);
  EXPECT_EQ(gap.valid, 20);  // index 25 ends only the pair from 6

  // The tied threes share ranks 2 and 3, giving 2.5 each; in the next case NaN ranks last.
  EXPECT_EQ(SceneEval::ranks({3, 1, 3}), (std::vector<double>{2.5, 1, 2.5}));
  const auto withNaN = SceneEval::ranks({kNaN, 2, 1});
  EXPECT_EQ(withNaN, (std::vector<double>{3, 2, 1}));
  EXPECT_TRUE(std::isnan(SceneEval::pearson({1}, {2})));
  EXPECT_TRUE(std::isnan(SceneEval::pearson({1, 2, 3}, {5, 5, 5})));
  EXPECT_NEAR(SceneEval::pearson({1, 2, 3}, {2, 4, 6}), 1, 1e-15);

  // Both expected values fit a guess spread uniformly over -30° to 30°: for truth 0 the error runs
  // from 0 to 30, median 15; for truth 30 it runs from 0 to 60, median 30.
  EXPECT_NEAR(SceneEval::chanceMedian({0}), 15, 60 * std::ldexp(1.0, -61));
  EXPECT_EQ(SceneEval::chanceMedian({30}), 30);
  EXPECT_TRUE(std::isnan(SceneEval::chanceMedian({})));

  // Five observations over ten deciles: boundaries at floor(5d/10) leave the even deciles empty,
  // and the lowest confidence 0.1, with error 1, lands in decile 1.
  const auto five = SceneEval::deciles({0.5, 0.1, 0.4, 0.2, 0.3}, {5, 1, 4, 2, 3});
  ASSERT_EQ(five.medians.size(), 10u);
  for (int d = 0; d < 10; ++d) {
    if (d % 2 == 0) {
      EXPECT_TRUE(std::isnan(five.medians[size_t(d)])) << d;
      EXPECT_TRUE(std::isnan(five.edges[size_t(d)])) << d;
      EXPECT_TRUE(five.members[size_t(d)].empty()) << d;
    } else {
      EXPECT_EQ(five.members[size_t(d)].size(), 1u) << d;
    }
  }
  EXPECT_EQ(five.medians[1], 1);
  EXPECT_EQ(five.edges[9], 0.5);
  std::vector<double> conf(20), err(20);
  for (int i = 0; i < 20; ++i) conf[size_t(i)] = err[size_t(i)] = 19 - i;
  const auto twenty = SceneEval::deciles(conf, err);
  for (int d = 0; d < 10; ++d) EXPECT_EQ(twenty.members[size_t(d)].size(), 2u) << d;
  EXPECT_EQ(twenty.medians[0], 0.5);
}

TEST(SceneEval, TwoSourceWithSilentB) {
  const auto a = SceneEval::noise(100, 3, 0.5f);
  const auto s = SceneEval::twoSource(a, std::vector<float>(100, 0.0f), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    // The gains are cos 15° and sin 15°; their squares sum to 1, so panning keeps the source's
    // power.
    EXPECT_EQ(s.l[i], a[i] * 0.9659258f) << i;
    EXPECT_EQ(s.r[i], a[i] * 0.25881904f) << i;
  }
}

TEST(SceneEval, SweepAndHopTruth) {
  EXPECT_EQ(SceneEval::tan30, 0.5773502691896257);
  const auto s = SceneEval::sweep(9);
  ASSERT_EQ(s.l.size(), 384000u);
  EXPECT_EQ(s.truth(0), -30);
  EXPECT_EQ(s.truth(2.5), 0);
  EXPECT_EQ(s.truth(6), 0);
  EXPECT_EQ(s.truth(7.5), -30);
  // At -30° the right channel is silent; at +30° the left.
  EXPECT_NE(s.l[100], 0.0f);
  EXPECT_EQ(s.r[100], 0.0f);
  EXPECT_EQ(s.l[48000 * 4], 0.0f);
  // Hop k is read at (k - 1) * 256 samples, so the truth function must accept a negative time for
  // hop 0.
  const auto t = SceneEval::hopTruth(3, [](double sec) { return sec * 48000; });
  EXPECT_EQ(t, (std::vector<double>{-256, 0, 256}));
}

TEST(SceneEval, JitterCountsAndCostShape) {
  SceneEval::Jitter j{1, 5, 5, 2, 3, 4, 10, 10, kNaN};
  EXPECT_EQ(SceneEval::jitterCounts(j), "pairs defined: summary 5/5, bands 10/10");
  // Once a pair is undefined, the text adds the published values; a NaN among them prints as a
  // dash.
  j.valid = 4;
  EXPECT_EQ(SceneEval::jitterCounts(j),
            "pairs defined: summary 4/5, bands 10/10; published values (undefined read as 0): summary 2.000°, band "
            "median —°");
  const auto c = SceneEval::costPerHop(10, 1);
  EXPECT_EQ(c.on.size(), 1u);
  EXPECT_EQ(c.off.size(), 1u);
  EXPECT_EQ(c.alone.size(), 1u);
}

}  // namespace
