/*
 * Tests the tools that judge the sector lanes of an ExtractionBus and, through them, the bus
 * itself. A run feeds stereo samples hop by hop and records 24 lanes along with per-hop counters,
 * band state and snapshots; the energy, gain, conservation and law checks then read that record
 * without touching the bus. Other checks run the bus repeatedly and require the twelve shipped
 * lanes to be identical whatever the sectors do. Early tests use short noise, silence or forged
 * records to pin edge cases, and the last group repeats the main checks on the golden mixture.
 */
#include "evaluation/sector/SectorEval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation/scene/SceneBusGolden.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

using namespace SectorEval;
using SRun = SectorEval::Run;

// The seed fixes the sequence, so equal arguments give equal samples and the tests are repeatable.
// The factor 0.1 sets the level.
Signal bipolarNoise(size_t n, uint64_t seed) {
  XorShift g(seed);
  Signal x(n);
  for (float& v : x) v = 0.1f * g.bipolar();
  return x;
}

// A correlated stereo pair with a source panned left of centre plus some independent noise.
std::pair<Signal, Signal> stereo(size_t n) {
  // Three different seeds keep the shared source and the two added noises distinct; reusing one
  // would make the independent part correlated between the channels.
  const Signal a = bipolarNoise(n, 11), b = bipolarNoise(n, 12), c = bipolarNoise(n, 13);
  Signal l(n), r(n);
  for (size_t i = 0; i < n; ++i) {
    l[i] = a[i] + 0.3f * b[i];
    r[i] = 0.5f * a[i] + 0.3f * c[i];
  }
  return {l, r};
}

TEST(SectorEval, RunShapesAndSwitchOff) {
  // 255 samples fall one short of a hop, so nothing is processed, yet the 24 lane vectors must
  // still exist for callers that index them.
  const Signal shortIn(255, 0.1f);
  const SRun empty = run(shortIn, shortIn, probeOpts());
  ASSERT_EQ(empty.lanes.size(), 24u);
  for (const Signal& lane : empty.lanes) EXPECT_TRUE(lane.empty());
  EXPECT_TRUE(empty.sectorHops.empty() && empty.live.empty() && empty.mix.empty() && empty.flagOn.empty());

  // The extra 100 samples do not fill a hop and are dropped: 40 callbacks, and lanes of 40 * 256 =
  // 10240 samples.
  auto [l, r] = stereo(256 * 40 + 100);
  int calls = 0;
  Opts off;
  off.captureBands = true;
  const SRun rOff = run(l, r, off, [&](int i, ExtractionBus&) { EXPECT_EQ(i, calls++); });
  EXPECT_EQ(calls, 40);
  EXPECT_EQ(rOff.lanes[0].size(), 40u * 256);
  // Band state is captured on each hop even with the sectors off, whereas no snapshots are kept in
  // this mode.
  EXPECT_EQ(rOff.bands.size(), 40u);
  EXPECT_TRUE(rOff.snaps.empty());
  for (size_t i = 0; i < rOff.sectorHops.size(); ++i) {
    EXPECT_EQ(rOff.sectorHops[i], 0);
    EXPECT_EQ(rOff.mix[i], 0.0f);
    EXPECT_FALSE(rOff.flagOn[i]);
  }
  // The lanes lag the input by 768 samples: the first 768 samples of PL (the delayed input) are silent.
  for (int a = 0; a < 768; ++a) EXPECT_EQ(rOff.lanes[kPL][size_t(a)], 0.0f);
  EXPECT_EQ(laneNames[kDR], std::string("DR"));
  EXPECT_EQ(laneNames[sectorLaneR(2)], std::string("S+2R"));
}

TEST(SectorEval, RunCeilingIsClampedBeforeTheFirstHop) {
  auto [l, r] = stereo(256 * 4);
  for (float ceiling : {std::numeric_limits<float>::quiet_NaN(), -1.0f, 2.0f, 0.6f}) {
    // -5 lies outside the ceiling's range, so a callback that never ran would show up as a
    // mismatch.
    float seen = -5;
    Opts o = probeOpts();
    o.ceiling = ceiling;
    run(l, r, o, [&](int i, ExtractionBus& bus) {
      if (i == 0) seen = bus.sectorCeiling();
    });
    // NaN needs its own test: it is not below 0, and std::min(NaN, 1.0f) would hand it back. The
    // four inputs give 0, 0, 1 and 0.6.
    const float want = std::isnan(ceiling) || ceiling < 0 ? 0.0f : std::min(ceiling, 1.0f);
    EXPECT_EQ(seen, want) << ceiling;
  }
}

TEST(SectorEval, TwelveLanesUntouchedBySectors) {
  auto [l, r] = stereo(48000);
  for (const auto& [tri, b31, sep] : {std::tuple{false, false, 0.5f}, std::tuple{true, true, 1.0f}}) {
    const Equality e = twelveEqual(l, r, tri, b31, sep);
    EXPECT_TRUE(e.equal);
    EXPECT_EQ(e.lanes, 12);
  }
  // 200 samples make no hop. Twelve empty lanes agree trivially, so the result is reported as not
  // equal rather than as a pass without evidence.
  const Equality shortRun = twelveEqual(Signal(200, 0.1f), Signal(200, 0.1f), false, false, 1);
  EXPECT_EQ(shortRun.lanes, 12);
  EXPECT_FALSE(shortRun.equal);
}

TEST(SectorEval, TwelveScheduleFeedsTrailingShortCall) {
  // 60 * 256 + 77 = 15437 frames. Calls of 1000 do not line up with hops, so hops complete in the
  // middle of calls.
  auto [l, r] = stereo(256 * 60 + 77);
  int calls = 0;
  const ScheduleResult s = twelveSchedule(l, r, 1000, [&](int, ExtractionBus&) {
    ++calls;
    return 0.7f;
  });
  EXPECT_EQ(calls, 2 * 16);  // 15 full calls and one of 437 frames, twice
  EXPECT_TRUE(s.equal);
  EXPECT_GT(s.hops, 0);
}

TEST(SectorEval, ComboArithmeticAndConservation) {
  auto [l, r] = stereo(2 * 48000);
  const SRun p = run(l, r, probeOpts());
  const Cons c = conservation(p, kFrom);
  // The level is relative to the input and in dB, so -60 allows a residual of one millionth of the
  // input energy.
  EXPECT_LE(c.l, -60.0);
  EXPECT_LE(c.r, -60.0);
  EXPECT_GT(inputEnergy(p, kFrom), 0.0);
  const double df = dFraction(p, kFrom);
  EXPECT_TRUE(df >= 0 && df < 1) << df;
  // PL against itself: energy adds, a combination with its negative is exactly 0.
  EXPECT_DOUBLE_EQ(comboEnergy(p, {{kPL, 2}}, kFrom), 4 * comboEnergy(p, {{kPL, 1}}, kFrom));
  EXPECT_EQ(comboEnergy(p, {{kPL, 1}, {kPL, -1}}, kFrom), 0.0);
  // Starting at the lane's length leaves an empty range, whose energy is 0.
  EXPECT_EQ(comboEnergy(p, {{kPL, 1}}, int(p.lanes[0].size())), 0.0);
  // PL is the input delayed by 768 samples: its gain on the source is 1.
  const Gain g = comboGain(p, {{kPL, 1}}, l, kFrom);
  EXPECT_NEAR(g.gain, 1.0, 1e-6);
  EXPECT_NEAR(g.db, 0.0, 1e-4);
  const Gain atEnd = comboGain(p, {{kL, 1}}, l, int(p.lanes[0].size()));
  // With no samples to measure, the gain is NaN but db still reads 0.0, the same as unity gain; a
  // caller has to look at the gain to tell the two apart.
  EXPECT_TRUE(std::isnan(atEnd.gain));
  EXPECT_EQ(atEnd.db, 0.0);

  // 768 samples equal the lag of the lanes behind the input, so no input energy is there to sum.
  // The result is 1.0 instead of 0, which keeps a ratio over it finite.
  const SRun tiny = run(Signal(768, 0.1f), Signal(768, 0.1f), probeOpts());
  EXPECT_EQ(inputEnergy(tiny, 0), 1.0);
  const SRun silent = run(Signal(4 * 256, 0.0f), Signal(4 * 256, 0.0f), probeOpts());
  // Silence leaves a residual of exactly 0, whose level is minus infinity and not the NaN that 0/0
  // would give.
  EXPECT_EQ(conservation(silent, 0).l, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(dFraction(silent, 0), 0.0);
}

TEST(SectorEval, FmtDBAndScaled) {
  // Minus infinity is a real result, an exact zero, and gets its own text; NaN and plus infinity
  // both print as a dash.
  EXPECT_EQ(fmtDB(-std::numeric_limits<double>::infinity()), "\u2212\u221e (exact 0)");
  EXPECT_EQ(fmtDB(std::numeric_limits<double>::quiet_NaN()), "\u2014");
  EXPECT_EQ(fmtDB(std::numeric_limits<double>::infinity()), "\u2014");
  EXPECT_EQ(fmtDB(-63.04), "-63.0");
  // 2.25 is exactly representable, so one decimal is a true tie and rounds to the even digit, 2.2.
  EXPECT_EQ(fmtDB(2.25), "2.2");
  const Signal y = scaled({1.0f, -0.5f, 3.0f}, 0.1f);
  EXPECT_EQ(y, (Signal{1.0f * 0.1f, -0.5f * 0.1f, 3.0f * 0.1f}));
}

TEST(SectorEval, MaskReplica) {
  // Without the expander the smoother converges on the coherence, floored at 0.0316.
  for (bool b31 : {false, true}) {
    EXPECT_NEAR(maskReplica(0.7, 0.0f, b31), 0.7, 1e-6) << b31;
    // An expander amount as small as 0.001 gives bit-for-bit the result of 0, whichever way the
    // flag is set.
    EXPECT_EQ(maskReplica(0.7, 0.001f, b31), maskReplica(0.7, 0.0f, false)) << b31;
    EXPECT_EQ(maskReplica(0.01, 0.0f, b31), double(ExtractionBus::kMaskFloor)) << b31;
  }
  // The expander pulls a low coherence further down and a high one further up.
  EXPECT_LT(maskReplica(0.3, 1.0f, true), 0.3);
  EXPECT_GT(maskReplica(0.8, 1.0f, true), 0.8);
  // At a coherence of 0.3 the flag softens the expansion, so the mask without it ends lower.
  EXPECT_LT(maskReplica(0.3, 1.0f, false), maskReplica(0.3, 1.0f, true));
  EXPECT_EQ(maskReplica(0.0, 1.0f, false), double(ExtractionBus::kMaskFloor));
}

TEST(SectorEval, LawBoundaries) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The gate has hysteresis on the magnitude: above 0.9 it sets, below about 0.85 it clears, and
  // in between it holds. Both limits belong to the held zone, so nextafter probes the first float
  // beyond each one.
  EXPECT_EQ(lawZone(0.9f), GateZone::held);
  EXPECT_EQ(lawZone(-0.9f), GateZone::held);
  EXPECT_EQ(lawZone(std::nextafter(0.9f, 1.0f)), GateZone::set);
  EXPECT_EQ(lawZone(0.84999996f), GateZone::held);
  EXPECT_EQ(lawZone(std::nextafter(0.84999996f, 0.0f)), GateZone::clear);
  EXPECT_EQ(lawZone(-1.0f), GateZone::set);
  EXPECT_TRUE(lawSilent(nan));
  EXPECT_TRUE(lawSilent(std::numeric_limits<float>::infinity()));
  // The silence limit itself still counts as silent; the next float up does not. Non-finite values
  // are treated as silence too.
  EXPECT_TRUE(lawSilent(1e-12f));
  EXPECT_FALSE(lawSilent(std::nextafter(1e-12f, 1.0f)));

  EXPECT_EQ(lawSlew(0.2f, 0.8f), SlewKind::rise);
  EXPECT_EQ(lawSlew(0.8f, 0.2f), SlewKind::fall);
  EXPECT_EQ(lawSlew(0.5f, 0.5f), SlewKind::still);
  // Comparisons with NaN are false both ways, so a NaN on either side is neither a rise nor a
  // fall.
  EXPECT_EQ(lawSlew(nan, 0.5f), SlewKind::still);
  EXPECT_EQ(lawSlew(0.5f, nan), SlewKind::still);
  // Rise from 0.2 toward 0.8: [0.2, 0.5]; fall from 0.8 toward 0.2: [0.74, 0.8].
  struct Case {
    float p, q, c;
    bool ok;
  } cases[] = {
      {0.2f, 0.8f, 0.5f + 0.5e-6f, true},  {0.2f, 0.8f, 0.5f + 3e-6f, false},
      {0.2f, 0.8f, 0.2f - 0.5e-6f, true},  {0.2f, 0.8f, 0.2f - 3e-6f, false},
      {0.8f, 0.2f, 0.74f - 0.5e-6f, true}, {0.8f, 0.2f, 0.74f - 3e-6f, false},
      {0.8f, 0.2f, 0.8f + 0.5e-6f, true},  {0.8f, 0.2f, 0.8f + 3e-6f, false},
      {0.5f, 0.5f, 0.5f, true},            {0.5f, 0.5f, 0.5f + 3e-6f, false},
  };
  // A rise may cover half the gap, 0.2 + 0.5 * 0.6 = 0.5, and a fall a tenth, 0.8 - 0.1 * 0.6 =
  // 0.74. The cases place values 0.5e-6 and 3e-6 beyond each limit, so the accepted slack lies
  // between those two.
  for (const Case& c : cases) EXPECT_EQ(lawSlewOk(c.p, c.q, c.c), c.ok) << c.p << " " << c.q << " " << c.c;
}

TEST(SectorEval, LawStimulusShape) {
  const auto [l, r] = cLawStimulus();
  ASSERT_EQ(l.size(), 374400u);
  ASSERT_EQ(r.size(), 374400u);
  EXPECT_EQ(l[0], 0.0f);
  // At 48 kHz the first 14400 samples are 0.3 s of silence and the next 24000 a 0.5 s burst. The
  // added 100 looks inside a segment instead of at its edge.
  EXPECT_EQ(r[14400 + 100], 0.0f);  // p = 1: R silent
  EXPECT_NE(l[14400 + 100], 0.0f);
  EXPECT_EQ(l[14400 + 24000 + 100], 0.0f);  // second silence
}

TEST(SectorEval, LawCheckCeilingOne) {
  const CLaw law = cLawCheck(1.0f);
  EXPECT_EQ(law.violations, 0);
  for (const std::string& t : law.first) ADD_FAILURE() << t;
  // Zero violations would prove nothing if a branch were never reached, so the counters below
  // require that each kind of gate and slew step occurred.
  EXPECT_GT(law.gateSet, 0);
  EXPECT_GT(law.gateClear, 0);
  EXPECT_GT(law.held, 0);
  EXPECT_GT(law.silentAfterSet, 0);
  EXPECT_GT(law.rise, 0);
  EXPECT_GT(law.fall, 0);
  EXPECT_GT(law.engage, 0);
  EXPECT_EQ(law.cMax, 1.0f);
  // From 0 toward a target of at most 1, the first rise covers half the gap and so cannot pass
  // 0.5.
  EXPECT_LE(law.engageMax, 0.5f);
  EXPECT_EQ(law.sceneMismatch, 0);
  EXPECT_GT(law.obs, law.hops);
}

TEST(SectorEval, LawCheckCeilingSixTenths) {
  const CLaw law = cLawCheck(0.6f);
  EXPECT_EQ(law.violations, 0);
  for (const std::string& t : law.first) ADD_FAILURE() << t;
  EXPECT_EQ(law.cMax, 0.6f);
}

TEST(SectorEval, LawWalkCountsViolations) {
  // A forged band state: the gate clear above 0.9, c above the ceiling, a rise too far.
  SRun r;
  // The running count repeats at the second entry, so no new analysis happened there; entries 0
  // and 2 make up the two hops expected below.
  r.sectorHops = {1, 1, 2};
  ExtractionBus::SectorBands b;
  b.sceneBands = 38;
  // 38 scene bands plus the top band at index 38, which has no counterpart in a snapshot. The
  // coherence mismatch is therefore planted in band 5.
  const size_t nb = 39;
  b.c.assign(nb, 0.0f);
  b.cState.assign(nb, 0.0f);
  b.gate.assign(nb, false);
  b.pi.assign(nb, 0.0f);
  b.ic.assign(nb, 0.0f);
  b.en.assign(nb, 1.0f);
  SceneSnapshot s;
  s.energy.fill(1.0f);
  r.bands = {b, b, b};
  r.snaps = {s, s, std::nullopt};
  r.bands[0].pi[38] = 0.95f;   // top band: |PI| above 0.9 with the gate clear
  r.bands[0].c[38] = 1.5f;     // outside [0, 1]
  r.bands[0].ic[5] = 0.4f;     // scene band: differs from the snapshot
  const CLaw law = cLawWalk(r, 1.0f);
  EXPECT_EQ(law.hops, 2);
  // A disagreement with the snapshot has its own counter and is not part of the three violations.
  EXPECT_EQ(law.sceneMismatch, 1);
  EXPECT_EQ(law.violations, 3);  // gate clear, c outside, no snapshot on hop 2
  ASSERT_EQ(law.first.size(), 3u);
  EXPECT_EQ(law.first[0], "hop 0 band 38: |PI| 0.950 > 0.9, gate clear");
  EXPECT_EQ(law.first[1], "hop 0 band 38: c 1.5000 outside [0, 1.00]");
  EXPECT_EQ(law.first[2], "hop 2: no snapshot");
  EXPECT_EQ(law.engage, 39);
}

TEST(SectorEval, DiscreteInput) {
  const Discrete d = discreteCheck();
  EXPECT_EQ(d.analysedWhileDiscrete, 0);
  EXPECT_EQ(d.liveWhileDiscrete, 0);
  EXPECT_EQ(d.flagReadFalse, 0);
  // The lanes may take up to 4 steps after 300 to reach zero, which leaves room for a fade-out.
  EXPECT_GE(d.zeroFrom, 300);
  EXPECT_LE(d.zeroFrom, 304);
  EXPECT_TRUE(d.nonzeroBefore);
  EXPECT_TRUE(d.nonzeroAfter);
  EXPECT_GE(d.liveAgainAt, 600);
  // The same 0.5 bound as for a first engagement: after the pause the value must climb from zero
  // again instead of resuming where it stopped.
  EXPECT_LE(d.cOnResume, 0.5f);
}

TEST(SectorEval, NonFiniteAndCostShape) {
  auto [l, r] = stereo(48000);
  SRun p = run(l, r, probeOpts());
  EXPECT_EQ(nonFinite(p), 0);
  p.lanes[kDL][1000] = std::numeric_limits<float>::infinity();
  // A negated NaN is still NaN, so this counts as one, and with the infinity above the total is 2.
  p.lanes[sectorLaneR(1)][5] = -std::numeric_limits<float>::quiet_NaN();
  p.lanes[kL][5] = std::numeric_limits<float>::quiet_NaN();  // a shipped lane: not audited
  EXPECT_EQ(nonFinite(p), 2);

  // Timings depend on the machine, so just the number of measurements is checked.
  const Cost c = costPerHop(10, 1);
  EXPECT_EQ(c.on.size(), 1u);
  EXPECT_EQ(c.off.size(), 1u);
  EXPECT_EQ(c.probe.size(), 1u);
}

}  // namespace

namespace {

using namespace SectorEval;

TEST(SectorEval, FingerprintsAgainstTheRecordedTable) {
  const Prints p = fingerprints();
  EXPECT_EQ(p.off, 12);
  EXPECT_EQ(p.on, 12);
  EXPECT_EQ(p.tog, 12);
  EXPECT_EQ(p.toggles, 8);
  EXPECT_TRUE(p.equal);
  for (const std::string& d : p.differing) ADD_FAILURE() << d;
  // Matching fingerprints mean something only if the sectors were idle in the off run and really
  // worked in the on run, so hops and energy are checked as well.
  EXPECT_EQ(p.offHops, 0);
  EXPECT_GT(p.onHops, 0);
  EXPECT_GT(p.onEnergy, 0.0);
}

TEST(SectorEval, TwelveEqualOnTheGoldenMixture) {
  const SceneBusGolden::Mixture m = SceneBusGolden::mixture();
  // The two calls use opposite flag settings and different separations, so equality is not shown
  // for a single configuration alone.
  const Equality a = twelveEqual(m.l, m.r, false, false, 0.5f);
  EXPECT_TRUE(a.equal);
  EXPECT_EQ(a.lanes, 12);
  const Equality b = twelveEqual(m.l, m.r, true, true, 1.0f);
  EXPECT_TRUE(b.equal);
  EXPECT_EQ(b.lanes, 12);
}

TEST(SectorEval, ShippedPathsOnTheGoldenMixture) {
  const std::vector<PathResult> paths = shippedPaths();
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(paths[1].name, "separation ramping 1\u21920\u21921");
  for (const PathResult& p : paths) {
    EXPECT_TRUE(p.equal) << p.name;
    EXPECT_EQ(p.lanes, 12) << p.name;
    // A path on which no sector hop ran would match trivially, so each one must show some
    // activity.
    EXPECT_GT(p.hops, 0) << p.name;
  }
}

TEST(SectorEval, ComboConservationOnTheGoldenMixture) {
  const SceneBusGolden::Mixture m = SceneBusGolden::mixture();
  const SRun p = run(m.l, m.r, probeOpts());
  const Cons c = conservation(p, kFrom);
  EXPECT_LE(c.l, -60.0);
  EXPECT_LE(c.r, -60.0);
  EXPECT_EQ(nonFinite(p), 0);
}

TEST(SectorEval, LifecycleOnTheGoldenMixture) {
  const Lifecycle lc = lifecycle();
  EXPECT_TRUE(lc.identical) << lc.differLanes;
  // The fade has to reach zero within 150 to 349, and no nonzero sample may be counted afterwards.
  EXPECT_GE(lc.fadeZeroFrom, 150);
  EXPECT_LE(lc.fadeZeroFrom, 349);
  EXPECT_EQ(lc.nonzeroSamples, 0);
  // Both engagements start from zero, so each first step is held to half of the full range.
  EXPECT_LE(lc.cEngageA, 0.5f);
  EXPECT_LE(lc.cEngageB, 0.5f);
}

}  // namespace
