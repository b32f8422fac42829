// DiffuseEval's fixtures, signals, spectral measures and band helpers.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/common/EvalRate.hpp"
#include "evaluation/rendereval/LayoutRenderEvalHAdd.hpp"
#include "evaluation/corpus/SeparationCorpus.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/Text.hpp"
#include "platform/dsp/RealDFT.hpp"
#include "platform/dsp/RealDFTPlans.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/LayoutDiffuse.hpp"

namespace DiffuseEval {

namespace {

// The two factors put the edges a sixth of an octave either side of the centre. The upper edge of
// one band is therefore the lower edge of the next, whose centre is 2^(1/3) higher.
constexpr double kLowFactor = 0.8908987181403393;   // 2^(−1/6)
constexpr double kHighFactor = 1.122462048309373;   // 2^(1/6)
constexpr double kBin1024 = kRate / 1024;           // 46.875 Hz
constexpr int kBig = 16384;
constexpr double kBin16384 = kRate / kBig;          // 2.9296875 Hz

// The 16384-point packed spectrum of the first 16384 samples of x (zero-padded).
void bigSpectrum(const std::vector<float>& x, std::vector<float>& re, std::vector<float>& im) {
  // Even samples go to one half-length array and odd ones to the other, the input form of a packed
  // real transform: x[5] lands in od[2]. The arrays start at zero, which pads short input; samples
  // from 16384 on are ignored.
  std::vector<float> er(kBig / 2, 0.0f), od(kBig / 2, 0.0f);
  const size_t n = std::min(x.size(), size_t(kBig));
  for (size_t i = 0; i < n; ++i) (i % 2 == 0 ? er : od)[i / 2] = x[i];
  re.assign(kBig / 2, 0.0f);
  im.assign(kBig / 2, 0.0f);
  RealDFTPlans::forThread(kBig)->forward(er.data(), od.data(), re.data(), im.data());
}

// The factor 0.25 equals halving the transform's amplitude before squaring. Callers keep k between
// 1 and kBig/2 − 1, because bin 0 of a packed spectrum holds DC and Nyquist together and is no
// ordinary complex bin.
double binPower(const std::vector<float>& re, const std::vector<float>& im, int k) {
  return (double(re[size_t(k)]) * re[size_t(k)] + double(im[size_t(k)]) * im[size_t(k)]) * 0.25;
}

}  // namespace

// Builds third-octave bands as inclusive bin ranges of a 1024-point spectrum. At 2000 Hz the edges
// fall at 38.01 and 47.89 bins, giving 39 to 47, and the next band starts at 48.
Bands thirds(double from, double to) {
  Bands out;
  int i = 0;
  double fc = from;
  // The small tolerance keeps a last centre that rounding has pushed just above to, such as 16000
  // reached from 2000 in nine steps.
  while (fc <= to * 1.0001) {
    const int lo = std::max(1, int(std::ceil(fc * kLowFactor / kBin1024)));
    // Forces at least one bin per band where the bands are narrower than the bin spacing. At 63 Hz
    // the edges are 1.20 and 1.51 bins, so lo is 2, the raw hi is 1, and the band becomes bin 2
    // alone; its neighbour at 79 Hz uses the same bin.
    const int hi = std::max(lo, std::min(511, int(std::floor(fc * kHighFactor / kBin1024))));
    out.push_back({fc, lo, hi});
    ++i;
    // Computed afresh from the first centre, so rounding errors don't build up from band to band.
    fc = from * std::pow(2.0, double(i) / 3.0);
  }
  return out;
}

// Built on first use and then shared by reference. The centres climb from 50 in thirds of an
// octave, so the last one is 12800 Hz; the next, about 16127, is beyond the limit.
const Bands& wide() {
  static const Bands table = thirds(50, 16000);
  return table;
}

const Bands& hf() {
  static const Bands table = thirds(2000, 16000);
  return table;
}

LayoutRenderEval::Fix closePair() {
  LayoutRenderEval::Fix f = LayoutRenderEval::five();
  for (LayoutDev& d : f.devs) {
    // Replaces the whole device, not just its angle, while keeping its place in the list, so the
    // lane order of the room stays the same.
    if (d.uid == "L2") d = LayoutDev{"L2", {{Role::L}}, 30, false, -24.0};
  }
  f.id = "R5c";
  f.name = "R5 with L2 drawn at −24° (6° from L: inside the 10° pair trigger)";
  return f;
}

// The base devices come first and the joined ones after them, so existing lanes keep their
// indices. Throws if the join list has no J4, as the floor section would otherwise run without its
// linear room.
LayoutRenderEval::Fix rears() {
  for (const LayoutRenderEval::Join& j : LayoutRenderEval::joins()) {
    if (j.id != "J4") continue;
    LayoutRenderEval::Fix f;
    f.id = "J4+";
    f.name = "R5 + RL −110°, RR +110° (J4 joined: the floor lanes)";
    f.devs = j.base;
    f.devs.insert(f.devs.end(), j.join.begin(), j.join.end());
    return f;
  }
  throw std::logic_error("DiffuseEval::rears: no join J4");
}

std::vector<LayoutDev> threeFront() {
  return {LayoutDev{"L", {{Role::L}}, 30, false, -40.0}, LayoutDev{"C", {{Role::C}}, 30, false, 0.0},
          LayoutDev{"R", {{Role::R}}, 30, false, 40.0}};
}

LayoutRenderEval::Fix ownerLike() {
  for (const LayoutGolden::Fixture& g : LayoutGolden::fixtures()) {
    if (g.id != "F6") continue;
    return {"F6", "owner-like (LayoutGolden F6): bar [L][C][R] at role azimuths, box [RL][RR], phone [TL][TR]",
            g.devs};
  }
  throw std::logic_error("DiffuseEval::ownerLike: no golden room F6");
}

// Collects the shared joins and adds two that aim at the pair allpass: one where the trigger fires
// on a lane already playing, one where a newcomer between two lanes flips an existing sign.
std::vector<LayoutRenderEval::Join> joins() {
  std::vector<LayoutRenderEval::Join> out = LayoutRenderEval::joins();
  for (LayoutRenderEval::Join& j : LayoutRenderEval::namedHAdd()) out.push_back(std::move(j));
  out.push_back({"JP", "L2b −24° joins R5 (6° from the existing L: the pair trigger fires on an existing lane)",
                 LayoutRenderEval::five().devs, {LayoutDev{"L2b", {{Role::L}}, 30, false, -24.0}}, false});
  out.push_back({"JF",
                 "L2c −27° joins R5c (between L −30° and L2 −24°: the cluster's rank parity flips the existing L2's sign)",
                 closePair().devs, {LayoutDev{"L2c", {{Role::L}}, 30, false, -27.0}}, false});
  return out;
}

// An unknown id throws, so a misspelt programme stops the run and can't pass as silence.
LayoutGolden::Programme prog(const std::string& id) {
  for (LayoutGolden::Programme& p : LayoutGolden::programmes()) {
    if (p.id == id) return std::move(p);
  }
  throw std::logic_error("DiffuseEval::prog: no golden programme " + id);
}

// A negative duration gives empty channels. Both channels draw alternately from one generator, so
// the draw order is part of the signal: filling one channel after the other would give different
// noise for the same seed.
LayoutInput noise(double seconds, uint64_t seed) {
  const auto n = size_t(std::max(0.0, std::trunc(seconds * kRate)));
  XorShift g(seed);
  LayoutInput in;
  in.chans.assign(2, std::vector<float>(n));
  for (size_t i = 0; i < n; ++i) {
    in.chans[0][i] = 0.1f * g.bipolar();
    in.chans[1][i] = 0.1f * g.bipolar();
  }
  return in;
}

LayoutInput panAmbience() {
  const LayoutInput p = prog("pan").input;
  assert(p.chans.size() >= 2);
  const int n = p.frames();
  // Asks for 0.1 s more than needed so that rounding the duration can't leave the bed shorter than
  // the programme, which the loop below indexes up to n − 1. The fixed seed makes the result
  // repeatable.
  const SepCorpus::Bed bed = SepCorpus::ambience(double(n) / kRate + 0.1, 670494);
  LayoutInput out;
  out.chans.assign(2, std::vector<float>(size_t(n)));
  for (size_t i = 0; i < size_t(n); ++i) {
    out.chans[0][i] = p.chans[0][i] + 0.5059644f * bed.l[i];
    out.chans[1][i] = p.chans[1][i] + 0.5059644f * bed.r[i];
  }
  return out;
}

std::vector<BandDB> responseDB(const std::vector<float>& x, double from, double to) {
  std::vector<float> re, im;
  bigSpectrum(x, re, im);
  std::vector<BandDB> out;
  int i = 0;
  double fc = from;
  while (fc <= to * 1.0001) {
    const int lo = std::max(1, int(std::ceil(fc * kLowFactor / kBin16384)));
    const int hi = std::max(lo, std::min(kBig / 2 - 1, int(std::floor(fc * kHighFactor / kBin16384))));
    double sum = 0;
    for (int k = lo; k <= hi; ++k) sum += binPower(re, im, k);
    // The mean per bin, not the sum, so a flat response reads the same level in every band however
    // wide it is. The band at 1000 Hz averages bins 305 to 383, 79 in all.
    const double power = sum / double(hi - lo + 1);
    out.push_back({fc, power <= 1e-30 ? -300.0 : 10.0 * std::log10(power)});
    ++i;
    fc = from * std::pow(2.0, double(i) / 3.0);
  }
  return out;
}

BinsDB binsDB(const std::vector<float>& x, double from, double to) {
  std::vector<float> re, im;
  bigSpectrum(x, re, im);
  const int lo = std::max(1, int(std::ceil(from / kBin16384)));
  const int hi = std::min(kBig / 2 - 1, int(std::floor(to / kBin16384)));
  // NaN marks "nothing seen yet", so the first bin sets both extremes. If the range holds no bin
  // at all, all four fields stay NaN.
  BinsDB b{NAN, NAN, NAN, NAN};
  for (int k = lo; k <= hi; ++k) {
    const double db = 10.0 * std::log10(std::max(binPower(re, im, k), 1e-30));
    if (std::isnan(b.min) || db < b.min) b.min = db, b.fMin = k * kBin16384;
    if (std::isnan(b.max) || db > b.max) b.max = db, b.fMax = k * kBin16384;
  }
  return b;
}

// Splits the signal with four one-pole low-passes in a row, sends the remainder through an allpass
// and adds the low part back untouched. Samples before from are copied as they are, and the filter
// state starts from zero at from.
std::vector<float> apSignal(const std::vector<float>& x, float g, int from) {
  assert(from >= 0 && size_t(from) <= x.size());
  std::vector<float> out = x;
  float lp1 = 0, lp2 = 0, lp3 = 0, lp4 = 0;
  std::vector<float> ring(96, 0.0f);
  size_t pos = 0;
  for (size_t n = size_t(from); n < x.size(); ++n) {
    lp1 += 0.382f * (x[n] - lp1);
    lp2 += 0.382f * (lp1 - lp2);
    lp3 += 0.382f * (lp2 - lp3);
    lp4 += 0.382f * (lp3 - lp4);
    const float low = lp4;
    const float high = x[n] - low;
    // The slot still holds what was written 96 samples ago, so it must be read before being
    // overwritten. For a unit impulse in high and g = 0.5, v is −0.5 at once, 0.75 after 96
    // samples and 0.375 after 192.
    const float v = ring[pos] - g * high;
    ring[pos] = high + g * v;
    // The dry high part enters with weight 0: the section's full mix.
    out[n] = low + 0.0f * high + v;
    pos = pos == 95 ? 0 : pos + 1;
  }
  return out;
}

std::vector<float> apImpulse(float g, int samples) {
  std::vector<float> impulse(size_t(std::max(samples, 0)), 0.0f);
  if (!impulse.empty()) impulse[0] = 1.0f;
  return apSignal(impulse, g, 0);
}

CSpec cspec(const std::vector<float>& x, int lower, int upper) {
  constexpr int kN = 1024;
  float window[kN];
  // Divides by kN and not kN − 1: this periodic Hann window adds up to a constant when frames
  // overlap by half, as they do here.
  for (int n = 0; n < kN; ++n) window[n] = float(0.5 * (1.0 - std::cos(2.0 * M_PI * n / kN)));
  const std::shared_ptr<RealDFT> plan = RealDFTPlans::forThread(kN);
  RealDFT& dft = *plan;
  std::vector<float> er(kN / 2), od(kN / 2);
  CSpec out;
  long start = std::max(lower, 0);
  const long end = std::min(long(x.size()), long(upper));
  // Only frames lying wholly inside the range are taken. A range of 2048 samples gives three,
  // starting at 0, 512 and 1024; one under 1024 samples gives none, and hfCoherence then returns
  // no value.
  while (start + kN <= end) {
    for (int k = 0; k < kN / 2; ++k) {
      er[size_t(k)] = x[size_t(start + 2 * k)] * window[2 * k];
      od[size_t(k)] = x[size_t(start + 2 * k + 1)] * window[2 * k + 1];
    }
    std::vector<float> re(kN / 2), im(kN / 2);
    dft.forward(er.data(), od.data(), re.data(), im.data());
    out.re.push_back(std::move(re));
    out.im.push_back(std::move(im));
    start += kN / 2;
  }
  return out;
}

// Averages the coherence magnitude over the high bands. The complex cross terms are summed over
// frames and bins before the magnitude is taken, so a steady phase offset still scores 1 while
// changing phases cancel towards 0.
std::optional<double> hfCoherence(const CSpec& a, const CSpec& b) {
  const size_t frames = std::min(a.re.size(), b.re.size());
  if (frames == 0) return std::nullopt;
  double total = 0;
  for (const Band& band : hf()) {
    double saa = 0, sbb = 0, re = 0, im = 0;
    for (size_t f = 0; f < frames; ++f) {
      for (int k = band.lo; k <= band.hi; ++k) {
        const double ar = a.re[f][size_t(k)], ai = a.im[f][size_t(k)];
        const double br = b.re[f][size_t(k)], bi = b.im[f][size_t(k)];
        saa += ar * ar + ai * ai;
        sbb += br * br + bi * bi;
        re += ar * br + ai * bi;
        im += ai * br - ar * bi;
      }
    }
    // One band with too little energy in either signal voids the whole result, since its ratio
    // would be mostly rounding noise. Written as a negation so that NaN is caught as well.
    if (!(saa > 1e-14 && sbb > 1e-14)) return std::nullopt;
    total += std::hypot(re, im) / std::sqrt(saa * sbb);
  }
  return total / double(hf().size());
}

std::pair<std::vector<float>, std::vector<float>> earMix(const std::vector<std::vector<float>>& lanes,
                                                         const std::vector<double>& azimuths) {
  size_t n = 0;
  if (!lanes.empty()) {
    n = lanes[0].size();
    for (const auto& lane : lanes) n = std::min(n, lane.size());
  }
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  for (size_t i = 0; i < lanes.size() && i < azimuths.size(); ++i) {
    // Maps −90° to +90° onto a quarter circle, so the squared gains add up to 1 at each angle. At
    // 0° both ears get 0.707; at −90° the left gets 1 and the right 0. Within that range neither
    // gain is negative.
    const double theta = (azimuths[i] + 90.0) / 180.0 * M_PI * 0.5;
    const auto cl = float(std::cos(theta)), cr = float(std::sin(theta));
    for (size_t k = 0; k < n; ++k) {
      l[k] += lanes[i][k] * cl;
      r[k] += lanes[i][k] * cr;
    }
  }
  return {std::move(l), std::move(r)};
}

std::vector<float> halfSum(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(std::min(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = (a[i] + b[i]) * 0.5f;
  return out;
}

std::vector<float> minus(const std::vector<float>& a, const std::vector<float>& b) {
  return SepMetrics::diff(a, b);
}

std::vector<float> plus(const std::vector<float>& a, const std::vector<float>& b) {
  return SepMetrics::sum(a, b);
}

std::vector<std::string> bandTexts(const Bands& bands, const std::vector<double>& values) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bands.size() && i < values.size(); ++i) {
    out.push_back(Text::format("%.0f %+.2f", bands[i].fc, values[i]));
  }
  return out;
}

// Runs x through the lane's tap list block by block. With bandLimited, taps from split on are
// summed apart and smoothed by a one-pole low-pass before being added; otherwise all taps add
// directly. The output is as long as the input.
std::vector<float> filtered(const std::vector<float>& x, const HarnessSelfTest::LayoutDiffuseLane& lane,
                            bool bandLimited) {
  constexpr int kRing = LayoutDiffuse::kRing;
  constexpr int kBlock = 512;
  const std::vector<float>& gains = bandLimited ? lane.gainsBand : lane.gainsFull;
  const int taps = int(lane.delays.size());
  // A shorter gain list or a delay the ring no longer holds is a fault of the caller's lane.
  assert(gains.size() >= lane.delays.size());
  for (int d : lane.delays) {
    assert(d >= 0 && d <= kRing - kBlock);
    (void)d;
  }
  // Covers builds where assert is compiled out: the result is silence of the right length instead
  // of a read past the gains.
  if (gains.size() < lane.delays.size()) return std::vector<float>(x.size(), 0.0f);
  const int direct = bandLimited ? std::min(std::max(lane.split, 0), taps) : taps;
  const bool late = bandLimited && direct < taps;

  std::vector<float> ring(2 * size_t(kRing), 0.0f), acc(kBlock), tail(kBlock);
  std::vector<float> out;
  out.reserve(x.size());
  float y = 0;
  for (size_t b = 0; b < x.size(); b += kBlock) {
    const int n = int(std::min<size_t>(kBlock, x.size() - b));
    for (int k = 0; k < n; ++k) {
      const size_t at = (b + size_t(k)) & (kRing - 1);
      // Each sample is stored twice, kRing apart, so a block can be read in one run from any start
      // position without wrapping in the inner loop.
      ring[at] = ring[at + kRing] = x[b + size_t(k)];
    }
    const auto sum = [&](int from, int to, float* dst) {
      std::fill(dst, dst + n, 0.0f);
      for (int j = from; j < to; ++j) {
        const int d = std::clamp(lane.delays[size_t(j)], 0, kRing - kBlock);
        const float g = gains[size_t(j)];
        // In the first blocks b − d can be negative, and the mask wraps it round. With b = 0 and d
        // = 10 the read starts at kRing − 10: ten untouched zeros, then the second copy of samples
        // 0 onward, which is the delayed signal.
        const float* src = ring.data() + ((long(b) - d) & (kRing - 1));
        for (int k = 0; k < n; ++k) dst[k] += g * src[k];
      }
    };
    sum(0, direct, acc.data());
    if (late) {
      sum(direct, taps, tail.data());
      for (int k = 0; k < n; ++k) {
        // y lives outside the block loop, so the low-pass runs on across block borders; resetting
        // it for each block would leave a step every 512 samples.
        y += lane.lpA * (tail[size_t(k)] - y);
        acc[size_t(k)] += y;
      }
    }
    out.insert(out.end(), acc.begin(), acc.begin() + n);
  }
  return out;
}

std::vector<double> bandEnergy(const std::vector<float>& x, const Bands& bands) {
  const std::vector<double> p = SepMetrics::powerSpectrum(x, 0);
  std::vector<double> out;
  out.reserve(bands.size());
  for (const Band& band : bands) {
    assert(band.lo >= 0 && band.lo <= band.hi && band.hi <= 512);
    double e = 0;
    for (int k = band.lo; k <= band.hi && size_t(k) < p.size(); ++k) e += p[size_t(k)];
    out.push_back(e);
  }
  return out;
}

std::vector<double> bandRatiosDB(const std::vector<double>& a, const std::vector<double>& b) {
  // Both energies are raised to the same minimum, so silence against silence gives 0 dB, and
  // silence on one side gives a large finite figure instead of infinity or NaN.
  const auto floor = [](double v) { return v <= 1e-30 ? 1e-30 : v; };
  std::vector<double> out(std::min(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = 10.0 * std::log10(floor(a[i]) / floor(b[i]));
  return out;
}

// Formats minimum, median and maximum of the finite values. format is repeated three times, so it
// must consume exactly one double. With an even count the median is the upper of the middle two:
// index 2 of 4.
std::string mmm(const std::vector<double>& values, const std::string& format) {
  std::vector<double> v;
  for (double x : values) {
    if (std::isfinite(x)) v.push_back(x);
  }
  if (v.empty()) return "—";
  std::sort(v.begin(), v.end());
  const std::string f = format + " / " + format + " / " + format;
  return Text::format(f.c_str(), v.front(), v[v.size() / 2], v.back());
}

}  // namespace DiffuseEval
