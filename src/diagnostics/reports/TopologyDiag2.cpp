/*
 * Renders test programmes through fixed sets of simulated devices and turns the resulting lanes
 * into lines of figures. The run function first sweeps one to seven single-role devices, then
 * takes each corpus item through each topology twice, at separation 0 and 1, and prints the second
 * render against the first. Each lane is lined up with the source by projectLag before its left
 * and right gains are measured, while roomSum mixes the lanes through simulated rooms for the
 * loudness figures. The differences gather in lists parallel to the topologies, which the summary
 * reads after the last item.
 */
#include "diagnostics/reports/TopologyDiag2.hpp"

#include <algorithm>
#include <cmath>

#include "diagnostics/reports/TopologyDiag.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "platform/ReportText.hpp"

namespace TopologyDiag2 {

namespace {

using TopologyDiag::Chan;
using TopologyDiag::Dev;

constexpr int kTopology2Fs = 48000;
constexpr int kTopology2Skip = 24000;
constexpr int kBisectSkip = 8000;
constexpr int kMaxLag = 900;
constexpr int kMaxWindow = 96000;
// The shortest window projectLag accepts: with a maxLag of 900, y and A must each hold at least
// 4,801 + 901 = 5,702 samples, or the lane reads as all zeros.
constexpr int kMinWindow = 4801;
constexpr int kStride = 7;
constexpr uint64_t kRoomSeed = 4242;
constexpr double kTopology2Loud = 0.7596273506637168;
constexpr double kFlipTrim1 = 0.007903343023254905, kFlipTrim2 = 0.0496002906976738;
constexpr double kBuiltinTrim1 = 5.878179505813954, kBuiltinTrim2 = 5.031159156976745;

// Only the first parameter varies between devices; the rest are shared, so that differences
// between topologies come from roles, trims and this one value.
DSPParams voicing(double loud) { return DSPParams{loud, 1.5, 0.7079761246312685, 0, 119.976723820059, 0, 0.55}; }

// The bisect devices n<i>_d0 ... n<i>_d<i-1>, one role each from L, R, C, RL, RR, SUB, L.
std::vector<Dev> bisectDevices(int count) {
  // Seven entries, so count must not exceed 7, where the sweep in run stops. The last entry
  // repeats L, so the seventh device adds a second left lane rather than a new role.
  static const Role order[] = {Role::L, Role::R, Role::C, Role::RL, Role::RR, Role::SUB, Role::L};
  std::vector<Dev> out;
  for (int j = 0; j < count; ++j)
    out.push_back(Dev{"n" + std::to_string(count) + "_d" + std::to_string(j), {{{order[j]}, 0}}, voicing(1.0), false});
  return out;
}

struct Topology {
  std::string title;
  std::vector<Dev> devs;
};

// Several roles share a channel here, and C and SUB play on more than one channel. The arguments
// reach only the third device; the trims of the second are the same in every case.
std::vector<Dev> userRoles(double builtinTrim1, double builtinTrim2, double builtinLoud) {
  return {
      Dev{"D1_bt_q700c", {{{Role::C, Role::L, Role::SUB}, 0}, {{Role::C, Role::R, Role::SUB}, 0}}, voicing(kTopology2Loud), false},
      Dev{"D2_usb_flip7", {{{Role::RL, Role::SUB}, kFlipTrim1}, {{Role::RL, Role::SUB}, kFlipTrim2}}, voicing(kTopology2Loud),
          false},
      Dev{"D3_builtin", {{{Role::R, Role::RR}, builtinTrim1}, {{Role::R, Role::RR}, builtinTrim2}},
          voicing(builtinLoud), false},
  };
}

// Each of the six roles sits on exactly one channel, so no role is played twice. Only the rear
// pair takes trims.
std::vector<Dev> cleanRoles(double rearTrim1, double rearTrim2) {
  return {
      Dev{"D1_front", {{{Role::L}, 0}, {{Role::R}, 0}}, voicing(kTopology2Loud), false},
      Dev{"D2_centre", {{{Role::C}, 0}, {{Role::SUB}, 0}}, voicing(kTopology2Loud), false},
      Dev{"D3_rears", {{{Role::RL}, rearTrim1}, {{Role::RR}, rearTrim2}}, voicing(kTopology2Loud), false},
  };
}

// The cases are built to be compared in pairs: T1 and T2 differ only in the third device's trims,
// T3 and T4 only in the rear trims, and T1 and T5 only in the third device's loudness value.
std::vector<Topology> topologies() {
  return {
      {"T1 USER roles + USER trims (persisted, builtin loud .760)", userRoles(kBuiltinTrim1, kBuiltinTrim2, kTopology2Loud)},
      {"T2 USER roles + ZERO trims", userRoles(0, 0, kTopology2Loud)},
      {"T3 CLEAN roles + USER trims", cleanRoles(kBuiltinTrim1, kBuiltinTrim2)},
      {"T4 CLEAN roles + ZERO trims (canonical)", cleanRoles(0, 0)},
      {"T5 USER roles + USER trims, builtin loud 1.5 (scene)", userRoles(kBuiltinTrim1, kBuiltinTrim2, 1.5)},
  };
}

double mean(const std::vector<double>& xs) {
  if (xs.empty()) return 0;
  double s = 0;
  for (double x : xs) s += x;
  return s / double(xs.size());
}

}  // namespace

LagProjection projectLag(const std::vector<float>& y, const std::vector<float>& A, const std::vector<float>& B,
                         int maxLag) {
  // The spare maxLag + 1 samples keep y[k + j] in range at the largest lag. The arithmetic is
  // signed so that a short lane gives a negative count instead of wrapping: 500 samples with
  // maxLag 900 give -401, which takes the early return.
  const long long avail = (long long)std::min(y.size(), A.size()) - maxLag - 1;
  const int n = int(std::min<long long>(avail, kMaxWindow));
  if (n < kMinWindow) return {};
  // B has no part in the window length above, so its size is bounded here; the loop's test against
  // midLen then ends the correlation early when B is the shorter one.
  const size_t midLen = std::min({size_t(n + maxLag + 1), A.size(), B.size()});
  std::vector<float> mid(midLen);
  for (size_t i = 0; i < midLen; ++i) mid[i] = (A[i] + B[i]) * 0.5f;

  LagProjection out;
  // Starting below zero lets lag 0 win even on a silent lane, where every correlation is 0.
  double best = -1;
  for (int k = 0; k <= maxLag; ++k) {
    double c = 0;
    for (int j = 0; j < n && size_t(j) < midLen; j += kStride) c += double(y[size_t(k + j)]) * double(mid[size_t(j)]);
    // The magnitude is compared, so a lane with inverted polarity is still found at its true
    // delay.
    if (std::fabs(c) > best) {
      best = std::fabs(c);
      out.lag = k;
    }
  }
  // The gains use all samples left after the lag, not just the search window: with 10,000 samples
  // in each input and a lag of 300, the projection covers 9,700.
  const size_t m = std::min({A.size(), B.size(), y.size() - size_t(out.lag)});
  const TopologyDiag::Projection p = TopologyDiag::projectSpan(y.data() + out.lag, A.data(), B.data(), m);
  out.gL = p.gL;
  out.gR = p.gR;
  out.expl = p.expl;
  return out;
}

std::vector<float> roomSum(const HarnessSelfTest::RenderLanes& lanes, uint64_t seed0) {
  std::vector<std::vector<float>> irs;
  for (size_t i = 0; i < lanes.size(); ++i)
    irs.push_back(Harness::roomIR(seed0 + 977u * uint64_t(i), 120 + 37 * int(i), 4800));
  return Harness::simulate(lanes, irs);
}

// A NaN entry is passed over, because std::max keeps its first argument when the comparison fails.
double maxAbs(const std::vector<double>& xs) {
  double m = 0;
  for (double x : xs) m = std::max(m, std::fabs(x));
  return m;
}

// Takes the plain minimum, so when every value is a gain the result is the smallest gain: 0.5 and
// 1.2 give 0.5.
double worstLoss(const std::vector<double>& xs) {
  if (xs.empty()) return 0;
  return *std::min_element(xs.begin(), xs.end());
}

std::string run() {
  TopologyDiag::LineWriter p;
  p("== DEVICE-COUNT BISECT (clean 1-role-per-device, sep 0) ==");
  const Harness::Item film = Harness::dialogueFilm(96000, kTopology2Fs);
  for (int i = 1; i <= 7; ++i) {
    const TopologyDiag::Rendered r = TopologyDiag::renderTopology(bisectDevices(i), film.l, film.r, 0.0, kBisectSkip);
    std::string energies;
    for (const auto& lane : r.lanes) {
      if (!energies.empty()) energies += " ";
      energies += ReportText::format("%.1f", TopologyDiag::energyDB(lane));
    }
    p(ReportText::format("  devices=%d  lane energies dB: %@", i, energies));
  }

  const std::vector<Topology> tops = topologies();
  // Each list gets one entry per corpus item, holding a change from separation 0 to 1. The outer
  // vector is indexed like tops, so the two must stay in step.
  struct Lists {
    std::vector<double> dLUFS, dBalance, colour;
  };
  std::vector<Lists> lists(tops.size());
  const std::vector<Harness::Item> corpus = Harness::corpus(kTopology2Fs);
  for (const Harness::Item& item : corpus) {
    p("");
    p("======== ITEM: " + item.name + " ========");
    // The references drop the same 24,000 samples (half a second) that are passed to the renders
    // as their skip; projectLag searches only 900 samples and could not make up a larger offset.
    const std::vector<float> lRef = TopologyDiag::dropFirst(item.l, kTopology2Skip), rRef = TopologyDiag::dropFirst(item.r, kTopology2Skip);
    for (size_t t = 0; t < tops.size(); ++t) {
      const TopologyDiag::Rendered r0 = TopologyDiag::renderTopology(tops[t].devs, item.l, item.r, 0.0, kTopology2Skip);
      const TopologyDiag::Rendered r1 = TopologyDiag::renderTopology(tops[t].devs, item.l, item.r, 1.0, kTopology2Skip);
      p("---- " + tops[t].title);
      double sumGL0 = 0, sumGR0 = 0, sumGL1 = 0, sumGR1 = 0;
      for (size_t i = 0; i < r0.lanes.size() && i < r1.lanes.size(); ++i) {
        const double e0 = TopologyDiag::energyDB(r0.lanes[i]), e1 = TopologyDiag::energyDB(r1.lanes[i]);
        const LagProjection p0 = projectLag(r0.lanes[i], lRef, rRef, kMaxLag);
        const LagProjection p1 = projectLag(r1.lanes[i], lRef, rRef, kMaxLag);
        const double col = Harness::colourationDB(r0.lanes[i], r1.lanes[i]);
        p(ReportText::format("  %-34@ E %+7.2f -> %+7.2f (%+6.2f) | gL %+6.3f->%+6.3f gR %+6.3f->%+6.3f expl "
                             "%.2f->%.2f | col %5.2f dB",
                             r0.names[i], e0, e1, e1 - e0, p0.gL, p1.gL, p0.gR, p1.gR, p0.expl, p1.expl, col));
        // Each lane's own delay has already been taken out by projectLag, so the summed gains
        // compare left and right content across the array regardless of how late the lanes are.
        sumGL0 += p0.gL;
        sumGR0 += p0.gR;
        sumGL1 += p1.gL;
        sumGR1 += p1.gR;
      }
      const std::vector<float> s0 = TopologyDiag::sum(r0.lanes), s1 = TopologyDiag::sum(r1.lanes);
      // Both renders use the same seed, hence the same room responses, so a difference between the
      // two sums comes from the lanes and not from the room.
      const std::vector<float> room0 = roomSum(r0.lanes, kRoomSeed), room1 = roomSum(r1.lanes, kRoomSeed);
      const double lufs0 = Harness::integratedLUFS({room0}, std::nullopt, kTopology2Fs);
      const double lufs1 = Harness::integratedLUFS({room1}, std::nullopt, kTopology2Fs);
      const double colR = Harness::colourationDB(room0, room1);
      const double bal0 = TopologyDiag::balanceDB(sumGL0, sumGR0), bal1 = TopologyDiag::balanceDB(sumGL1, sumGR1);
      const double es0 = TopologyDiag::energyDB(s0), es1 = TopologyDiag::energyDB(s1);
      p(ReportText::format("  COHERENT SUM  %+7.2f -> %+7.2f dB (%+6.2f)", es0, es1, es1 - es0));
      p(ReportText::format("  IN-ROOM SUM   %7.2f -> %7.2f LUFS (%+6.2f LU) | colouration sep1-vs-sep0 %5.2f dB",
                           lufs0, lufs1, lufs1 - lufs0, colR));
      p(ReportText::format("  ARRAY BALANCE L/R %+7.2f dB -> %+7.2f dB   SHIFT %+7.2f dB (sumGL %+.3f->%+.3f, sumGR "
                           "%+.3f->%+.3f)",
                           bal0, bal1, bal1 - bal0, sumGL0, sumGL1, sumGR0, sumGR1));
      lists[t].dLUFS.push_back(lufs1 - lufs0);
      lists[t].dBalance.push_back(bal1 - bal0);
      lists[t].colour.push_back(colR);
    }
  }

  p("");
  p("======== SUMMARY over " + std::to_string(corpus.size()) + " corpus items ========");
  for (size_t t = 0; t < tops.size(); ++t) {
    // Magnitudes are averaged so that shifts to opposite sides do not cancel: -2 and +2 dB average
    // to 2, not 0.
    std::vector<double> absBalance;
    for (double b : lists[t].dBalance) absBalance.push_back(std::fabs(b));
    p(ReportText::format("%-56@ dLUFS mean %+6.2f LU (worst %+6.2f) | |dBalance| mean %6.2f dB (worst %6.2f) | "
                         "colouration mean %5.2f dB",
                         tops[t].title, mean(lists[t].dLUFS), worstLoss(lists[t].dLUFS), mean(absBalance),
                         maxAbs(lists[t].dBalance), mean(lists[t].colour)));
  }
  return p.text();
}

}  // namespace TopologyDiag2
