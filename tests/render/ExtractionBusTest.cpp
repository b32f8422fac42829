// The extraction bus core: mask recursion replay, latency and block-size independence, the
// switches' effect (or non-effect) on the shipped lanes, real-time safety.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "BusRunner.hpp"
#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "render/ExtractionBus.hpp"
#include "render/ExtractionSelfTest.hpp"

using ExtractionSelfTest::noise;

namespace {

// A stereo programme whose character changes every half second: correlated, panned, delayed,
// inverted, uncorrelated and silent passages, so masks rise and fall.
void programme(size_t n, std::vector<float>& l, std::vector<float>& r) {
  const std::vector<float> x = noise(int(n), 0x1234567ULL, 0.2f);
  const std::vector<float> y = noise(int(n), 0x7654321ULL, 0.2f);
  l.assign(n, 0.0f);
  r.assign(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    switch ((i / 24000) % 6) {
      case 0: l[i] = x[i]; r[i] = x[i]; break;
      case 1: l[i] = x[i]; r[i] = 0.3f * x[i]; break;
      case 2: l[i] = x[i]; r[i] = i >= 12 ? x[i - 12] : 0.0f; break;
      case 3: l[i] = x[i]; r[i] = -x[i]; break;
      case 4: l[i] = x[i]; r[i] = y[i]; break;
      default: break;
    }
  }
}

std::vector<std::vector<float>> runBlocks(const std::vector<float>& l, const std::vector<float>& r,
                                          int block, float sep) {
  ExtractionBus bus(48000);
  std::vector<std::vector<float>> lanes(12);
  for (size_t s = 0; s + size_t(block) <= l.size(); s += size_t(block)) {
    bus.process(l.data() + s, r.data() + s, block, sep);
    for (int i = 0; i < 12; ++i) lanes[size_t(i)].insert(lanes[size_t(i)].end(), bus.lane(i), bus.lane(i) + block);
  }
  return lanes;
}

// The expander with the floor, written out from its definition.
float expanded(float e, float w) {
  if (w > 0.001f) {
    const float E = e >= 0.45f ? 1.0f - ((1.0f - e) / 0.55f) * (((1.0f - e) / 0.55f) * 0.55f)
                               : (e / 0.45f) * ((e / 0.45f) * 0.45f);
    e = e + w * (E - e);
  }
  return std::max(e, 0.0316f);
}

}  // namespace

TEST(bus, LaneNamesInLaneOrder) {
  const char* want[12] = {"L", "R", "C", "PL", "PR", "BS", "SL", "SR", "SC", "BL", "BR", "BC"};
  for (int i = 0; i < 12; ++i) EXPECT_STREQ(ExtractionBus::laneName(i), want[i]);
}

TEST(bus, FreshBusDefaults) {
  ExtractionBus bus(48000);
  EXPECT_TRUE(bus.sceneStatsOn.load());
  EXPECT_FALSE(bus.trifieldOn.load());
  EXPECT_FALSE(bus.b31OutsideLoop());
  EXPECT_FALSE(bus.sectorFlag.load());
  EXPECT_FALSE(bus.harnessSectorProbe.load());
  EXPECT_EQ(bus.sectorCeiling(), 1.0f);
  EXPECT_EQ(bus.harnessSectorHops(), 0);
  EXPECT_EQ(bus.secMix(), 0.0f);
  EXPECT_FALSE(bus.sceneSnapshot().has_value());
  for (int l = 0; l < 12; ++l)
    for (int i = 0; i < ExtractionBus::kMaxFrames; ++i) ASSERT_EQ(bus.lane(l)[i], 0.0f);
  // The expander authority law: 1 up to 1200 Hz, 0 from 6000 Hz.
  EXPECT_EQ(ExtractionBus::expandWeight(1200), 1.0f);
  EXPECT_EQ(ExtractionBus::expandWeight(6000), 0.0f);
  EXPECT_GT(ExtractionBus::expandWeight(3000), 0.0f);
  EXPECT_LT(ExtractionBus::expandWeight(3000), 1.0f);
}

TEST(bus, MaskStepFollowsTheRecursion) {
  // Rising: half-way; falling: a tenth; the expander pulls towards 0 or 1 around 0.45.
  auto [m1, floor1] = ExtractionBus::harnessMaskStep(1.0f, 0.0f, 0.0f);
  EXPECT_EQ(m1, 0.5f);
  EXPECT_EQ(floor1, 0.0316f);
  EXPECT_EQ(ExtractionBus::harnessMaskStep(0.0f, 1.0f, 0.0f).first, 0.9f);
  EXPECT_EQ(ExtractionBus::harnessMaskStep(0.0f, 0.0f, 1.0f).first, 0.0316f);
  EXPECT_LT(ExtractionBus::harnessMaskStep(0.3f, 0.3f, 1.0f).first, 0.3f);
  EXPECT_GT(ExtractionBus::harnessMaskStep(0.7f, 0.7f, 1.0f).first, 0.7f);
  EXPECT_EQ(ExtractionBus::harnessMaskStep(0.7f, 0.7f, 0.0005f).first, 0.7f);
}

// Replaying the recursion from the captured targets reproduces the bus's masks exactly, with
// the outside-the-loop switch turned on and off mid-run.
TEST(bus, MaskReplayIsBitExact) {
  std::vector<float> l, r;
  programme(48000 * 3, l, r);
  ExtractionBus bus(48000);
  const std::vector<float> w(bus.expandW(), bus.expandW() + 513);
  std::vector<float> inLoop(bus.mask(), bus.mask() + 513), outside(513, 0.0f);
  bool prevOutside = false;
  float worst = 0.0f;
  int outsideHops = 0;
  for (size_t h = 0; (h + 1) * 256 <= l.size(); ++h) {  // whole hops only: no read past the end
    bus.setB31OutsideLoop((h / 90) % 2 == 1);
    bus.process(l.data() + h * 256, r.data() + h * 256, 256, 1.0f);
    const bool out = bus.b31Prev();
    outsideHops += out;
    for (int j = 0; j < 513; ++j) {
      const float q = inLoop[size_t(j)];
      inLoop[size_t(j)] = ExtractionBus::harnessMaskStep(bus.psiS()[j], q, w[size_t(j)]).first;
      worst = std::max(worst, std::fabs(inLoop[size_t(j)] - bus.mask()[j]));
      if (out) {
        const float from = (!prevOutside) ? q : outside[size_t(j)];
        const float p = bus.psiS()[j];
        outside[size_t(j)] = from < p ? p * 0.5f + from * 0.5f : p * 0.100000024f + from * 0.9f;
        worst = std::max(worst, std::fabs(outside[size_t(j)] - bus.maskSm()[j]));
        worst = std::max(worst, std::fabs(expanded(outside[size_t(j)], w[size_t(j)]) -
                                          bus.maskFix()[j]));
      }
    }
    prevOutside = out;
  }
  EXPECT_GT(outsideHops, 100);
  EXPECT_EQ(worst, 0.0f);
  EXPECT_GT(bus.harnessOnsetOpenBins(), 0);
  EXPECT_GT(bus.harnessOnsetWonBins(), 0);
  EXPECT_LE(bus.harnessOnsetWonBins(), bus.harnessOnsetOpenBins());
}

// Output is the input delayed by exactly 768 samples, and does not depend on the block size.
TEST(bus, LatencyAndBlockSizeIndependence) {
  std::vector<float> l, r;
  programme(48000 * 2, l, r);
  const auto a = runBlocks(l, r, 256, 0.6f);
  for (int block : {512, 1024, 4096}) {
    const auto b = runBlocks(l, r, block, 0.6f);
    for (int i = 0; i < 12; ++i) {
      const size_t m = std::min(a[size_t(i)].size(), b[size_t(i)].size());
      ASSERT_GT(m, 80000u);
      EXPECT_EQ(std::memcmp(a[size_t(i)].data(), b[size_t(i)].data(), m * 4), 0)
          << "lane " << i << " block " << block;
    }
  }
  for (size_t i = 0; i < a[ExtractionBus::PL].size(); ++i) {
    ASSERT_EQ(a[ExtractionBus::PL][i], i >= 768 ? l[i - 768] : 0.0f);
    ASSERT_EQ(a[ExtractionBus::PR][i], i >= 768 ? r[i - 768] : 0.0f);
  }
}

// Calls that are not whole hops: the output side hands out what it has and pads the rest of
// the call with zeros; nothing is dropped, so the stream continues with a fixed extra delay.
TEST(bus, OddCallSizesUnderrunWithoutLosingSamples) {
  const std::vector<float> x = noise(48000, 77, 0.5f);
  ExtractionBus bus(48000);
  std::vector<float> got;
  for (size_t s = 0; s + 300 <= x.size(); s += 300) {
    bus.process(x.data() + s, x.data() + s, 300, 0.0f);
    got.insert(got.end(), bus.srcPL(), bus.srcPL() + 300);
  }
  // Find the extra delay from the tail and check the stream against it.
  int extra = -1;
  for (int z = 0; z < 256 && extra < 0; ++z) {
    bool ok = true;
    for (size_t i = 30000; i < got.size() && ok; ++i) ok = got[i] == x[i - 768 - size_t(z)];
    if (ok) extra = z;
  }
  ASSERT_GE(extra, 0);
  // Every input sample appears once, in order, among the non-padding samples.
  size_t next = 0;
  for (float v : got) {
    if (next < x.size() && v == x[next]) ++next;
  }
  EXPECT_GE(next, got.size() - 768 - size_t(extra));
}

TEST(bus, ArgumentsAreClamped) {
  const std::vector<float> x = noise(8192, 5, 0.3f), y = noise(8192, 6, 0.3f);
  ExtractionBus a(48000), b(48000), c(48000), d(48000);
  a.process(x.data(), y.data(), 9000, 2.0f);  // frames → 4096, separation → 1
  b.process(x.data(), y.data(), 4096, 1.0f);
  c.process(x.data(), y.data(), 4096, std::nanf(""));  // NaN separation → 0
  d.process(x.data(), y.data(), 4096, -3.0f);
  for (int l = 0; l < 12; ++l) {
    EXPECT_EQ(std::memcmp(a.lane(l), b.lane(l), 4096 * 4), 0);
    EXPECT_EQ(std::memcmp(c.lane(l), d.lane(l), 4096 * 4), 0);
  }
  EXPECT_EQ(a.harnessHops(), 16);
  a.process(x.data(), y.data(), -5, 1.0f);
  EXPECT_EQ(a.harnessHops(), 16);
}

// The statistics switch, the sector switch, the probe and the ceiling never touch the twelve
// shipped lanes.
TEST(bus, SwitchesLeaveShippedLanesBitIdentical) {
  std::vector<float> l, r;
  programme(48000 * 3, l, r);
  busrun::Opts plain;
  plain.sectorsOn = false;
  plain.probe = false;
  plain.sep = 0.7f;
  plain.trifield = true;
  plain.b31 = true;
  const busrun::Run ref = busrun::run(l, r, plain);
  busrun::Opts on = plain;
  on.sectorsOn = true;
  on.probe = true;
  on.ceiling = 0.6f;
  const busrun::Run toggled = busrun::run(l, r, on, [](int h, ExtractionBus& bus) {
    bus.sceneStatsOn.store(!(h >= 200 && h < 330));
    bus.sectorFlag.store((h / 37) % 2 == 0);
    bus.harnessSectorProbe.store((h / 50) % 2 == 0);
  });
  EXPECT_GT(toggled.sectorHops.back(), 0);
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(busrun::laneBitsEqual(ref.lanes[size_t(i)], toggled.lanes[size_t(i)])) << i;
}

// The aligned fold switched off: BS reads zeros and every other lane stays bit-identical;
// switched on again, BS plays again.
TEST(bus, BassFoldOffSilencesOnlyItsLane) {
  std::vector<float> l, r;
  programme(48000 * 3, l, r);
  busrun::Opts o;
  o.call = 512;
  const busrun::Run ref = busrun::run(l, r, o);
  const busrun::Run off = busrun::run(l, r, o, [](int h, ExtractionBus& bus) {
    bus.bassFoldOn.store(h >= 400);
  });
  for (int i = 0; i < 24; ++i) {
    if (i == ExtractionBus::BS) continue;
    EXPECT_TRUE(busrun::laneBitsEqual(ref.lanes[size_t(i)], off.lanes[size_t(i)])) << i;
  }
  const auto& bs = off.lanes[ExtractionBus::BS];
  double before = 0, after = 0;
  for (size_t s = 0; s < 400 * 256; ++s) before += std::fabs(bs[s]);
  for (size_t s = 404 * 256; s < bs.size(); ++s) after += std::fabs(bs[s]);
  EXPECT_EQ(before, 0.0);
  EXPECT_GT(after, 0.0);
}

// The outside-the-loop switch is latched at the next hop (what the engine core reads back).
TEST(bus, B31SwitchTakenUpAtTheNextHop) {
  ExtractionBus bus(48000);
  const std::vector<float> zeros(256, 0.0f);
  EXPECT_FALSE(bus.b31Ran());
  bus.setB31OutsideLoop(true);
  EXPECT_TRUE(bus.b31OutsideLoop());
  EXPECT_FALSE(bus.b31Ran());
  bus.process(zeros.data(), zeros.data(), 256, 1.0f);
  EXPECT_TRUE(bus.b31Ran());
  bus.setB31OutsideLoop(false);
  EXPECT_TRUE(bus.b31Ran());
  bus.process(zeros.data(), zeros.data(), 100, 1.0f);  // no hop due yet
  EXPECT_TRUE(bus.b31Ran());
  bus.process(zeros.data(), zeros.data(), 156, 1.0f);
  EXPECT_FALSE(bus.b31Ran());
}

TEST(bus, ProcessAllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  std::vector<float> l, r;
  programme(48000, l, r);
  ExtractionBus bus(48000);
  bus.sectorFlag.store(true);
  bus.harnessSectorProbe.store(true);
  bus.trifieldOn.store(true);
  const uint64_t before = AllocationProbe::threadCount();
  for (size_t s = 0; s + 512 <= l.size(); s += 512) {
    if (s == 20480) bus.setB31OutsideLoop(true);
    if (s == 30720) bus.sceneStatsOn.store(false);
    if (s == 35840) bus.sceneStatsOn.store(true);
    bus.process(l.data() + s, r.data() + s, 512, 0.8f);
  }
  bus.process(l.data(), r.data(), 4096, 0.8f);
  bus.process(l.data(), r.data(), 300, 0.8f);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_GT(bus.harnessSectorHops(), 0);
}

// Separation 0 passes the delayed pair (and their mean in C); separation 1 splits L into the
// remainder plus the centre.
TEST(bus, SeparationEnds) {
  std::vector<float> l, r;
  programme(48000, l, r);
  const auto dry = runBlocks(l, r, 512, 0.0f);
  const auto wet = runBlocks(l, r, 512, 1.0f);
  double err = 0, ref = 0;
  for (size_t i = 768; i < dry[0].size(); ++i) {
    ASSERT_EQ(dry[ExtractionBus::L][i], l[i - 768]);
    ASSERT_EQ(dry[ExtractionBus::R][i], r[i - 768]);
    const double e = double(wet[ExtractionBus::L][i]) + wet[ExtractionBus::C][i] - l[i - 768];
    err += e * e;
    ref += double(l[i - 768]) * l[i - 768];
  }
  EXPECT_LT(err / ref, 1e-10);
}

TEST(busSelfTest, ReportPassesAllNine) {
  const std::string report = ExtractionSelfTest::run();
  EXPECT_EQ(report.rfind("ExtractionBus offline self-test (twk.py CenterExtractor port)\n", 0), 0u);
  EXPECT_NE(report.find("\nRESULT: 9/9 PASS"), std::string::npos) << report;
  EXPECT_EQ(report.back(), 'S');
  // PASS/FAIL words start in the same column on every check line.
  EXPECT_NE(report.find("[7] phase-difference compensat PASS  ("), std::string::npos);
  EXPECT_NE(report.find("[1] mono → center              PASS  ("), std::string::npos);
  EXPECT_EQ(ExtractionSelfTest::run(), report);
}

TEST(busSelfTest, HelpersEdgeCases) {
  EXPECT_TRUE(ExtractionSelfTest::noise(0, 1, 1.0f).empty());
  // A zero seed stays zero: the generator uses the seed unchanged.
  for (float v : ExtractionSelfTest::noise(10, 0, 1.0f)) EXPECT_EQ(v, -1.0f);
  const auto x = ExtractionSelfTest::noise(48000, 3, 0.5f);
  const auto lanes = ExtractionSelfTest::runBus(x, x, 1.0f, 512);
  EXPECT_EQ(lanes.c.size(), 47616u);
  EXPECT_EQ(ExtractionSelfTest::runBus(x, x, 1.0f, 256).c.size(), 47872u);
  EXPECT_EQ(ExtractionSelfTest::centreEnergyDB(x, x, 1.0f), -120.0);  // shorter than 48,640
}

TEST(busSelfTest, DiagnosisPrintsEverySection) {
  const std::string d = ExtractionSelfTest::diag();
  EXPECT_EQ(d.rfind("EXTRACT_DIAG — real ExtractionBus, separation=1", 0), 0u);
  EXPECT_NE(d.find("  pass3 mix         srcR: "), std::string::npos);
  EXPECT_NE(d.find("voice-through-C per band"), std::string::npos);
  EXPECT_NE(d.find("  broadband: user "), std::string::npos);
  EXPECT_NE(d.find("ms after vocal onset"), std::string::npos) << d;
  EXPECT_NE(d.back(), '\n');
}

// A burst of NaN, infinities and huge values does not poison the bus: once it has left the
// analysis window every lane is finite again and the statistics are back.
TEST(bus, NonFiniteInputDoesNotPoisonTheBus) {
  std::vector<float> x = noise(48000, 9, 0.3f), y = noise(48000, 10, 0.3f);
  for (size_t i = 10000; i < 10300; ++i) {
    x[i] = (i % 3 == 0) ? std::nanf("") : (i % 3 == 1 ? INFINITY : 3e38f);
    y[i] = -INFINITY;
  }
  ExtractionBus bus(48000);
  bus.sectorFlag.store(true);
  bus.harnessSectorProbe.store(true);
  for (size_t s = 0; s + 512 <= x.size(); s += 512) bus.process(x.data() + s, y.data() + s, 512, 1.0f);
  for (int l = 0; l < 12; ++l)
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(std::isfinite(bus.lane(l)[i])) << l;
  for (int l = 0; l < 12; ++l)
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(std::isfinite(bus.secLane(l)[i])) << l;
  auto snap = bus.sceneSnapshot();
  ASSERT_TRUE(snap.has_value());
  for (float v : snap->allValues()) ASSERT_TRUE(std::isfinite(v));
}
