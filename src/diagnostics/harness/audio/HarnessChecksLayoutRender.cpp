// H17, H18 and H19: the rendered laws. H17 renders every corpus item into smaller and larger
// layouts at both ends of the separation and compares the loudness of the lanes both share;
// H18 compares the sum of a front pair with and without a C lane; H19 follows the sum of odd
// topologies across the separation morph.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diagnostics/harness/audio/HarnessChecksLayoutLaw.hpp"
#include "diagnostics/rendercore/HarnessRender.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/SignalLevel.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

constexpr int kRenderSkip = 24000;
constexpr double kRenderRate = 48000.0;
constexpr double kNoLane = -200.0;

// The level of the sum of the lanes that pass the filter, as long as the first lane.
double levelOfSum(const HarnessSelfTest::RenderLanes& lanes, const std::vector<RoleSet>& roles,
                  const std::function<bool(RoleSet)>& filter) {
  std::vector<float> sum(lanes.empty() ? 0 : lanes[0].size(), 0.0f);
  for (size_t k = 0; k < lanes.size() && k < roles.size(); ++k) {
    if (filter && !filter(roles[k])) continue;
    const size_t n = std::min(lanes[k].size(), sum.size());
    for (size_t i = 0; i < n; ++i) sum[i] += lanes[k][i];
  }
  return SignalLevel::levelDB(sum);
}

// The mono stimulus in both channels at separation 1, every lane summed.
double sumOf(const std::vector<float>& mono, const std::vector<RoleSet>& roles) {
  return levelOfSum(HarnessSelfTest::render(mono, mono, roles, 1.0, kRenderSkip), roles, nullptr);
}

bool holdsC(RoleSet roles) { return roles.contains(Role::C); }

// n samples of amp * (sin(w1 t) + sin(w2 t)) with t = n / 48000 and the angular frequencies
// (rad/s) in single precision.
std::vector<float> twoTones(size_t n, float amp, float w1, float w2) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = float(i) / 48000.0f;
    x[i] = amp * (std::sin(w1 * t) + std::sin(w2 * t));
  }
  return x;
}

}  // namespace

std::vector<double> laneLUFS(const Harness::Item& item, const std::vector<RoleSet>& roles, double separation) {
  std::vector<float> l = item.l, r = item.r;
  for (float& v : l) v *= 0.35f;
  for (float& v : r) v *= 0.35f;
  const HarnessSelfTest::RenderLanes lanes = HarnessSelfTest::render(l, r, roles, separation, kRenderSkip);
  std::vector<double> out;
  out.reserve(lanes.size());
  for (const std::vector<float>& lane : lanes) out.push_back(Harness::integratedLUFS({lane}, std::nullopt, kRenderRate));
  return out;
}

double sumDB(const std::vector<float>& l, const std::vector<float>& r, const std::vector<RoleSet>& roles,
             double separation, const std::function<bool(RoleSet)>& filter) {
  const HarnessSelfTest::RenderLanes lanes = HarnessSelfTest::render(l, r, roles, separation, kRenderSkip);
  if (lanes.empty()) return kNoLane;
  return levelOfSum(lanes, roles, filter);
}

Outcome additiveLaw() {
  struct LayoutPair {
    std::vector<RoleSet> smaller, larger;
  };
  const std::vector<LayoutPair> pairs = {
      {{RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::C}},
       {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::C}, RoleSet{Role::RL}, RoleSet{Role::RR}}},
      {{RoleSet{Role::L}, RoleSet{Role::R}},
       {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::RL}, RoleSet{Role::RR}}},
  };
  double worst = 0.0;
  std::string where;
  for (const Harness::Item& item : Harness::corpus(kRenderRate)) {
    for (int sep : {0, 1}) {
      for (const LayoutPair& p : pairs) {
        const std::vector<double> a = laneLUFS(item, p.smaller, double(sep));
        const std::vector<double> b = laneLUFS(item, p.larger, double(sep));
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
          const double d = std::fabs(a[i] - b[i]);
          // The first maximum wins; a NaN change takes the place once and keeps it.
          const bool nan = std::isnan(d) && !std::isnan(worst);
          if (nan || d > worst) {
            worst = d;
            where = ReportText::format("%@ sep %d lane %d", item.name, sep, int(i));
          }
        }
      }
    }
  }
  return {worst < 0.5, ReportText::format("worst existing-lane change %.2f LU (<0.5) at %@", worst, where), {}};
}

Outcome noCentreVoice() {
  // 300 + 700 Hz, the voice band the extraction carries into C.
  const std::vector<float> voice = twoTones(96000, 0.12f, 1884.9554f, 4398.2295f);
  const double noC = sumOf(voice, {RoleSet{Role::L}, RoleSet{Role::R}});
  const double withC = sumOf(voice, {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::C}});
  // The bound is the one the detail prints.
  const bool pass = std::fabs(noC - withC) < 1.5;
  return {pass, ReportText::format("no-C sum %+.2f dB vs with-C %+.2f (|Δ| < 1.5; was −27 LU: deleted)", noC, withC),
          {}};
}

Outcome morphContinuity() {
  // A 320 Hz tone common to both sides under independent noise, the left draw first.
  constexpr size_t kN = 96000;
  XorShift g;
  g.s = 45854;
  std::vector<float> l(kN), r(kN);
  for (size_t n = 0; n < kN; ++n) {
    const float e = 0.12f * std::sin(2010.6191f * (float(n) / 48000.0f));
    l[n] = e + 0.06f * g.bipolar();
    r[n] = e + 0.06f * g.bipolar();
  }
  struct Topology {
    const char* name;
    std::vector<RoleSet> roles;
  };
  const std::vector<Topology> whole = {
      {"both-sides lane, no C", {RoleSet{Role::L, Role::R}}},
      {"C-only", {RoleSet{Role::C}}},
      {"SUB-only", {RoleSet{Role::SUB}}},
      {"side-heavy", {RoleSet{Role::L}, RoleSet{Role::L}, RoleSet{Role::L}, RoleSet{Role::R}}},
  };
  const std::vector<Topology> withC = {
      {"asymmetric 3L/1R/2C",
       {RoleSet{Role::L}, RoleSet{Role::RL}, RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::C}, RoleSet{Role::C}}},
      {"both-sides lane + C", {RoleSet{Role::L, Role::R}, RoleSet{Role::C}}},
  };

  double worst = 0.0;
  std::string where;
  bool finite = true;
  double bedRise = 0.0;
  auto take = [&](double a, double b, const std::string& name) {
    finite = finite && std::isfinite(a) && std::isfinite(b);
    const double d = std::fabs(a - b);
    if (d > worst) {
      worst = d;
      where = name;
    }
  };
  for (const Topology& t : whole) take(sumDB(l, r, t.roles, 0.0), sumDB(l, r, t.roles, 1.0), t.name);
  for (const Topology& t : withC) {
    take(sumDB(l, r, t.roles, 0.0, holdsC), sumDB(l, r, t.roles, 1.0, holdsC), std::string(t.name) + " (C lanes)");
    const double d = sumDB(l, r, t.roles, 1.0) - sumDB(l, r, t.roles, 0.0);
    // max(0, d), except that a NaN rise stays NaN and then holds the figure.
    const double rise = std::isnan(d) ? d : std::max(0.0, d);
    if (std::isnan(rise) || rise > bedRise) bedRise = rise;
  }
  const bool pass = finite && worst < 1.5 && bedRise < 0.5;
  return {pass,
          ReportText::format("worst Δ across the morph %.2f dB (<1.5, %@); C+sides total drop at bed %.2f dB (<0.5)",
                             worst, where, bedRise),
          {}};
}

}  // namespace HarnessChecks
