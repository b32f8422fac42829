// The bus's sector stage: the lane identity (left and right rebuilt exactly from the sectors
// and the residuals), steering of level pans, the confidence law, the ceiling, the fade and
// the switch lifecycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "BusRunner.hpp"

using namespace busrun;
using ExtractionSelfTest::noise;

namespace {

const double tK[5] = {-1, -0.5, 0, 0.5, 1};

Combo leftIdentity() {
  Combo c{{kDL, 1}, {kPL, -1}};
  for (int k = 0; k < 5; ++k) c.push_back({kS - 2 + k, 1 - tK[k]});
  return c;
}
Combo rightIdentity() {
  Combo c{{kDR, 1}, {kPR, -1}};
  for (int k = 0; k < 5; ++k) c.push_back({kSR0 - 2 + k, 1 + tK[k]});
  return c;
}

// A 4 s mixture: a harmonic tone panned a little left, a delayed noise pair and an
// uncorrelated bed.
void mixture(std::vector<float>& l, std::vector<float>& r) {
  const size_t n = 192000;
  const auto a = noise(int(n), 101, 0.1f), b = noise(int(n), 102, 0.05f), c = noise(int(n), 103, 0.05f);
  l.assign(n, 0.0f);
  r.assign(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    double tone = 0;
    for (int k = 1; k <= 6; ++k) tone += std::sin(2 * M_PI * 220.0 * k * double(i) / 48000) / k;
    const float t = float(0.1 * tone);
    l[i] = 0.8f * t + a[i] + b[i];
    r[i] = 0.5f * t + (i >= 24 ? a[i - 24] : 0.0f) + c[i];
  }
}

double fractionD(const busrun::Run& run) {
  return (comboEnergy(run, {{kDL, 1}}) + comboEnergy(run, {{kDR, 1}})) /
         std::max(inputEnergy(run), 1e-300);
}

}  // namespace

// left = Σ (1 − t_k) S_k + DL and right = Σ (1 + t_k) S_kR + DR, to rounding, on every kind
// of input.
TEST(sector, IdentityResidualOnNoiseAndMixtures) {
  const auto x = noise(192000, 6211489, 0.1f), y = noise(192000, 6211490, 0.1f);
  std::vector<float> delayed(x.size(), 0.0f), inverted(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if (i >= 24) delayed[i] = x[i - 24];
    inverted[i] = -x[i];
  }
  std::vector<float> ml, mr;
  mixture(ml, mr);
  const std::pair<const std::vector<float>*, const std::vector<float>*> cases[] = {
      {&x, &y}, {&x, &delayed}, {&x, &inverted}, {&ml, &mr}};
  for (auto [l, r] : cases) {
    const busrun::Run run = busrun::run(*l, *r, Opts{});
    const double in = inputEnergy(run);
    EXPECT_LT(comboEnergy(run, leftIdentity()) / in, 1e-6);
    EXPECT_LT(comboEnergy(run, rightIdentity()) / in, 1e-6);
    EXPECT_LT(comboEnergy(run, leftIdentity()) / in, 1e-10);  // far below the −60 dB bound
  }
}

// Level pans are steered entirely into the sectors: the direct sums carry the channel gains
// within 0.01 dB, hard pans land in the outer sector alone.
TEST(sector, LevelPansAreSteeredExactly) {
  const auto src = noise(192000, 6211489, 0.1f);
  for (double off : {-45.0, -40.0, -30.0, -15.0, 0.0, 15.0, 30.0, 40.0, 45.0}) {
    const double phi = off >= -45 ? (45 - std::min(off, 45.0)) * M_PI / 180 : M_PI / 2;
    const float gL = float(std::cos(phi)), gR = float(std::sin(phi));
    const busrun::Run run = busrun::run(scaled(src, gL), scaled(src, gR), Opts{});
    Combo dl, dr;
    for (int k = 0; k < 5; ++k) {
      dl.push_back({kS - 2 + k, 1 - tK[k]});
      dr.push_back({kSR0 - 2 + k, 1 + tK[k]});
    }
    if (gL > 1e-6f) {
      EXPECT_NEAR(20 * std::log10(std::fabs(comboGain(run, dl, src)) / gL), 0.0, 0.01) << off;
    }
    if (gR > 1e-6f) {
      EXPECT_NEAR(20 * std::log10(std::fabs(comboGain(run, dr, src)) / gR), 0.0, 0.01) << off;
    }
  }
}

TEST(sector, HardLeftAndHardRightUseTheOuterSectorOnly) {
  const auto x = noise(192000, 6211489, 0.1f);
  const std::vector<float> zeros(x.size(), 0.0f);
  struct Case {
    std::vector<float> l, r;
    int outer, channel;
  } cases[] = {{x, zeros, -2, kPL}, {scaled(x, 6.123234e-17f), x, 2, kPR}};
  for (const Case& c : cases) {
    const busrun::Run run = busrun::run(c.l, c.r, Opts{});
    const double in = inputEnergy(run);
    EXPECT_LE(levelDB(comboEnergy(run, {{kS + c.outer, 2}, {c.channel, -1}}), in), -60);
    for (int k = -2; k <= 2; ++k)
      if (k != c.outer) {
        EXPECT_LE(levelDB(comboEnergy(run, {{kS + k, 1}}), in), -60) << k;
      }
    EXPECT_LE(levelDB(comboEnergy(run, {{kDL, 1}}) + comboEnergy(run, {{kDR, 1}}), in), -60);
  }
}

// A dominant side with a faint uncorrelated other side is still a directional source.
TEST(sector, DominantSideWithFaintOtherSideStaysDirectional) {
  const auto x = noise(192000, 0x5EC701, 0.1f), y = noise(192000, 0x5EC702, 0.1f);
  const busrun::Run run = busrun::run(x, scaled(y, 0.1f), Opts{});
  EXPECT_LT(fractionD(run), 0.05);
  const busrun::Run uncorrelated = busrun::run(x, y, Opts{});
  EXPECT_GT(fractionD(uncorrelated), 0.5);
}

TEST(sector, PolarityInvertedPairStaysDiffuse) {
  const auto x = noise(192000, 6211489, 0.1f);
  const busrun::Run run = busrun::run(x, scaled(x, -1.0f), Opts{});
  EXPECT_GE(fractionD(run), 0.999999);
  size_t nonzero = 0;
  for (int k : {-2, -1, 1, 2})
    for (size_t a = 48000; a < run.lanes[0].size(); ++a)
      nonzero += run.lanes[size_t(kS + k)][a] != 0.0f || run.lanes[size_t(kSR0 + k)][a] != 0.0f;
  EXPECT_EQ(nonzero, 0u);
}

// Level pans and their mirror images give mirrored sector energies.
TEST(sector, MirroredLevelPansGiveMirroredSectors) {
  const auto src = noise(192000, 6211489, 0.1f);
  for (double off : {0.0, 15.0, 30.0, 40.0, 45.0}) {
    const double phi = (45 - off) * M_PI / 180;
    const float gL = float(std::cos(phi)), gR = float(std::sin(phi));
    const busrun::Run a = busrun::run(scaled(src, gL), scaled(src, gR), Opts{});
    const busrun::Run b = busrun::run(scaled(src, gR), scaled(src, gL), Opts{});
    for (int k = -2; k <= 2; ++k) {
      const double ea = comboEnergy(a, {{kS + k, 1}}), eb = comboEnergy(b, {{kS - k, 1}});
      const double m = std::max(ea, eb);
      EXPECT_LE(m > 0 ? std::fabs(ea - eb) / m : 0.0, 1e-6) << off << " k " << k;
    }
  }
}

// Confidence 0: S0 is the SC lane bit for bit and every other sector is exactly 0.
TEST(sector, ConfidenceZeroLeavesTheCentreLane) {
  std::vector<float> l, r;
  mixture(l, r);
  Opts o;
  o.ceiling = 0.0f;
  const busrun::Run run = busrun::run(l, r, o);
  ASSERT_GT(run.sectorHops.back(), 0);
  for (size_t a = 48000; a < run.lanes[0].size(); ++a)
    ASSERT_EQ(bits(run.lanes[kS][a]), bits(run.lanes[kSC][a])) << a;
  size_t nonzero = 0;
  for (int k : {-2, -1, 1, 2})
    for (float v : run.lanes[size_t(kS + k)]) nonzero += v != 0.0f;
  EXPECT_EQ(nonzero, 0u);
  float eL = 0;
  for (size_t a = 48000; a < run.lanes[0].size(); ++a)
    eL = std::max(eL, std::fabs(run.lanes[kDL][a] - run.lanes[kSL][a]));
  EXPECT_LT(eL, 1e-5f);
}

// The confidence law, band by band and hop by hop, on a stimulus that visits silence, a hard
// pan, the hysteresis zone, uncorrelated noise and the other side.
TEST(sector, ConfidenceLawHoldsOnEveryBandHop) {
  const size_t n = 374400;
  const auto X = noise(int(n), 0xC1A3A1, 0.1f), Y = noise(int(n), 0xC1A3A2, 0.1f);
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  struct Seg {
    double sec;
    int kind;  // 0 silence, 1 panned, 2 uncorrelated
    float p, g;
  } segs[] = {{0.3, 0, 0, 0},   {0.5, 1, 1, 3e-7f},   {2, 0, 0, 0},   {1, 1, 1, 0.1f},
              {1, 1, 0.87f, 0.1f}, {1, 2, 0, 0}, {1, 1, 0.87f, 0.1f}, {1, 1, -0.95f, 0.1f}};
  size_t at = 0;
  for (const Seg& s : segs) {
    const size_t len = size_t(s.sec * 48000);
    for (size_t i = at; i < at + len && i < n; ++i) {
      if (s.kind == 1) {
        l[i] = (s.g * float(std::sqrt((1 + s.p) / 2)) / 0.1f) * X[i];
        r[i] = (s.g * float(std::sqrt((1 - s.p) / 2)) / 0.1f) * X[i];
      } else if (s.kind == 2) {
        l[i] = X[i];
        r[i] = Y[i];
      }
    }
    at += len;
  }
  for (float ceiling : {1.0f, 0.6f}) {
    Opts o;
    o.ceiling = ceiling;
    o.probe = false;
    o.captureBands = o.captureSnaps = true;
    const busrun::Run run = busrun::run(l, r, o);
    int64_t prevHops = 0;
    std::vector<bool> prevGate;
    std::vector<float> prevC;
    int violations = 0, analysed = 0, mismatch = 0;
    int gateSet = 0, gateClear = 0, held = 0, silentAfterSet = 0, rise = 0, fall = 0;
    float cMax = 0, engageMax = 0;
    for (size_t h = 0; h < run.bands.size(); ++h) {
      if (run.sectorHops[h] <= prevHops) continue;
      prevHops = run.sectorHops[h];
      const auto& sb = run.bands[h];
      const size_t nb = sb.c.size();
      if (prevGate.empty()) {
        prevGate.assign(nb, false);
        prevC.assign(nb, 0.0f);
      }
      const bool first = analysed == 0;
      ++analysed;
      ASSERT_TRUE(run.snaps[h].has_value());
      for (size_t j = 0; j < nb; ++j) {
        float pi = sb.pi[j], en = sb.en[j], ic = sb.ic[j];
        if (int(j) < sb.sceneBands) {
          const auto& s = *run.snaps[h];
          mismatch += bits(pi) != bits(s.pi[j]) || bits(en) != bits(s.energy[j]) ||
                      bits(ic) != bits(s.ic[j]);
        }
        const bool silent = !(std::isfinite(en) && en > 1e-12f);
        const float api = std::fabs(pi);
        const bool gate = sb.gate[j];
        if (silent) {
          violations += gate;
          silentAfterSet += prevGate[j];
        } else if (api > 0.9f) {
          ++gateSet;
          violations += !gate;
        } else if (api < 0.84999996f) {
          ++gateClear;
          violations += gate;
        } else {
          ++held;
          violations += gate != prevGate[j];
        }
        const float c = sb.c[j], cs = sb.cState[j];
        violations += !(c >= 0 && c <= ceiling);
        cMax = std::max(cMax, c);
        if (first) {
          engageMax = std::max(engageMax, cs);
          violations += cs > 0.5f;
        }
        const float q = gate ? 1.0f : (silent ? 0.0f : ic), p = prevC[j];
        if (q > p) {
          ++rise;
          violations += !(cs >= p - 1e-6f && cs <= 0.5f * p + 0.5f * q + 1e-6f);
        } else if (q < p) {
          ++fall;
          violations += !(cs >= 0.9f * p + 0.1f * q - 1e-6f && cs <= p + 1e-6f);
        } else {
          violations += cs != p;
        }
        prevGate[j] = gate;
        prevC[j] = cs;
      }
    }
    EXPECT_EQ(violations, 0) << ceiling;
    EXPECT_EQ(mismatch, 0);
    EXPECT_GT(analysed, 1000);
    for (int count : {gateSet, gateClear, held, silentAfterSet, rise, fall}) EXPECT_GT(count, 0);
    EXPECT_EQ(cMax, ceiling);
    EXPECT_LE(engageMax, 0.5f);
  }
}

// Off → fade to exactly 0 (all twelve sector-buffer lanes silent from then on); a later
// engage is identical to a first engage.
TEST(sector, SwitchLifecycleAndFade) {
  std::vector<float> l, r;
  mixture(l, r);
  Opts o;
  o.captureBands = true;
  o.sectorsOn = false;
  const busrun::Run a = busrun::run(l, r, o, [](int h, ExtractionBus& bus) {
    if (h == 350) bus.sectorFlag.store(true);
  });
  o.sectorsOn = true;
  const busrun::Run b = busrun::run(l, r, o, [](int h, ExtractionBus& bus) {
    if (h == 150) bus.sectorFlag.store(false);
    if (h == 350) bus.sectorFlag.store(true);
  });
  // The fade: 0.05 of the way per hop, snapped; 135 hops either way.
  int fadeIn = -1, fadeZero = -1;
  for (int h = 0; h < 150; ++h)
    if (b.mix[size_t(h)] == 1.0f && fadeIn < 0) fadeIn = h;
  for (int h = 150; h < 350; ++h)
    if (b.mix[size_t(h)] == 0.0f && fadeZero < 0) fadeZero = h;
  EXPECT_EQ(fadeIn, 134);
  EXPECT_EQ(fadeZero, 150 + 134);
  for (int lane = 12; lane < 24; ++lane) {
    for (size_t s = size_t(fadeZero) * 256; s < 350 * 256; ++s)
      ASSERT_EQ(b.lanes[size_t(lane)][s], 0.0f) << lane;
    const size_t from = 350 * 256;
    EXPECT_EQ(std::memcmp(a.lanes[size_t(lane)].data() + from, b.lanes[size_t(lane)].data() + from,
                          (a.lanes[0].size() - from) * 4),
              0)
        << lane;
  }
  for (const auto* run : {&a, &b}) {
    const auto& sb = run->bands[350];
    EXPECT_LE(*std::max_element(sb.cState.begin(), sb.cState.end()), 0.5f);
  }
  EXPECT_EQ(a.sectorHops[349], 0);
  EXPECT_FALSE(a.live[349]);
  EXPECT_TRUE(a.live[350]);
}

// Calls of one, two and four hops hand out the same sector lanes through an engage, a fade-out
// to silence (the lanes' copies are skipped while silent) and a second engage.
TEST(sector, LanesIndependentOfCallSizeThroughTheSwitches) {
  std::vector<float> l, r;
  mixture(l, r);
  auto schedule = [](int h, ExtractionBus& bus) { bus.sectorFlag.store(h < 200 || h >= 440); };
  Opts o;
  const busrun::Run ref = busrun::run(l, r, o, schedule);
  // Playing in both engaged stretches, silent from the end of the fade-out to the second engage.
  int fadeZero = -1;
  for (int h = 200; h < 440 && fadeZero < 0; ++h)
    if (ref.mix[size_t(h)] == 0.0f) fadeZero = h;
  ASSERT_GT(fadeZero, 0);
  auto energy = [&](size_t from, size_t to) {
    double e = 0;
    for (int lane = 12; lane < 24; ++lane)
      for (size_t s = from; s < to; ++s) e += double(ref.lanes[size_t(lane)][s]) * ref.lanes[size_t(lane)][s];
    return e;
  };
  EXPECT_GT(energy(100 * 256, 200 * 256), 0.0);
  EXPECT_EQ(energy(size_t(fadeZero) * 256, 440 * 256), 0.0);
  EXPECT_GT(energy(500 * 256, 700 * 256), 0.0);
  for (int call : {512, 1024}) {
    o.call = call;
    const busrun::Run b = busrun::run(l, r, o, schedule);
    const size_t n = b.lanes[0].size();
    ASSERT_GT(n, 700u * 256);
    for (int lane = 0; lane < 24; ++lane)
      EXPECT_EQ(std::memcmp(ref.lanes[size_t(lane)].data(), b.lanes[size_t(lane)].data(), n * 4), 0)
          << "lane " << lane << " call " << call;
  }
}

// With the statistics off the sectors stop at once (lanes exactly 0) and resume after the
// statistics' hold with a fresh confidence.
TEST(sector, StatisticsOffStopsTheSectors) {
  const size_t n = 256000;
  const auto X = noise(int(n), 0xD15C1, 0.1f), Y = noise(int(n), 0xD15C2, 0.1f),
             Z = noise(int(n), 0xD15C3, 0.1f);
  std::vector<float> l(n), r(n);
  for (size_t i = 0; i < n; ++i) {
    l[i] = X[i] + 0.4f * Y[i];
    r[i] = 0.5f * X[i] + 0.4f * Z[i];
  }
  Opts o;
  o.captureBands = true;
  const busrun::Run run = busrun::run(l, r, o, [](int h, ExtractionBus& bus) {
    bus.sceneStatsOn.store(!(h >= 300 && h <= 599));
  });
  for (int h = 300; h <= 599; ++h) {
    EXPECT_EQ(run.sectorHops[size_t(h)], run.sectorHops[299]);
    EXPECT_FALSE(run.live[size_t(h)]);
    for (int lane = 12; lane < 24; ++lane)
      for (size_t s = size_t(h) * 256; s < size_t(h + 1) * 256; ++s)
        ASSERT_EQ(run.lanes[size_t(lane)][s], 0.0f);
  }
  int again = -1;
  for (int h = 600; h < 1000 && again < 0; ++h)
    if (run.live[size_t(h)]) again = h;
  EXPECT_EQ(again, 600 + ExtractionBus::kSceneResumeHold);
  const auto& sb = run.bands[size_t(again)];
  EXPECT_LE(*std::max_element(sb.cState.begin(), sb.cState.end()), 0.5f);
  bool nonzero = false;
  for (size_t s = 900 * 256; s < 901 * 256; ++s) nonzero |= run.lanes[kS][s] != 0.0f;
  EXPECT_TRUE(nonzero);
}

TEST(sector, BandLayoutOnAFreshBus) {
  ExtractionBus bus(48000);
  const auto sb = bus.harnessSectorBands();
  EXPECT_EQ(sb.sceneBands, 38);
  ASSERT_GT(sb.lo.size(), 38u);
  EXPECT_EQ(sb.hi.back(), 513);
  for (size_t j = 1; j < sb.lo.size(); ++j) EXPECT_EQ(sb.lo[j], sb.hi[j - 1]);
  for (float c : sb.c) EXPECT_EQ(c, 0.0f);
  // The sector buffer is one block, lanes 4096 samples apart, getters clamped.
  EXPECT_EQ(bus.srcSector(-2), bus.secBuf());
  EXPECT_EQ(bus.srcSector(-7), bus.secBuf());
  EXPECT_EQ(bus.srcSector(2), bus.secBuf() + 4 * 4096);
  EXPECT_EQ(bus.srcDL(), bus.secBuf() + 5 * 4096);
  EXPECT_EQ(bus.srcDR(), bus.secBuf() + 6 * 4096);
  EXPECT_EQ(bus.srcSectorR(-2), bus.secBuf() + 7 * 4096);
  EXPECT_EQ(bus.srcSectorR(9), bus.secBuf() + 11 * 4096);
  // The ceiling is stored clamped.
  bus.setSectorCeiling(std::nanf(""));
  EXPECT_EQ(bus.sectorCeiling(), 0.0f);
  bus.setSectorCeiling(3.0f);
  EXPECT_EQ(bus.sectorCeiling(), 1.0f);
  bus.setSectorCeiling(-1.0f);
  EXPECT_EQ(bus.sectorCeiling(), 0.0f);
}
