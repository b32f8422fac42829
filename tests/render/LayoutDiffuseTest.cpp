#include "render/LayoutDiffuse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "render/LayoutHFAllpass.hpp"

namespace {

// The filter as a plain FIR (and its band-limited form: head taps plus the low-passed tail),
// fed x whole.
std::vector<float> naive(const std::vector<float>& x, const LayoutDiffuse::Filter& f, bool band) {
  std::vector<float> out(x.size(), 0.f);
  const int head = band ? std::min(f.split, f.count) : f.count;
  const auto& g = band ? f.gainsBand : f.gainsFull;
  float s = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    float acc = 0, tail = 0;
    for (int k = 0; k < f.count; ++k) {
      const long i = long(n) - f.delays[size_t(k)];
      const float v = i >= 0 ? g[size_t(k)] * x[size_t(i)] : 0.f;
      (k < head ? acc : tail) += v;
    }
    if (band && head < f.count) {
      s += f.lpA * (tail - s);
      acc += s;
    }
    out[n] = acc;
  }
  return out;
}

// Runs the kernel routine over x in blocks of the given sizes (cycled).
std::vector<float> blocked(const std::vector<float>& x, const LayoutDiffuse::Filter& f, bool band,
                           const std::vector<int>& sizes) {
  std::vector<float> ring(2 * LayoutDiffuse::kRing, 0.f), out(x.size()), tmp(4096), tail(4096);
  float lp = 0;
  size_t at = 0, b = 0;
  while (at < x.size()) {
    const int n = int(std::min<size_t>(size_t(sizes[b++ % sizes.size()]), x.size() - at));
    LayoutDiffuse::push(ring.data(), int(at % LayoutDiffuse::kRing), x.data() + at, n);
    LayoutDiffuse::apply(ring.data(), int(at % LayoutDiffuse::kRing), n, f.delays.data(),
                         (band ? f.gainsBand : f.gainsFull).data(), f.count, f.split, f.lpA, band, lp,
                         tmp.data(), tail.data());
    std::copy(tmp.begin(), tmp.begin() + n, out.begin() + long(at));
    at += size_t(n);
  }
  return out;
}

double energy(const std::vector<float>& v) {
  double e = 0;
  for (float s : v) e += double(s) * s;
  return e;
}

}  // namespace

TEST(layout_diffuse, DeviceSeedIsFnv1a64OfTheUid) {
  EXPECT_EQ(LayoutDiffuse::deviceSeed(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(LayoutDiffuse::deviceSeed("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(LayoutDiffuse::deviceSeed("foobar"), 0x85944171f73967e8ull);
  EXPECT_NE(LayoutDiffuse::channelSeed("dev", 0), LayoutDiffuse::channelSeed("dev", 1));
  EXPECT_EQ(LayoutDiffuse::rearFloorRho(), 0.10471285f);
}

TEST(layout_diffuse, FloorGainIsTheRemainderUnderTheFloor) {
  const float rho = LayoutDiffuse::rearFloorRho();
  EXPECT_EQ(LayoutDiffuse::floorGain(rho, 1.f), 0.f);  // the additive law: own weight 1
  EXPECT_FLOAT_EQ(LayoutDiffuse::floorGain(rho, 0.f), std::sqrt(rho));
  EXPECT_FLOAT_EQ(LayoutDiffuse::floorGain(rho, 0.2f), std::sqrt(rho - 0.04f));
  EXPECT_EQ(LayoutDiffuse::floorGain(rho, 0.5f), 0.f);
}

TEST(layout_diffuse, PushWritesTheRingAndItsMirror) {
  std::vector<float> ring(2 * LayoutDiffuse::kRing, 0.f);
  const float src[3] = {1, 2, 3};
  LayoutDiffuse::push(ring.data(), LayoutDiffuse::kRing - 1, src, 3);
  EXPECT_EQ(ring[LayoutDiffuse::kRing - 1], 1.f);
  EXPECT_EQ(ring[2 * LayoutDiffuse::kRing - 1], 1.f);
  EXPECT_EQ(ring[0], 2.f);
  EXPECT_EQ(ring[LayoutDiffuse::kRing], 2.f);
  EXPECT_EQ(ring[1], 3.f);
  EXPECT_EQ(ring[LayoutDiffuse::kRing + 1], 3.f);
}

// The block routine equals the plain FIR whatever the block sizes, across the ring's wrap.
TEST(layout_diffuse, ApplyEqualsANaiveFir) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(40000);
  for (float& v : x) v = u(rng);
  const LayoutDiffuse::Filter f = LayoutDiffuse::design(LayoutDiffuse::channelSeed("dev", 0), 48000);
  for (bool band : {false, true}) {
    const std::vector<float> ref = naive(x, f, band);
    for (const auto& sizes : {std::vector<int>{512}, std::vector<int>{1, 511, 4096, 37}}) {
      const std::vector<float> got = blocked(x, f, band, sizes);
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], 1e-5f) << "band " << band << " sample " << i;
      }
    }
  }
}

TEST(layout_diffuse, DesignIsSparseShortUnitEnergyAndSeeded) {
  for (const char* uid : {"L", "C", "net:abc", "a-long-device-uid"}) {
    const LayoutDiffuse::Filter f = LayoutDiffuse::design(LayoutDiffuse::channelSeed(uid, 0), 48000);
    EXPECT_LT((f.length - 1) / 48.0, 30.0) << uid;
    // One ±1 tap per 32-sample segment.
    for (int k = 0; k < f.count; ++k) EXPECT_EQ(f.delays[size_t(k)] / 32, k) << uid;
    std::vector<float> imp(5536, 0.f);
    imp[0] = 1;
    EXPECT_NEAR(10 * std::log10(energy(blocked(imp, f, false, {512}))), 0.0, 0.1) << uid;
    EXPECT_NEAR(10 * std::log10(energy(blocked(imp, f, true, {512}))), 0.0, 0.1) << uid;
    // The envelope falls to about -30 dB over the length.
    EXPECT_NEAR(20 * std::log10(std::fabs(f.gainsFull.back() / f.gainsFull.front())), -30.0, 1.0);
    // Taps from 10 ms on form the band-limited tail.
    ASSERT_LT(f.split, f.count);
    EXPECT_GE(f.delays[size_t(f.split)], 480);
    EXPECT_LT(f.delays[size_t(f.split - 1)], 480);
  }
  const auto a = LayoutDiffuse::design(1, 48000), b = LayoutDiffuse::design(1, 48000),
             c = LayoutDiffuse::design(2, 48000);
  EXPECT_EQ(a.delays, b.delays);
  EXPECT_EQ(a.gainsFull, b.gainsFull);
  EXPECT_NE(a.gainsFull, c.gainsFull);
}

// A band-limited variant whose split covers every tap is the full filter.
TEST(layout_diffuse, SplitBeyondTheTapsIsTheFullFilter) {
  LayoutDiffuse::Filter f = LayoutDiffuse::design(3, 48000);
  f.gainsBand = f.gainsFull;
  f.split = f.count;
  std::vector<float> x(3000, 0.f);
  x[5] = 1;
  EXPECT_EQ(blocked(x, f, true, {512}), blocked(x, f, false, {512}));
}

// The high leg passes an allpass: with g = ±0.4 its energy over a long window is kept, and
// the lane's response differs between the two signs only in the high band.
TEST(layout_diffuse, PairAllpassKeepsTheHighLegsEnergy) {
  for (float g : {0.4f, -0.4f}) {
    LayoutHFAllpass ap, split;
    double eHigh = 0, eOut = 0;
    for (int n = 0; n < 20000; ++n) {
      const float x = n == 0 ? 1.f : 0.f;
      const float y = ap.process(x, g);
      // The same split alone (g = 0 would still delay the high leg): the low leg.
      split.lp1 += 0.382f * (x - split.lp1);
      split.lp2 += 0.382f * (split.lp1 - split.lp2);
      split.lp3 += 0.382f * (split.lp2 - split.lp3);
      split.lp4 += 0.382f * (split.lp3 - split.lp4);
      const float high = x - split.lp4;
      eHigh += double(high) * high;
      const float v = y - split.lp4;
      eOut += double(v) * v;
    }
    EXPECT_NEAR(eOut, eHigh, 1e-4 * eHigh) << g;
  }
  LayoutHFAllpass ap;
  ap.process(1.f, 0.4f);
  ap.reset();
  EXPECT_EQ(ap.idx, 0);
  EXPECT_EQ(ap.lp4, 0.f);
}
