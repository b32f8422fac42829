/*
 * Renders each corpus item through several speaker layouts at separation 0 and 1 and reports what
 * changes per lane, in the sum, in balance and in cues. Fixture devices become engine state, a
 * render gives one lane per channel, and the measures then compare those lanes with the dry input
 * cut by the same warm-up. Lanes, names and azimuths are matched by position, so device and
 * channel order must agree across the topology builders, the renderer and the azimuth table. Lines
 * are written as they arise and also kept for the returned text.
 */
#include "diagnostics/reports/TopologyDiag.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "diagnostics/reports/ArraySumDiag.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "platform/ReportText.hpp"
#include "render/SignalLevel.hpp"

namespace TopologyDiag {

namespace {

constexpr int kFs = 48000;
constexpr int kSkip = 24000;  // 0.5 s warm-up
constexpr double kLoud = 0.7596273506637168;

// The standard fixture device with the fixture's channels, voicing and built-in flag.
DeviceRenderState deviceState(const Dev& d) {
  std::vector<RoleSet> roles;
  for (const Chan& c : d.chans) {
    RoleSet set;
    for (Role role : c.roles) set.insert(role);
    roles.push_back(set);
  }
  DeviceRenderState s = RealEngineFixtures::device(d.uid, RealEngineFixtures::channels(roles));
  // Trims are set afterwards because the channels above are built from the role sets alone;
  // channel k of the fixture must stay channel k of the state.
  for (size_t k = 0; k < d.chans.size(); ++k) s.channels[k].trimDB = d.chans[k].trimDB;
  s.dsp = d.dsp;
  s.builtin = d.builtin;
  return s;
}

std::string laneName(const Dev& d, size_t k) {
  std::string roles;
  for (Role role : d.chans[k].roles) {
    if (!roles.empty()) roles += "+";
    roles += std::string(toRaw(role));
  }
  // Gives, for example, "clean_L#1[L]t+0.0". Roles appear in the order the fixture lists them, and
  // the trim is rounded to one decimal.
  return d.uid + "#" + std::to_string(k + 1) + "[" + roles + ReportText::format("]t%+.1f", d.chans[k].trimDB);
}

}  // namespace

DSPParams fixtureVoicing() { return DSPParams{kLoud, 1.5, 0.7079761246312685, 0, 119.976723820059, 8.0, 0.55}; }

std::vector<Dev> userTopology(double builtinLoud) {
  const DSPParams v = fixtureVoicing();
  DSPParams builtin = v;
  builtin.loud = builtinLoud;
  return {
      Dev{"5A-3D-E1-07-B4-92", {{{Role::C, Role::L, Role::SUB}, 0}, {{Role::C, Role::R, Role::SUB}, 0}}, v, false},
      Dev{"JBLFlip7", {{{Role::RL, Role::SUB}, 0.007903343023254905}, {{Role::RL, Role::SUB}, 0.0496002906976738}}, v,
          false},
      Dev{"BuiltInSpeakerDevice", {{{Role::R, Role::RR}, 5.878179505813954}, {{Role::R, Role::RR}, 5.031159156976745}},
          builtin, false},
  };
}

std::vector<Dev> cleanTopology() {
  std::vector<Dev> out;
  // This order is the lane order, and azimuthsFor's five-entry list follows it: L -30, R 30, C 0,
  // RL -110, RR 110.
  for (Role role : {Role::L, Role::R, Role::C, Role::RL, Role::RR})
    out.push_back(Dev{"clean_" + std::string(toRaw(role)), {{{role}, 0}}, fixtureVoicing(), false});
  return out;
}

Rendered renderTopology(const std::vector<Dev>& devs, const std::vector<float>& l, const std::vector<float>& r,
                        double separation, int skip) {
  std::vector<DeviceRenderState> states;
  Rendered out;
  for (const Dev& d : devs) {
    states.push_back(deviceState(d));
    for (size_t k = 0; k < d.chans.size(); ++k) out.names.push_back(laneName(d, k));
  }
  EngineState st = HarnessSelfTest::harnessState(std::move(states), separation);
  // Has to be set before harnessPlanArgs reads st in the next line.
  st.levelerOn = false;
  out.lanes = HarnessSelfTest::renderBlocks(l, r, HarnessSelfTest::harnessPlanArgs(st));
  if (std::getenv("TOPO_VERBOSE")) {
    // Runs before trimLanes, so the length and peak shown here include the warm-up.
    for (size_t j = 0; j < out.lanes.size(); ++j) {
      float peak = 0;
      for (float v : out.lanes[j]) peak = std::max(peak, std::fabs(v));
      const std::string line =
          ReportText::format("    raw lane %d n=%d peak=%.6e\n", int(j), int(out.lanes[j].size()), peak);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::fflush(stderr);
  }
  HarnessSelfTest::trimLanes(out.lanes, skip);
  return out;
}

Projection projectSpan(const float* y, const float* A, const float* B, size_t n) {
  double sAA = 0, sBB = 0, sAB = 0, sAy = 0, sBy = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double a = A[i], b = B[i], v = y[i];
    sAA += a * a;
    sBB += b * b;
    sAB += a * b;
    sAy += a * v;
    sBy += b * v;
    syy += v * v;
  }
  const double det = sAA * sBB - sAB * sAB;
  // If A and B are proportional, as with identical left and right input, the determinant vanishes
  // and no single pair of weights exists. Written as negated comparisons, the tests also catch
  // NaN, which would pass a plain "less than" check.
  if (!(std::fabs(det) > 1e-12) || !(syy > 1e-14)) return {};
  Projection p;
  // Solves the 2 x 2 normal equations by Cramer's rule. For A = (1, 0), B = (0, 1) and y = (0.5,
  // 0.25), det is 1, gL is 0.5, gR is 0.25 and expl is 0.3125 / 0.3125 = 1.
  p.gL = (sAy * sBB - sBy * sAB) / det;
  p.gR = (sBy * sAA - sAy * sAB) / det;
  // For the least-squares weights this numerator equals the energy of the fitted signal; the clamp
  // removes rounding just outside 0 to 1.
  p.expl = std::clamp((p.gL * sAy + p.gR * sBy) / syy, 0.0, 1.0);
  return p;
}

Projection project(const std::vector<float>& y, const std::vector<float>& A, const std::vector<float>& B) {
  return projectSpan(y.data(), A.data(), B.data(), std::min({y.size(), A.size(), B.size()}));
}

std::vector<float> sum(const HarnessSelfTest::RenderLanes& lanes) { return HarnessSelfTest::sumLanes(lanes); }

std::pair<std::vector<float>, std::vector<float>> earMix(const HarnessSelfTest::RenderLanes& lanes,
                                                         const std::vector<double>& azimuths) {
  size_t n = lanes.empty() ? 0 : lanes.front().size();
  for (const auto& lane : lanes) n = std::min(n, lane.size());
  std::vector<float> left(n, 0.0f), right(n, 0.0f);
  // Lanes and azimuths pair up by index, and a lane without an azimuth is left out of the mix.
  for (size_t j = 0; j < lanes.size() && j < azimuths.size(); ++j) {
    // The azimuth is mapped to a pan angle: -90 gives 0 (left only), 0 gives 45 degrees (both
    // about 0.707) and -30 gives 30 degrees (left 0.866, right 0.5). The squares of the two
    // weights add up to 1, so panning keeps a lane's power.
    const double theta = (azimuths[j] + 90) / 180 * M_PI / 2;
    const float wl = float(std::cos(theta)), wr = float(std::sin(theta));
    for (size_t i = 0; i < n; ++i) {
      left[i] += wl * lanes[j][i];
      right[i] += wr * lanes[j][i];
    }
  }
  return {std::move(left), std::move(right)};
}

std::vector<double> azimuthsFor(size_t deviceCount) {
  // Six entries for the two channels of each userTopology device, in its device order. The choice
  // rests on the device count alone, so another three-device layout would get these angles too.
  if (deviceCount == 3) return {-30, 30, -110, -110, 20, 20};
  return {-30, 30, 0, -110, 110};
}

double energyDB(const std::vector<float>& x) { return SignalLevel::levelDB(x); }

double balanceDB(double sumGL, double sumGR) {
  // Twice the weight on the left reads about +6.02 dB. The floor keeps the logarithm finite, two
  // zero sums read 0 dB, and the absolute values discard polarity.
  return 20 * std::log10(std::max(std::fabs(sumGL), 1e-9) / std::max(std::fabs(sumGR), 1e-9));
}

std::vector<float> dropFirst(const std::vector<float>& x, size_t n) {
  return n < x.size() ? std::vector<float>(x.begin() + std::ptrdiff_t(n), x.end()) : std::vector<float>{};
}

void LineWriter::operator()(const std::string& line) {
  // Kept without the line feed, because text() puts the separators in when it joins the lines.
  lines_.push_back(line);
  const std::string written = line + "\n";
  std::fwrite(written.data(), 1, written.size(), out_);
  std::fflush(out_);
}

std::string LineWriter::text() const {
  RealEngineFixtures::Report joined;
  joined.lines = lines_;
  return joined.text();
}

std::string run() {
  LineWriter p;
  struct Topology {
    const char* title;
    std::vector<Dev> devs;
  };
  const Topology topologies[] = {
      {"USER (persisted, builtin loud 0.760)", userTopology(kLoud)},
      {"USER (scene 'q700c+flip7+mac', builtin loud 1.5)", userTopology(1.5)},
      {"CLEAN canonical L/R/C/RL/RR", cleanTopology()},
  };
  for (const Harness::Item& item : Harness::corpus(kFs)) {
    p("");
    p("======== ITEM: " + item.name + " ========");
    // Cut by the same kSkip as the rendered lanes, so that the projections and cue comparisons
    // below start at the same input sample.
    const std::vector<float> lRef = dropFirst(item.l, kSkip), rRef = dropFirst(item.r, kSkip);
    std::vector<float> refMid(std::min(lRef.size(), rRef.size()));
    for (size_t i = 0; i < refMid.size(); ++i) refMid[i] = (lRef[i] + rRef[i]) * 0.5f;

    for (const Topology& t : topologies) {
      p(std::string("---- topology: ") + t.title);
      // The two renders differ in separation alone, so the differences printed below come from
      // that setting.
      const Rendered r0 = renderTopology(t.devs, item.l, item.r, 0.0, kSkip);
      const Rendered r1 = renderTopology(t.devs, item.l, item.r, 1.0, kSkip);
      double sumGL0 = 0, sumGR0 = 0, sumGL1 = 0, sumGR1 = 0;
      for (size_t i = 0; i < r0.lanes.size() && i < r1.lanes.size(); ++i) {
        const double e0 = energyDB(r0.lanes[i]), e1 = energyDB(r1.lanes[i]);
        const Projection p0 = project(r0.lanes[i], lRef, rRef), p1 = project(r1.lanes[i], lRef, rRef);
        const double col = Harness::colourationDB(r0.lanes[i], r1.lanes[i]);
        p(ReportText::format("  lane %-42@ E0 %+7.2f dB  E1 %+7.2f  d %+6.2f | gL %+6.3f->%+6.3f  gR %+6.3f->%+6.3f | "
                             "expl %.2f->%.2f | col(s1 vs s0) %5.2f dB",
                             r0.names[i], e0, e1, e1 - e0, p0.gL, p1.gL, p0.gR, p1.gR, p0.expl, p1.expl, col));
        // The signed weights are added over all lanes, so lanes of opposite polarity cancel here
        // before balanceDB takes the absolute value.
        sumGL0 += p0.gL;
        sumGR0 += p0.gR;
        sumGL1 += p1.gL;
        sumGR1 += p1.gR;
      }
      const std::vector<float> s0 = sum(r0.lanes), s1 = sum(r1.lanes);
      const double es0 = energyDB(s0), es1 = energyDB(s1);
      p(ReportText::format("  SUM   E0 %+7.2f  E1 %+7.2f  d %+6.2f dB | col(s1 vs s0) %5.2f | col(s0 vs refMid) %5.2f | "
                           "col(s1 vs refMid) %5.2f",
                           es0, es1, es1 - es0, Harness::colourationDB(s0, s1), Harness::colourationDB(refMid, s0),
                           Harness::colourationDB(refMid, s1)));
      const double bal0 = balanceDB(sumGL0, sumGR0), bal1 = balanceDB(sumGL1, sumGR1);
      p(ReportText::format("  ARRAY BALANCE  sumGL %+7.3f sumGR %+7.3f  L/R %+6.2f dB (sep0)  ->  sumGL %+7.3f sumGR "
                           "%+7.3f  L/R %+6.2f dB (sep1)   SHIFT %+6.2f dB",
                           sumGL0, sumGR0, bal0, sumGL1, sumGR1, bal1, bal1 - bal0));
      const std::vector<double> az = azimuthsFor(t.devs.size());
      const auto ear0 = earMix(r0.lanes, az), ear1 = earMix(r1.lanes, az);
      // Both separations are held against the dry stereo input, not against each other; the
      // printed pair therefore shows whether separation 1 moves the cues closer to the source or
      // further away.
      const Harness::CueDeviation c0 = Harness::cueDeviation(lRef, rRef, ear0.first, ear0.second);
      const Harness::CueDeviation c1 = Harness::cueDeviation(lRef, rRef, ear1.first, ear1.second);
      const double dld0 = Harness::dld(lRef, rRef, ear0.first, ear0.second);
      const double dld1 = Harness::dld(lRef, rRef, ear1.first, ear1.second);
      p(ReportText::format("  CUES  ILDdev %5.2f->%5.2f dB  ICdev %5.3f->%5.3f  DLD %5.3f->%5.3f", c0.ildDev,
                           c1.ildDev, c0.icDev, c1.icDev, dld0, dld1));
    }
  }
  return p.text();
}

}  // namespace TopologyDiag
