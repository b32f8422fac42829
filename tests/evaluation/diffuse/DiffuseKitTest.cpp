// The diffuse instrument's kit: band tables, spectral measures, signals, the lane filter run
// offline, band helpers, and the diffuse-lane view of a plan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/LayoutDiffuse.hpp"

namespace {

using namespace DiffuseEval;
using HarnessSelfTest::LayoutDiffuseLane;

// Centres step by a cube root of two, so 2000 Hz reaches 16000 Hz in nine steps, giving ten bands.
// The bin limits fit a 1024-point transform at 48 kHz, 46.875 Hz per bin: the first band runs from
// 1781.8 to 2244.9 Hz, or 38.01 to 47.89 bins, which leaves the whole bins 39 to 47. Both ends are
// inclusive, and each band starts one bin after the last, so no bin is counted twice.
TEST(DiffuseKit, ThirdsTables) {
  const Bands h = thirds(2000, 16000);
  const struct {
    double fc;
    int lo, hi;
  } expected[] = {{2000, 39, 47},   {2519.8, 48, 60},   {3174.8, 61, 76},   {4000, 77, 95},
                  {5039.7, 96, 120}, {6349.6, 121, 152}, {8000, 153, 191}, {10079.4, 192, 241},
                  {12699.2, 242, 304}, {16000, 305, 383}};
  ASSERT_EQ(h.size(), 10u);
  for (size_t i = 0; i < h.size(); ++i) {
    EXPECT_NEAR(h[i].fc, expected[i].fc, 0.05) << i;
    EXPECT_EQ(h[i].lo, expected[i].lo) << i;
    EXPECT_EQ(h[i].hi, expected[i].hi) << i;
  }
  EXPECT_EQ(hf().size(), 10u);
  // From 50 Hz, 24 third-octave steps end at 50 * 2^8 = 12800 Hz. The next centre would be about
  // 16127 Hz, above the 16 kHz limit.
  ASSERT_EQ(wide().size(), 25u);
  EXPECT_NEAR(wide().back().fc, 12800, 1e-6);
  EXPECT_NEAR(wide()[1].fc, 50 * std::cbrt(2.0), 1e-9);  // exact powers, not nominal centres
}

TEST(DiffuseKit, ResponseAndBinLevels) {
  const std::vector<float> zeros(4000, 0.0f);
  std::vector<float> impulse(4000, 0.0f);
  impulse[0] = 1;
  const auto silent = responseDB(zeros, 50, 16000);
  ASSERT_EQ(silent.size(), 25u);
  // Silence reads exactly -300 dB, a finite floor where the logarithm of zero would give minus
  // infinity.
  for (const BandDB& b : silent) EXPECT_EQ(b.db, -300);
  const auto flat = responseDB(impulse, 200, 16000);
  // 200 Hz to 12800 Hz is six octaves, so 18 steps and 19 bands.
  ASSERT_EQ(flat.size(), 19u);
  EXPECT_NEAR(flat.back().fc, 12800, 1e-6);
  for (const BandDB& b : flat) EXPECT_NEAR(b.db, 0, 1e-6) << b.fc;

  // Single-bin levels inside 200 Hz … 16 kHz (bins 69 … 5461): a flat spectrum puts both
  // extremes on the first bin; a sine on a bin centre peaks on its bin.
  const BinsDB unit = binsDB(impulse, 200, 16000);
  EXPECT_NEAR(unit.min, 0, 1e-6);
  // 2.9296875 Hz is 48000 / 16384. Bin 68 lies at 199.2 Hz, just outside the range, so bin 69 at
  // 202.1 Hz is the first one inside.
  EXPECT_NEAR(unit.fMin, 69 * 2.9296875, 1e-9);
  EXPECT_NEAR(unit.fMax, 69 * 2.9296875, 1e-9);
  std::vector<float> sine(16384);
  // 1024 whole cycles fit the 16384 samples, which puts the sine exactly on bin 1024, or 3000 Hz,
  // with no spread into the neighbouring bins to move the peak.
  for (size_t n = 0; n < sine.size(); ++n) sine[n] = float(std::sin(2 * M_PI * 1024 * double(n) / 16384));
  const BinsDB peak = binsDB(sine, 200, 16000);
  EXPECT_NEAR(peak.fMax, 1024 * 2.9296875, 1e-9);
}

// With a gain of 0 the response splits into a low leg and a high leg, which this test rebuilds
// independently and adds. A length of 0 must give an empty response.
TEST(DiffuseKit, AllpassImpulse) {
  EXPECT_TRUE(apImpulse(0.4f, 0).empty());
  const int n = 600;
  const std::vector<float> ap = apImpulse(0, n);
  // The low leg alone: four one-poles at 0.382 on the impulse.
  std::vector<float> low(n);
  float z1 = 0, z2 = 0, z3 = 0, z4 = 0;
  for (int i = 0; i < n; ++i) {
    const float x = i == 0 ? 1.0f : 0.0f;
    // Each stage reads the output its predecessor has just updated in the same sample, so the
    // impulse already passes all four at i = 0 and low[0] is 0.382^4, about 0.0213. Updating in
    // the reverse order would add a sample of delay per stage.
    z1 += 0.382f * (x - z1);
    z2 += 0.382f * (z1 - z2);
    z3 += 0.382f * (z2 - z3);
    z4 += 0.382f * (z3 - z4);
    low[size_t(i)] = z4;
  }
  for (int i = 0; i < n; ++i) {
    // The high leg is the impulse minus the low leg, 96 samples late. It is zero before sample 96,
    // where it reads 1 - low[0], about 0.979.
    const float high = i >= 96 ? (i == 96 ? 1.0f : 0.0f) - low[size_t(i - 96)] : 0.0f;
    EXPECT_NEAR(ap[size_t(i)], low[size_t(i)] + high, 1e-6) << i;
  }
  // With a gain the response is no longer the two legs apart.
  EXPECT_NE(apImpulse(0.4f, n), apImpulse(-0.4f, n));
}

TEST(DiffuseKit, ShortTimeSpectraAndCoherence) {
  const LayoutInput nz = noise(1, 5);
  const CSpec a = cspec(nz.chans[0], 0, 19200);
  // The count fits 1024-sample frames moved on by 512: (19200 - 1024) / 512 is 35.5, so 35 whole
  // hops plus the first frame make 36.
  EXPECT_EQ(a.re.size(), 36u);
  ASSERT_EQ(a.im.size(), 36u);
  EXPECT_EQ(a.re[0].size(), 512u);
  // One second of noise ends at sample 48000, so only 1000 samples remain after 47000, too few for
  // a frame.
  EXPECT_TRUE(cspec(nz.chans[0], 47000, 60000).re.empty());  // shorter than lower + 1024

  // The result is optional, so it is checked before it is dereferenced.
  ASSERT_TRUE(hfCoherence(a, a).has_value());
  EXPECT_NEAR(*hfCoherence(a, a), 1, 1e-9);
  const CSpec b = cspec(nz.chans[1], 0, 19200);
  EXPECT_LT(*hfCoherence(a, b), 0.3);  // independent noises: a small floor
  // A spectrum without frames has no coherence at all, which is reported as no value and not as 0.
  EXPECT_FALSE(hfCoherence(a, CSpec{}).has_value());

  CSpec hole = a;  // silent in the first hf band
  // hi is inclusive, hence the + 1 on the end of the fill: bins 39 to 47 are cleared. One silent
  // band is enough to withhold the whole result, although the other nine still hold signal.
  for (auto& frame : hole.re) std::fill(frame.begin() + hf()[0].lo, frame.begin() + hf()[0].hi + 1, 0.0f);
  for (auto& frame : hole.im) std::fill(frame.begin() + hf()[0].lo, frame.begin() + hf()[0].hi + 1, 0.0f);
  EXPECT_FALSE(hfCoherence(a, hole).has_value());
}

TEST(DiffuseKit, NoiseAndEarMix) {
  const LayoutInput a = noise(1, 0);
  // Seed 0 and this seed must give the same noise. A xorshift generator cannot leave an all-zero
  // state, so a zero seed has to be replaced by a nonzero one.
  const LayoutInput b = noise(1, 0x9e3779b97f4a7c15ull);
  ASSERT_EQ(a.chans.size(), 2u);
  EXPECT_EQ(a.chans[0].size(), 48000u);
  EXPECT_EQ(a.chans, b.chans);
  EXPECT_NE(a.chans[0], a.chans[1]);
  for (const auto& ch : a.chans) {
    for (float v : ch) {
      // The range is half open: -0.1 can occur, +0.1 cannot.
      EXPECT_GE(v, -0.1f);
      EXPECT_LT(v, 0.1f);
    }
  }
  XorShift g(0);  // left then right from one generator
  EXPECT_EQ(a.chans[0][0], 0.1f * g.bipolar());
  EXPECT_EQ(a.chans[1][0], 0.1f * g.bipolar());

  // The mix is as long as the shortest lane, here 2 samples. -90 feeds only the left ear and 90
  // only the right, while the lane at 0 reaches both with a gain of sqrt(0.5), so the left reads 1
  // + 2.83 and the right 2 + 2.83.
  const auto [l, r] = earMix({{1, 1, 1}, {2, 2}, {4, 4, 4, 4}}, {-90, 90, 0});
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NEAR(l[0], 1 + 4 * std::sqrt(0.5), 1e-5);
  EXPECT_NEAR(r[1], 2 + 4 * std::sqrt(0.5), 1e-5);
  const auto [el, er] = earMix({}, {});
  EXPECT_TRUE(el.empty());
  EXPECT_TRUE(er.empty());
}

TEST(DiffuseKit, FixturesAndInputs) {
  const LayoutRenderEval::Fix c = closePair();
  EXPECT_EQ(c.id, "R5c");
  ASSERT_EQ(c.devs.size(), 5u);
  EXPECT_EQ(c.devs[1].uid, "L2");  // keeps its place, second of five
  EXPECT_EQ(*c.devs[1].azimuthDeg, -24.0);
  const LayoutRenderEval::Fix r = rears();
  ASSERT_EQ(r.devs.size(), 7u);
  EXPECT_EQ(r.devs[5].uid, "RL");
  EXPECT_EQ(*r.devs[6].azimuthDeg, 110.0);
  const auto js = joins();
  EXPECT_EQ(js.back().id, "JF");
  // The last join is built on the close pair's own devices, so a change to closePair() changes
  // that join as well.
  EXPECT_EQ(js.back().base, c.devs);
  EXPECT_EQ(ownerLike().devs.size(), 3u);

  const LayoutInput pan = prog("pan").input;
  const LayoutInput mixed = panAmbience();
  ASSERT_EQ(mixed.chans.size(), 2u);
  ASSERT_EQ(mixed.frames(), pan.frames());
  // The bed is made 0.1 s longer than the pan, so the last index checked below still lies inside
  // it.
  const SepCorpus::Bed bed = SepCorpus::ambience(double(pan.frames()) / 48000 + 0.1, 670494);
  for (size_t i : {size_t(0), size_t(12345), size_t(pan.frames() - 1)}) {
    // Exact equality holds only while the mix does this same float multiplication and addition, so
    // the first, an inner and the last sample are compared without a tolerance.
    EXPECT_EQ(mixed.chans[0][i], pan.chans[0][i] + 0.5059644f * bed.l[i]);
    EXPECT_EQ(mixed.chans[1][i], pan.chans[1][i] + 0.5059644f * bed.r[i]);
  }
}

// Builds a filter lane by hand. delays, full and band run in parallel, one entry per tap; split is
// the index of the first late tap, and lpA is the coefficient of the one-pole that smooths the
// summed late taps in the band-limited variant.
LayoutDiffuseLane lane(std::vector<int> delays, std::vector<float> full, std::vector<float> band, int split,
                       float lpA) {
  LayoutDiffuseLane l;
  l.delays = std::move(delays);
  l.gainsFull = std::move(full);
  l.gainsBand = std::move(band);
  l.split = split;
  l.lpA = lpA;
  return l;
}

TEST(DiffuseKit, FilteredMatchesTheSparseFilter) {
  const LayoutDiffuseLane l =
      lane({0, 37, 37, 600, 1500, 15872}, {0.5f, 0.25f, -0.125f, 1, -1, 0.75f}, {0.3f, -0.2f, 0.1f, 0.4f, 0.5f, -0.6f},
           3, 0.3f);
  EXPECT_TRUE(filtered({}, l, false).empty());

  // 16000 samples leave room for the longest delay, 15872, so the response shows every tap.
  std::vector<float> impulse(16000, 0.0f);
  impulse[0] = 1;
  const std::vector<float> y = filtered(impulse, l, false);
  ASSERT_EQ(y.size(), impulse.size());
  std::vector<float> expected(impulse.size(), 0.0f);
  // Two taps share delay 37, so the gains have to be added and not assigned: 0.25 - 0.125 leaves
  // 0.125 there.
  for (size_t j = 0; j < l.delays.size(); ++j) expected[size_t(l.delays[j])] += l.gainsFull[j];
  EXPECT_EQ(y, expected);  // equal delays add

  // Band-limited with no late taps: the plain FIR of gainsBand.
  const LayoutInput nz = noise(0.05, 9);
  const std::vector<float>& x = nz.chans[0];
  LayoutDiffuseLane noTail = l;
  // A split equal to the tap count, 6, makes every tap an early one, so the one-pole has nothing
  // to smooth.
  noTail.split = 6;
  const std::vector<float> fir = filtered(x, noTail, true);
  for (size_t n = 0; n < x.size(); ++n) {
    float ref = 0;
    for (size_t j = 0; j < l.delays.size(); ++j) {
      // Samples before the start of the signal count as silence. The guard also keeps the unsigned
      // subtraction from wrapping.
      if (n >= size_t(l.delays[j])) ref += l.gainsBand[j] * x[n - size_t(l.delays[j])];
    }
    ASSERT_NEAR(fir[n], ref, 1e-6) << n;
  }

  // With late taps: a sample-by-sample reference whose one-pole runs on across the blocks.
  const std::vector<float> y2 = filtered(x, l, true);
  // The state s is set once, outside the loop. A filter that cleared it at a block boundary would
  // drift away from this reference.
  float s = 0;
  // 2000 samples take in the late taps at 600 and 1500. The one at 15872 lies beyond this 0.05 s
  // input and adds nothing.
  for (size_t n = 0; n < 2000; ++n) {
    float direct = 0, late = 0;
    for (size_t j = 0; j < l.delays.size(); ++j) {
      const float v = n >= size_t(l.delays[j]) ? l.gainsBand[j] * x[n - size_t(l.delays[j])] : 0.0f;
      (j < 3 ? direct : late) += v;
    }
    s += l.lpA * (late - s);
    ASSERT_NEAR(y2[n], direct + s, 1e-6) << n;
  }
}

TEST(DiffuseKit, BandHelpers) {
  // About 1000 samples are fewer than one 1024-sample frame, so every band must read exactly 0.
  const std::vector<double> e = bandEnergy(noise(1000.0 / 48000, 3).chans[0], wide());
  ASSERT_EQ(e.size(), 25u);
  for (double v : e) EXPECT_EQ(v, 0);
  const std::vector<double> loud = bandEnergy(noise(0.2, 3).chans[0], hf());
  for (double v : loud) EXPECT_GT(v, 0);

  // Zero over zero reads 0 dB here, not NaN, while a NaN in the input does pass through. The
  // result is as long as the shorter list, and the ratio is one of powers: 10 to 1 gives 10 dB.
  EXPECT_EQ(bandRatiosDB({0}, {0}), std::vector<double>{0});
  EXPECT_EQ(bandRatiosDB({1, 2}, {1}).size(), 1u);
  EXPECT_NEAR(bandRatiosDB({10}, {1})[0], 10, 1e-12);
  EXPECT_TRUE(std::isnan(bandRatiosDB({NAN}, {1})[0]));

  const double inf = std::numeric_limits<double>::infinity();
  // mmm prints minimum, median and maximum of the finite values and a dash when there are none.
  // With an even count the upper of the two middle values serves as the median: 1, 2, 3, 4 gives
  // 3, and the last case, reduced to 1 and 2, gives 2.
  const struct {
    std::vector<double> values;
    const char* format;
    const char* text;
  } cases[] = {{{}, "%+.2f", "—"},
               {{NAN, inf}, "%+.2f", "—"},
               {{3, 1, 4, 2}, "%.0f", "1 / 3 / 4"},
               {{5}, "%+.1f", "+5.0 / +5.0 / +5.0"},
               {{-0.12, 0.41, 0.03}, "%+.2f", "-0.12 / +0.03 / +0.41"},
               {{-inf, 2, NAN, 1}, "%.0f", "1 / 2 / 2"}};
  for (const auto& c : cases) EXPECT_EQ(mmm(c.values, c.format), c.text);
}

TEST(DiffuseKit, LaneViewFloorGains) {
  const float rho = LayoutDiffuse::rearFloorRho();
  EXPECT_FLOAT_EQ(rho, 0.10471285f);
  // The floor gain fills what the lane's own weight leaves of the target power: sqrt(rho - w * w).
  // With w = 0.2 that is sqrt(0.1047 - 0.04), about 0.254. With w = 0.4 the weight's power of 0.16
  // already exceeds rho, and the gain must be 0 and not the root of a negative number.
  const struct {
    float rho, w, gain;
  } cases[] = {{rho, 0, std::sqrt(0.10471285f)}, {rho, 0.4f, 0}, {rho, 0.2f, std::sqrt(rho - 0.04f)},
               {float(std::pow(10.0, -6 / 10.0)), 0, std::sqrt(float(std::pow(10.0, -6 / 10.0)))}};
  for (const auto& c : cases) {
    const float g = LayoutDiffuse::floorGain(c.rho, c.w);
    EXPECT_FALSE(std::isnan(g));
    EXPECT_NEAR(g, c.gain, 1e-6) << c.w;
  }
  EXPECT_NEAR(std::sqrt(0.10471285), 0.3236, 1e-4);
}

TEST(DiffuseKit, LaneViewOfRealPlans) {
  // J4+ brings lanes without a row on an engaged plan: the rears.
  const auto view = HarnessSelfTest::layoutDiffuseLanes(rears().devs, 1, false, std::nullopt, nullptr);
  ASSERT_TRUE(view.engaged);
  ASSERT_EQ(view.lanes.size(), 7u);
  int floorLanes = 0;
  for (const LayoutDiffuseLane& l : view.lanes) {
    EXPECT_EQ(l.key, l.uid + "#" + std::to_string(l.index));
    EXPECT_GT(l.length, 0) << l.key;
    // filtered() walks the delays and either gain list with one index, so all three must have the
    // same length.
    EXPECT_EQ(l.delays.size(), l.gainsFull.size());
    EXPECT_EQ(l.delays.size(), l.gainsBand.size());
    // A floor lane is by definition a lane without a row, and a lane without a row is engaged on
    // neither side and carries no pair gain.
    if (l.row) {
      EXPECT_FALSE(l.floorLane) << l.key;
    }
    if (!l.row) {
      EXPECT_FALSE(l.engL);
      EXPECT_FALSE(l.engR);
      EXPECT_EQ(l.pairG, 0);
    }
    if (l.floorLane) {
      ++floorLanes;
      const float rho = LayoutDiffuse::rearFloorRho();
      // Each side gets a floor gain only if the lane belongs to that side's family, worked out
      // from that side's own weight; the other side stays at 0.
      EXPECT_EQ(l.floorGL, l.leftFam ? LayoutDiffuse::floorGain(rho, l.pureSideW) : 0.0f) << l.key;
      EXPECT_EQ(l.floorGR, l.rightFam ? LayoutDiffuse::floorGain(rho, l.pureSideWR) : 0.0f) << l.key;
    } else {
      EXPECT_EQ(l.floorGL, 0);
      EXPECT_EQ(l.floorGR, 0);
    }
  }
  EXPECT_GT(floorLanes, 0);

  // A floor level given in dB replaces the rear floor.
  const auto quiet = HarnessSelfTest::layoutDiffuseLanes(rears().devs, 1, false, -40.0, nullptr);
  for (size_t i = 0; i < quiet.lanes.size(); ++i) {
    const LayoutDiffuseLane& l = quiet.lanes[i];
    if (l.floorLane && l.leftFam) {
      // The level is a power in dB: -40 dB is 10^(-40 / 10) = 10^-4, so a lane of weight 0 would
      // get a gain of 0.01.
      EXPECT_EQ(l.floorGL, LayoutDiffuse::floorGain(float(std::pow(10.0, -4.0)), l.pureSideW));
    }
  }

  // A rear channel of both families without a row has its own weight 1 on both sides under the
  // additive law, so both floor gains are 0.
  std::vector<LayoutDev> both = rears().devs;
  // One channel carries both rear roles, which puts the lane in the left and the right family at
  // once.
  both.push_back(LayoutDev{"v", {{Role::RL, Role::RR}}, 30, false, std::nullopt});
  const auto withBoth = HarnessSelfTest::layoutDiffuseLanes(both, 1, false, std::nullopt, nullptr);
  ASSERT_EQ(withBoth.lanes.back().key, "v#0");
  const LayoutDiffuseLane& v = withBoth.lanes.back();
  ASSERT_TRUE(v.floorLane);
  // A tolerance of 0 demands the exact value. With a weight of 1 the term rho - 1 is negative, so
  // the gain is cut to 0.
  EXPECT_NEAR(v.floorGL, LayoutDiffuse::floorGain(LayoutDiffuse::rearFloorRho(), v.pureSideW), 0);
  EXPECT_NEAR(v.floorGR, LayoutDiffuse::floorGain(LayoutDiffuse::rearFloorRho(), v.pureSideWR), 0);
  EXPECT_EQ(v.pureSideW, 1.f);
  EXPECT_EQ(v.pureSideWR, 1.f);
  EXPECT_EQ(v.floorGL, 0.f);
  EXPECT_EQ(v.floorGR, 0.f);

  // A pair-like room is not engaged: no floor lane, and no row carries anything.
  const std::vector<LayoutDev> p1 = {LayoutRenderEval::dev("L", Role::L, -30.0), LayoutRenderEval::dev("R", Role::R, 30.0)};
  const auto pair = HarnessSelfTest::layoutDiffuseLanes(p1, 1, false, std::nullopt, nullptr);
  EXPECT_FALSE(pair.engaged);
  ASSERT_EQ(pair.lanes.size(), 2u);
  for (const LayoutDiffuseLane& l : pair.lanes) {
    EXPECT_FALSE(l.floorLane);
    if (!l.row) {
      EXPECT_FALSE(l.engL);
      EXPECT_FALSE(l.engR);
      EXPECT_EQ(l.pairG, 0);
    }
  }

  // The key carries the channel plan's index: the second channel of a two-channel device.
  const std::vector<LayoutDev> two = {LayoutDev{"bar", {{Role::L}, {Role::R}}, 30, false, std::nullopt}};
  const auto bar = HarnessSelfTest::layoutDiffuseLanes(two, 1, true, std::nullopt, nullptr);
  ASSERT_EQ(bar.lanes.size(), 2u);
  EXPECT_EQ(bar.lanes[1].key, "bar#" + std::to_string(bar.lanes[1].index));
  // The index restarts with the device and counts its channels from 0, so the second channel of
  // the bar is 1.
  EXPECT_EQ(bar.lanes[1].index, 1);
}

}  // namespace
