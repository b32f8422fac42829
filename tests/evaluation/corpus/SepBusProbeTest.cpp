/*
 * Runs noise and the shared speech case through the extraction bus and checks what SepBusProbe
 * records on the way. Most tests hand whole signals to SepBusProbe::run; the capture test steps a
 * bus by hand, calling process first and capture with the same frame count after it. The expected
 * figures rest on hops of 256 samples, 513 mask bins per hop and a latency of 768 samples. A
 * figure that lacks the hops or table entries it needs is expected as NaN, not as zero.
 */
#include "evaluation/corpus/SepBusProbe.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/SepProbeCase.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/ExtractionBus.hpp"

namespace {

std::vector<float> probeNoise(uint64_t seed, size_t n, float amp = 0.2f) {
  XorShift g(seed);
  std::vector<float> x(n);
  for (auto& v : x) v = g.bipolar() * amp;
  return x;
}

// The length is the whole hops less the latency, held at zero: 480000 samples make 1875 hops and
// 480000 - 768 = 479232; 1000 make 3 hops, whose 768 samples the latency uses up; 200 make no hop.
TEST(SepBusProbe, RunCountsHopsAndLength) {
  const struct {
    size_t n;
    int64_t hops;
    int64_t length;
  } cases[] = {{200, 0, 0}, {1000, 3, 0}, {480000, 1875, 479232}};
  for (const auto& tc : cases) {
    const auto l = probeNoise(1, tc.n), r = probeNoise(2, tc.n);
    const SepBusProbe p = SepBusProbe::run(l, r, false);
    EXPECT_EQ(p.hops, tc.hops) << tc.n;
    EXPECT_EQ(p.length(), tc.length) << tc.n;
    EXPECT_TRUE(p.aligned) << tc.n;
    EXPECT_EQ(p.mask.size(), size_t(tc.hops) * 513);
    EXPECT_EQ(p.hopOutside.size(), size_t(tc.hops));
    EXPECT_EQ(p.outC.size(), size_t(tc.hops) * 256);
    EXPECT_EQ(p.alignedLane(p.outC).size(), size_t(tc.length));
    if (tc.hops < 188) {
      EXPECT_TRUE(std::isnan(p.onsetOpenFraction()));
      EXPECT_TRUE(std::isnan(p.onsetWonFraction()));
    }
    if (tc.hops < 2) {
      EXPECT_TRUE(std::isnan(p.replayMaxError()));
    }
    // One reservation: a run appends without growing any list.
    EXPECT_EQ(p.mask.capacity(), size_t(tc.n / 256) * 513);
    EXPECT_EQ(p.outPR.capacity(), size_t(tc.n / 256) * 256);
  }
}

// Compared bit for bit: outPL and outPR must be the input delayed, with no gain or rounding, and
// alignedLane must drop the first 768 samples.
TEST(SepBusProbe, AlignedLanesAreTheInputAfterTheLatency) {
  const auto l = probeNoise(3, 4096), r = probeNoise(4, 4096);
  const SepBusProbe p = SepBusProbe::run(l, r, false);
  const auto pl = p.alignedLane(p.outPL), pr = p.alignedLane(p.outPR);
  ASSERT_EQ(pl.size(), size_t(4096 - 768));
  for (size_t i = 0; i < pl.size(); ++i) {
    ASSERT_EQ(pl[i], l[i]) << i;
    ASSERT_EQ(pr[i], r[i]) << i;
  }
}

TEST(SepBusProbe, OnsetFractionsStartAfterTheWarmHops) {
  const auto l = probeNoise(5, 188 * 256), r = probeNoise(6, 188 * 256);
  const SepBusProbe at187 = SepBusProbe::run(std::vector<float>(l.begin(), l.begin() + 187 * 256),
                                             std::vector<float>(r.begin(), r.begin() + 187 * 256), false);
  EXPECT_TRUE(std::isnan(at187.onsetOpenFraction()));
  EXPECT_TRUE(std::isnan(at187.onsetWonFraction()));
  // One hop lies past the 187 warm ones, so the count since the warm mark is divided by a single
  // hop's 513 bins.
  const SepBusProbe at188 = SepBusProbe::run(l, r, false);
  const double open = at188.onsetOpenFraction(), won = at188.onsetWonFraction();
  ASSERT_TRUE(std::isfinite(open));
  ASSERT_TRUE(std::isfinite(won));
  EXPECT_EQ(open, double(at188.onsetOpenBins - at188.onsetOpenAtWarm) / 513.0);
  EXPECT_GE(open, won);
  EXPECT_LE(open, 1.0);
}

TEST(SepBusProbe, CaptureOutOfStepClearsAligned) {
  const auto l = probeNoise(7, 512), r = probeNoise(8, 512);
  {
    ExtractionBus bus(48000);
    SepBusProbe p;
    // 480 is one hop and 224 samples over. The samples are still appended; the flag alone reports
    // the lost step.
    bus.process(l.data(), r.data(), 480, 1.0f);
    p.capture(bus, 480);
    EXPECT_FALSE(p.aligned);
    EXPECT_EQ(p.outC.size(), 480u);
  }
  {
    ExtractionBus bus(48000);
    SepBusProbe p;
    bus.process(l.data(), r.data(), 256, 1.0f);
    p.capture(bus, 256);
    EXPECT_TRUE(p.aligned);
    bus.process(l.data(), r.data(), 0, 1.0f);  // no hop ran
    p.capture(bus, 256);
    EXPECT_FALSE(p.aligned);
    bus.process(l.data() + 256, r.data() + 256, 256, 1.0f);
    p.capture(bus, 256);
    EXPECT_FALSE(p.aligned) << "cleared for good";
  }
}

TEST(SepBusProbe, ReplayFollowsTheBusMaskRecursion) {
  const auto& c = speechOverBed10s();
  const SepBusProbe inside = SepBusProbe::run(c.l, c.r, false);
  ASSERT_EQ(inside.hops, 1875);
  EXPECT_EQ(inside.replayMaxError(), 0.0);

  const SepBusProbe outside = SepBusProbe::run(c.l, c.r, true);
  EXPECT_TRUE(outside.hopOutside[0]);
  const double err = outside.replayMaxError();
  RecordProperty("outsideLoopReplayMaxError", std::to_string(err));
  EXPECT_LE(err, 1e-5);
  EXPECT_EQ(err, 0.0) << "the bus runs the same steps";

  // A recorded mask value off by a little shows as that difference; a NaN returns NaN.
  SepBusProbe bent = inside;
  // Hop 5, bin 40. The result is the largest difference found, so one bent value shows with its
  // own size.
  bent.mask[5 * 513 + 40] += 0.25f;
  EXPECT_NEAR(bent.replayMaxError(), 0.25, 1e-6);
  bent.psiS[7 * 513 + 3] = NAN;
  EXPECT_TRUE(std::isnan(bent.replayMaxError()));
  SepBusProbe short_ = inside;
  // One entry short of the hop count must give NaN, not a replay of the hops that remain.
  short_.hopOutside.pop_back();
  EXPECT_TRUE(std::isnan(short_.replayMaxError()));
}

}  // namespace
