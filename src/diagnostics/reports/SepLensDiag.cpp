/*
 * Renders the same input at separation 0 and 1 and prints how the second differs from the first,
 * which is the reference. The bus-lane section runs first because it fills a cache of lane pairs,
 * keyed by item name, that the next three sections read. The array section renders the items
 * through a fixed topology of six lanes and measures single lanes, their sum and a left/right
 * grouping; the last section sends generated noise through that topology. Labels and groups
 * address lanes by index, so they must change together with the topology.
 */
#include "diagnostics/reports/SepLensDiag.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/reports/ArraySumDiag.hpp"
#include "diagnostics/rendercore/HarnessRender.hpp"
#include "diagnostics/reports/SepLensMeasures.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "model/EngineState.hpp"
#include "platform/ReportText.hpp"
#include "render/SignalLevel.hpp"

namespace HarnessSelfTest {

namespace {

using Signal = std::vector<float>;
using ReportText::format;

constexpr double kSepLensRate = 48000;
// One second at 48 kHz. busLanes drops this much from the front of each lane, so an item must be
// longer than that to leave anything to measure.
constexpr int kSepLensSkip = 48000;
constexpr std::size_t kNoiseSamples = 288000;

// One line and a line feed to standard output, flushed at once.
void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

double level(const Signal& x) { return SignalLevel::levelDB(x); }

double lufs(const Signal& l, const Signal& r) { return Harness::integratedLUFS({l, r}, std::nullopt, kSepLensRate); }

double deltaKurt(const Signal& ref, const Signal& test) {
  return Harness::deltaKurtPI(Harness::stft(ref), Harness::stft(test), kSepLensRate);
}

// ---- sections A to D: the bus lanes ----

using LaneCache = std::map<std::string, std::pair<BusLanes, BusLanes>>;

void busLaneSection(const std::vector<Harness::Item>& items, LaneCache& cache) {
  print("=== A. BUS LANES (pure extraction, no device DSP) ===");
  print("item             lane  colour_dB  dKurtPI   E_delta_dB");
  for (const auto& item : items) {
    BusLanes a = busLanes(item.l, item.r, 0.0f, kSepLensSkip), b = busLanes(item.l, item.r, 1.0f, kSepLensSkip);
    // Member pointers let one loop body read the same lane from a and b, so a comparison cannot
    // mix two different lanes.
    const std::array<std::pair<const char*, const Signal BusLanes::*>, 3> lanes = {
        {{"L", &BusLanes::l}, {"R", &BusLanes::r}, {"C", &BusLanes::c}}};
    for (const auto& [name, lane] : lanes) {
      const Signal& x0 = a.*lane;
      const Signal& x1 = b.*lane;
      print(format("%-16@ %-4@  %8.2f  %8.4f  %9.2f", item.name, name, Harness::colourationDB(x0, x1),
                   deltaKurt(x0, x1), level(x1) - level(x0)));
    }
    const auto cues = Harness::cueDeviation(a.l, a.r, b.l, b.r);
    const double lufs0 = lufs(a.l, a.r), lufs1 = lufs(b.l, b.r);
    print(format("%-16@ sides: ildDev %.2f dB  icDev %.3f  DLD %.4f   LUFS(L/R pair) sep0 %.2f sep1 %.2f (Δ%+.2f LU)",
                 item.name, cues.ildDev, cues.icDev, Harness::dld(a.l, a.r, b.l, b.r), lufs0, lufs1, lufs1 - lufs0));
    // Must stay last in the loop: the moves take the samples out of a and b, which the lines above
    // still read. A second item of the same name would replace the first one's lanes.
    cache[item.name] = {std::move(a), std::move(b)};
  }
}

void sideResidualSection(const std::vector<Harness::Item>& items, const LaneCache& cache) {
  print("");
  print("=== B. (a) side residual — is there a broadband hole? ===");
  print("per-third-octave dB of side lane sep1 re sep0 (L then R)");
  for (const auto& item : items) {
    // at() throws std::out_of_range for an item that busLaneSection has not stored, so the same
    // item list must have gone through it before.
    const auto& [a, b] = cache.at(item.name);
    print(format("%-16@ L: ", item.name) + sdFmt(sdThirdOct(a.l, b.l)));
    print(format("%-16@ R: ", item.name) + sdFmt(sdThirdOct(a.r, b.r)));
  }
}

void centreSection(const std::vector<Harness::Item>& items, const LaneCache& cache) {
  print("");
  print("=== C. (b) extracted C vs the 0.5(L+R) it replaces ===");
  print("per-third-octave dB of C(sep1) re C(sep0)=0.5(L+R)");
  for (const auto& item : items) {
    const auto& [a, b] = cache.at(item.name);
    const ThirdOctaveComparison g = sdThirdOct(a.c, b.c);
    print(format("%-16@ C: ", item.name) + sdFmt(g));
    // Least-squares slope of the present bands over log2(fc / 1 kHz): dB per octave.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
      // An absent band is left out rather than counted as 0 dB, which would bend the fitted line.
      if (!g[i]) continue;
      const double x = std::log2(sdThirds()[i] / 1000), y = *g[i];
      n += 1;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    // At least four bands must be present. Their centres differ, so the divisor below is above
    // zero.
    if (n > 3) {
      // For y = 3, 2, 1, 0 dB at x = -3, -2, -1, 0: n = 4, sx = -6, sy = 6, sxx = 14, sxy = -14,
      // so the tilt is (-56 + 36) / (56 - 36) = -1 dB per octave.
      const double tilt = (n * sxy - sx * sy) / (n * sxx - sx * sx);
      print(format("%-16@     tilt %+.2f dB/octave, broadband %+.2f dB", item.name, tilt, level(b.c) - level(a.c)));
    }
  }
}

void pumpingSection(const std::vector<Harness::Item>& items, const LaneCache& cache) {
  print("");
  print("=== D. (c) mask pumping — C-lane short-term level modulation ===");
  print("item              sd(ΔdB) sep0   sep1    excess   >3dB hops sep0  sep1");
  for (const auto& item : items) {
    const auto& [a, b] = cache.at(item.name);
    // The material's own level changes also show in the sd at separation 0, so that figure is the
    // baseline and the printed excess is the difference from it.
    const Pumping p0 = sdPump(a.c), p1 = sdPump(b.c);
    print(format("%-16@ %10.2f %8.2f %8.2f %12.3f %6.3f", item.name, p0.sd, p1.sd, p1.sd - p0.sd, p0.p3, p1.p3));
  }
}

// ---- sections E and F: the array ----

const char* const kLaneLabels[] = {"btFront.1 [C,L,SUB]", "btFront.2 [C,R,SUB]", "jbl.1 [RL,SUB]",
                                   "jbl.2 [RL,SUB]",      "builtIn.1 [R,RR]",    "builtIn.2 [R,RR]"};

// Three speakers, two channels each: a front pair carrying voice and bass, a portable on the
// rear left with bass, and the built-in speakers on the right and rear right, 5 to 6 dB up.
std::vector<DeviceRenderState> lensTopology() {
  const DSPParams dsp{0.7596273506637168, 1.5, 0.7079761246312685, 0, 119.976723820059, 8, 0.55};
  const auto device = [&](const char* uid, ChannelRender first, ChannelRender second) {
    DeviceRenderState d;
    d.uid = uid;
    d.channels = {first, second};
    d.dsp = dsp;
    d.audible = true;
    d.presence = false;
    d.tuneFLo = 30;
    d.builtin = false;
    d.roomEQOn = true;
    d.isZone = false;
    return d;
  };
  // Each channel is given as output index, roles and trim in dB. The order fixes the lane numbers:
  // 0 and 1 are btFront, 2 and 3 jblFlip7, 4 and 5 builtIn; kLaneLabels, leftGroup and rightGroup
  // rely on it.
  return {device("btFront", {0, {Role::C, Role::L, Role::SUB}, 0}, {1, {Role::C, Role::R, Role::SUB}, 0}),
          device("jblFlip7", {0, {Role::RL, Role::SUB}, 0.007903343023254905},
                 {1, {Role::RL, Role::SUB}, 0.0496002906976738}),
          device("builtIn", {0, {Role::R, Role::RR}, 5.878179505813954}, {1, {Role::R, Role::RR}, 5.031159156976745})};
}

using Lanes = RenderLanes;

Lanes render(const Signal& l, const Signal& r, double separation) {
  return renderArray(l, r, lensTopology(), separation, kSepLensSkip);
}

Lanes pick(const Lanes& lanes, std::initializer_list<std::size_t> which) {
  Lanes out;
  for (std::size_t j : which) out.push_back(lanes.at(j));
  return out;
}
// Whole lanes are summed, so centre and bass content comes along: lane 0 (C, L, SUB) plus the two
// RL lanes 2 and 3.
Signal leftGroup(const Lanes& lanes) { return sumLanes(pick(lanes, {0, 2, 3})); }
// Lane 1 (C, R, SUB) plus the built-in lanes 4 and 5 (R, RR). Between them the two groups use each
// of the six lanes once.
Signal rightGroup(const Lanes& lanes) { return sumLanes(pick(lanes, {1, 4, 5})); }

void arraySection(const std::vector<Harness::Item>& items) {
  print("");
  print("=== E. ARRAY (user topology: btFront[C,L,SUB]/[C,R,SUB], JBL[RL,SUB]x2, builtIn[R,RR]x2 +5.88/+5.03 dB) ===");
  for (const auto& item : items) {
    print("-- " + item.name);
    const Lanes lanes0 = render(item.l, item.r, 0), lanes1 = render(item.l, item.r, 1);
    for (std::size_t j = 0; j < std::min(lanes0.size(), lanes1.size()); ++j) {
      print(format("   %-22@ E %+6.2f dB   colour %6.2f dB", kLaneLabels[j], level(lanes1[j]) - level(lanes0[j]),
                   Harness::colourationDB(lanes0[j], lanes1[j])));
    }
    const Signal sum0 = sumLanes(lanes0), sum1 = sumLanes(lanes1);
    const Signal l0 = leftGroup(lanes0), r0 = rightGroup(lanes0), l1 = leftGroup(lanes1), r1 = rightGroup(lanes1);
    const auto cues = Harness::cueDeviation(l0, r0, l1, r1);
    print(format("   ARRAY SUM  E %+6.2f dB  colour %6.2f dB  LUFS %+.2f LU  |  L/R-grouped: ildDev %.2f dB  icDev %.3f  DLD %.4f",
                 level(sum1) - level(sum0), Harness::colourationDB(sum0, sum1), lufs(l1, r1) - lufs(l0, r0),
                 cues.ildDev, cues.icDev, Harness::dld(l0, r0, l1, r1)));
    print("   ARRAY SUM thirds: " + sdFmt(sdThirdOct(sum0, sum1)));

    // Separation 1 brought to separation 0's loudness of the L/R groups.
    const double gDB = lufs(l0, r0) - lufs(l1, r1);
    // Turns dB into an amplitude factor: if separation 1 is 2 LU quieter, gDB is 2 and the gain is
    // 10^(2/20), about 1.26. One factor serves the sum and both groups, so the level difference
    // between left and right stays as it was.
    const float gain = float(std::pow(10.0, gDB / 20));
    // Takes the signal by value, so sum1, l1 and r1 keep their unscaled samples.
    const auto scaled = [gain](Signal x) {
      for (float& v : x) v *= gain;
      return x;
    };
    const Signal sum1m = scaled(sum1), l1m = scaled(l1), r1m = scaled(r1);
    const auto matched = Harness::cueDeviation(l0, r0, l1m, r1m);
    print(format("   LEVEL-MATCHED (+%.2f dB on sep1): colour %6.2f dB  ildDev %.2f dB  icDev %.3f  DLD %.4f  dKurtPI %.4f",
                 gDB, Harness::colourationDB(sum0, sum1m), matched.ildDev, matched.icDev,
                 Harness::dld(l0, r0, l1m, r1m), deltaKurt(sum0, sum1m)));
    print("   LEVEL-MATCHED thirds: " + sdFmt(sdThirdOct(sum0, sum1m)));
  }
}

Signal noise(uint64_t seed) {
  Harness::XorShift rng(seed);
  Signal x(kNoiseSamples);
  for (float& v : x) v = 0.2f * rng.bipolar();
  return x;
}

void rebalanceSection() {
  print("");
  print("=== F. centre-vs-side rebalance across the array ===");
  // Different seeds give left and right separate noise, while mono is passed as both channels.
  // Fixed seeds keep the figures repeatable.
  const Signal mono = noise(0x5EDA), left = noise(0x11), right = noise(0x22);
  // Separation 1 first, each the array sum's level.
  const auto change = [](const Signal& l, const Signal& r) {
    const double sep1 = level(sumLanes(render(l, r, 1)));
    return sep1 - level(sumLanes(render(l, r, 0)));
  };
  // A level change common to both kinds of input cancels in the difference printed below: dMono =
  // -3 dB and dSide = -1 dB give a rebalance of -2 dB.
  const double dMono = change(mono, mono);
  const double dSide = change(left, right);
  print(format("  MONO (perfectly centred) array energy sep1 \u2212 sep0 = %+.2f dB", dMono));
  print(format("  DECORRELATED (pure sides)             sep1 \u2212 sep0 = %+.2f dB", dSide));
  print(format("  centre-vs-side rebalance = %+.2f dB (negative = the array plays centred content that much quieter, "
               "relative to sides, at sep 1)",
               dMono - dSide));
  // The mono noise is rendered again because change() returns just the level difference of the
  // sums, and this table needs the single lanes.
  const Lanes lanes0 = render(mono, mono, 0), lanes1 = render(mono, mono, 1);
  for (std::size_t j = 0; j < std::min(lanes0.size(), lanes1.size()); ++j) {
    const double e0 = level(lanes0[j]), e1 = level(lanes1[j]);
    print(format("    %-22@ mono lane E: sep0 %7.2f dB  sep1 %7.2f dB  (Δ%+.2f)", kLaneLabels[j], e0, e1, e1 - e0));
  }
}

}  // namespace

std::string sepLensDiag() {
  print("SEP_DIAG — separation 0 vs 1, lens: timbre + image");
  std::string thirds = "thirds (Hz): ";
  // Uses the six-character cells and single blanks of sdFmt, so the n-th frequency here belongs to
  // the n-th figure of each thirds line.
  for (std::size_t i = 0; i < sdThirds().size(); ++i) thirds += (i ? " " : "") + format("%6.0f", sdThirds()[i]);
  print(thirds);
  print("");

  // The corpus is the same on every request: one copy serves every section.
  const std::vector<Harness::Item> items = Harness::corpus(kSepLensRate);
  LaneCache cache;
  busLaneSection(items, cache);
  sideResidualSection(items, cache);
  centreSection(items, cache);
  pumpingSection(items, cache);
  arraySection(items);
  rebalanceSection();
  return "";
}

}  // namespace HarnessSelfTest
