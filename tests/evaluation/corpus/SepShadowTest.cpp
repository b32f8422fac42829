/*
 * Checks the offline filter that applies a mixture's recorded masks to signals of the caller's
 * choice. A probe of the mixture comes first; SepShadow::filter then takes the mixture, the voice
 * or the bed through that probe's tables, and morph blends the resulting lanes with the dry input.
 * The tables come from the probe and not from the filtered signal, so the filter is linear, which
 * lets the tests split an output lane into the voice's share and the bed's.
 */
#include "evaluation/corpus/SepShadow.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/SepProbeCase.hpp"
#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

// Square root of error energy over wanted energy. got must be at least as long as want. A silent
// want divides by zero, and the resulting NaN or infinity fails the callers' upper bound.
double relRms(const std::vector<float>& got, const std::vector<float>& want) {
  double e = 0, w = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = double(got[i]) - double(want[i]);
    e += d * d;
    w += double(want[i]) * double(want[i]);
  }
  return std::sqrt(e / w);
}

std::vector<float> add(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> s(a.size());
  for (size_t i = 0; i < a.size(); ++i) s[i] = a[i] + b[i];
  return s;
}

// Built on first use and then shared, as more than one test needs it. It holds the mixture's
// tables whichever part is later filtered with it.
const SepBusProbe& caseProbe() {
  static const SepBusProbe p = SepBusProbe::run(speechOverBed10s().l, speechOverBed10s().r, false);
  return p;
}

TEST(SepShadow, TransformPairRebuildsTheSignal) {
  XorShift g(11);
  std::vector<float> x(20000);
  for (auto& v : x) v = g.bipolar();
  std::vector<float> y(x.size(), 0.0f);
  SepSTFT stft;
  std::vector<float> re(513), im(513);
  // With 513 bins a frame has 1024 samples, so at steps of 256 four frames overlap on a sample.
  // The first one reaches just samples 0 to 255 and the last ones run past the end, so both calls
  // have to accept positions outside the signal.
  for (long start = -768; start < long(x.size()); start += 256) {
    stft.forward(x, start, re.data(), im.data());
    // The spectrum of a real signal has no imaginary part at bin 0 and at half the sample rate,
    // bin 512.
    EXPECT_EQ(im[0], 0.0f);
    EXPECT_EQ(im[512], 0.0f);
    stft.inverseAdd(re.data(), im.data(), y, start);
  }
  const std::vector<float> mid(x.begin() + 768, x.end() - 768), got(y.begin() + 768, y.end() - 768);
  EXPECT_LE(relRms(got, mid), 1e-6);
}

TEST(SepShadow, ShortProbesGiveEmptyLanes) {
  const std::vector<float> x(1000, 0.1f);
  const SepBusProbe p = SepBusProbe::run(x, x, false);
  ASSERT_EQ(p.hops, 3);
  const SepLanes lanes = SepShadow::filter(x, x, p);
  EXPECT_TRUE(lanes.c.empty());
  EXPECT_TRUE(lanes.sl.empty());
  EXPECT_TRUE(lanes.sr.empty());

  const std::vector<float> y(4096, 0.1f);
  SepBusProbe cut = SepBusProbe::run(y, y, false);
  // A single value missing from one table must give empty lanes, not a read past its end.
  cut.sinP.resize(cut.sinP.size() - 1);
  EXPECT_TRUE(SepShadow::filter(y, y, cut).c.empty()) << "tables short of the hops";
}

TEST(SepShadow, PartsAddUpToTheMixture) {
  const auto& c = speechOverBed10s();
  const SepLanes mix = SepShadow::filter(c.l, c.r, caseProbe());
  const SepLanes src = SepShadow::filter(c.pL, c.pR, caseProbe());
  const SepLanes bed = SepShadow::filter(c.aL, c.aR, caseProbe());
  ASSERT_EQ(mix.c.size(), 479232u);
  EXPECT_LE(relRms(add(src.c, bed.c), mix.c), 1e-6);
  EXPECT_LE(relRms(add(src.sl, bed.sl), mix.sl), 1e-6);
  EXPECT_LE(relRms(add(src.sr, bed.sr), mix.sr), 1e-6);
}

TEST(SepShadow, MixtureShadowReproducesTheBusLanes) {
  const auto& c = speechOverBed10s();
  const SepBusProbe& p = caseProbe();
  const SepLanes mix = SepShadow::filter(c.l, c.r, p);
  const struct {
    const char* name;
    const std::vector<float>& shadow;
    const std::vector<float>& bus;
  } lanes[] = {{"SC", mix.c, p.outC}, {"SL", mix.sl, p.outSL}, {"SR", mix.sr, p.outSR}};
  for (const auto& ln : lanes) {
    // -60 dB means an error of a millionth of the lane's energy. The bus lanes begin with the
    // latency; alignedLane removes it, so both start at the same input sample.
    const double db = SepMetrics::identityDB({ln.shadow}, p.alignedLane(ln.bus), 0);
    RecordProperty(std::string("identityDB_") + ln.name, std::to_string(db));
    EXPECT_LE(db, -60.0) << ln.name;
  }
}

TEST(SepShadow, MorphEnds) {
  // The lanes have a fourth sample that the inputs lack, so no 9 from that place may reach the
  // result.
  const SepLanes lanes{{1, 2, 3, 9}, {4, 5, 6, 9}, {7, 8, 9, 9}};
  const std::vector<float> l{0.5f, -1, 2}, r{1.5f, 1, 0};
  const SepLanes wet = SepShadow::morph(lanes, l, r, 1.0f);
  EXPECT_EQ(wet.c, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(wet.sl, (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(wet.sr, (std::vector<float>{7, 8, 9}));
  // At 0 the centre is the mid signal, (0.5 + 1.5) / 2 = 1 for the first sample, and the sides are
  // the inputs themselves.
  const SepLanes dry = SepShadow::morph(lanes, l, r, 0.0f);
  EXPECT_EQ(dry.c, (std::vector<float>{1, 0, 1}));
  EXPECT_EQ(dry.sl, l);
  EXPECT_EQ(dry.sr, r);
  const SepLanes shortSides{{1, 2, 3}, {4}, {7, 8}};
  EXPECT_EQ(SepShadow::morph(shortSides, l, r, 1.0f).c.size(), 1u);
}

// White voice in both channels over independent white sides has no time-frequency sparsity to
// exploit, so the separated centre cannot beat the plain mid signal; it must not fall below it
// either. It did when the slow cross-spectrum averaged too briefly: its phase, which turns R
// onto L in the centre, followed each hop's noise, lining the sides up and turning part of the
// voice out.
TEST(SepShadow, CentreOfWhiteVoiceOverWhiteSidesKeepsTheMidSelectivity) {
  XorShift gv, gl, gr;
  gv.s = 3298;
  gl.s = 3299;
  gr.s = 3300;
  std::vector<float> v, sL, sR, l, r;
  for (int i = 0; i < 4 * 48000; ++i) {
    v.push_back(0.15f * gv.bipolar());
    sL.push_back(0.15f * gl.bipolar());
    sR.push_back(0.15f * gr.bipolar());
    l.push_back(v.back() + sL.back());
    r.push_back(v.back() + sR.back());
  }
  // The masks come from the mixture; voice and sides then pass through them apart, so the energy
  // of each in the centre can be measured.
  const SepBusProbe p = SepBusProbe::run(l, r, false);
  const SepLanes V = SepShadow::filter(v, v, p), S = SepShadow::filter(sL, sR, p);
  const auto energyFrom1s = [&](const std::vector<float>& x) {
    double e = 0;
    for (size_t i = 48000; i < size_t(p.length()); ++i) e += double(x[i]) * double(x[i]);
    return e;
  };
  double sel[3];
  const float seps[3] = {0.0f, 0.5f, 1.0f};
  for (int k = 0; k < 3; ++k) {
    const SepLanes mV = SepShadow::morph(V, v, v, seps[k]), mS = SepShadow::morph(S, sL, sR, seps[k]);
    sel[k] = 10 * std::log10(energyFrom1s(mV.c) / energyFrom1s(mS.c));
  }
  EXPECT_NEAR(sel[0], 3.0, 0.1);  // the mid signal: voice against half the sides' power
  EXPECT_GT(sel[1], sel[0] - 0.15);
  EXPECT_GT(sel[2], sel[0] - 0.15);
}

}  // namespace
