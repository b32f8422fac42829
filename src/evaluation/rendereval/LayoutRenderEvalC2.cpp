/*
 * Measures how strongly each lane carries a panned speech-like source and prints that beside a
 * level worked out from the plan's weights. c2Lines pans one mono signal, renders it with the
 * layout switch off and on, and reads each lane's gain back with regGain, while analyticEngaged
 * supplies the expected engaged level. A second pass renders J2's existing devices alone and then
 * with the joiners, and prints the change per device.
 */
#include "evaluation/rendereval/LayoutRenderEvalC2.hpp"

#include <cmath>
#include <limits>

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/ReportText.hpp"

namespace LayoutRenderEval {

namespace {

struct Gains {
  float l, r;
};

// Constant-power pan: l² + r² = 1 and l² − r² = pi, so a positive pi leans left and 0.5 gives
// 0.866 and 0.5. Outside −1 … 1 one square root turns NaN.
Gains panGains(double pi) { return {float(std::sqrt((pi + 1) / 2)), float(std::sqrt((1 - pi) / 2))}; }

LayoutInput panned(const std::vector<float>& s, Gains g) {
  LayoutInput in;
  in.chans.assign(2, std::vector<float>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) {
    in.chans[0][i] = g.l * s[i];
    in.chans[1][i] = g.r * s[i];
  }
  return withLead(in);
}

LayoutRenderOpts switchOn(bool on, bool force) {
  LayoutRenderOpts o;
  o.on = on;
  o.force = force;
  return o;
}

}  // namespace

// Least-squares gain of the lane on the source, Σ lane·x / Σ x², pairing lane sample i with source
// sample i + kRegOffset. The sign is kept, so a lane in opposite phase reads negative; an empty
// lane or a silent overlap gives 0.
double regGain(const std::vector<float>& lane, const std::vector<float>& source) {
  double num = 0, den = 0;
  for (size_t i = 0; i < lane.size() && i + kRegOffset < source.size(); ++i) {
    const double x = source[i + kRegOffset];
    num += double(lane[i]) * x;
    den += x * x;
  }
  return lane.empty() || !(den > 0) ? 0 : num / den;
}

std::vector<double> analyticEngaged(const std::vector<LayoutLaneRow>& rows, double gl, double gr) {
  const double t = (gr - gl) / (gl + gr);
  double tau[5];
  // Triangles centred on −1, −0.5, 0, 0.5 and 1, each falling to zero 0.5 away: t = −0.25 gives
  // 0.5 to k = 1 and k = 2 and nothing to the others.
  for (int k = 0; k < 5; ++k) tau[k] = std::max(0.0, 1 - 2 * std::fabs(t - (k - 2) / 2.0));
  std::vector<double> out;
  for (const LayoutLaneRow& r : rows) {
    double s = 0;
    for (size_t k = 0; k < 5 && k < r.w.size(); ++k) s += r.w[k] * tau[k];
    out.push_back((gl + gr) * std::fabs(s));
  }
  return out;
}

// Negative towards the left channel. For PI 0.5 the ratio is 0.366 / 1.366 = 0.268, which is
// scaled by tan30 before the arctangent.
double panDirection(double pi) {
  const Gains g = panGains(pi);
  const double gl = g.l, gr = g.r;
  if (!(gl + gr > 0)) return 0;
  return -std::atan((gl - gr) * SceneEval::tan30 / (gl + gr)) * 180 / M_PI;
}

std::vector<std::string> c2Lines() {
  const std::vector<float> s = SepCorpus::speechProxy(5, 6024900, 115);
  std::vector<std::string> lines;
  const Fix r5 = five(), t3 = three();
  for (const auto& [fix, force] : {std::pair{r5, false}, std::pair{t3, true}}) {
    const LayoutPlanDecision d = layoutDecide(HarnessSelfTest::layoutState(fix.devs, 1.0, false, false), {}, true,
                                              force, nullptr, LayoutLaw::kGateOpen);
    lines.push_back("--- " + fix.id + " " + fix.name + (force ? " (forced: the law closes its gate)" : ""));
    const std::vector<std::string> names = LayoutGolden::laneNames(fix.devs);
    const std::vector<Role> roles = LayoutGolden::laneRoles(fix.devs);
    for (double pi : {0.25, 0.5, 0.75}) {
      const Gains g = panGains(pi);
      const LayoutInput input = panned(s, g);
      const std::vector<double> analytic = analyticEngaged(d.rows, g.l, g.r);
      for (double sep : {1.0, 0.5}) {
        const auto shipped = render(fix.devs, input, sep, LayoutLeg::all, switchOn(false, false));
        const auto engaged = render(fix.devs, input, sep, LayoutLeg::all, switchOn(true, force));
        std::string entries;
        for (size_t j = 0; j < names.size(); ++j) {
          const double bed = roles[j] == Role::L ? g.l : roles[j] == Role::R ? g.r : double(g.l + g.r);
          // Blends by sep between the bed level, one channel for an L or R lane and the sum for
          // other roles, and the engaged level; at sep 1.0 the bed drops out. NaN marks a lane
          // that has no decision row.
          const double hand = j < analytic.size() ? (1 - sep) * bed + sep * analytic[j]
                                                  : std::numeric_limits<double>::quiet_NaN();
          entries += (entries.empty() ? "" : "; ") +
                     ReportText::format("%@ %+.3f → %+.3f (hand B %.3f)", names[j], regGain(shipped.lanes[j], s),
                                        regGain(engaged.lanes[j], s), hand);
        }
        lines.push_back(ReportText::format("  PI %.2f (θ %+.1f°) sep %.1f: ", pi, panDirection(pi), sep) + entries);
      }
    }
  }

  lines.push_back("--- J2 per direction: the existing devices L, C, R in the canonical base (role map) → the same devices "
                  "in the joined R5 (engaged); the joiners' lanes not shown");
  const Join j2 = joins()[1];
  // The joiners go at the end, so index i means the same existing device in both renders.
  std::vector<LayoutDev> joined = j2.base;
  joined.insert(joined.end(), j2.join.begin(), j2.join.end());
  for (double pi : {-0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75}) {
    const LayoutInput input = panned(s, panGains(pi));
    for (double sep : {1.0, 0.5}) {
      const auto base = render(j2.base, input, sep, LayoutLeg::all, switchOn(true, false));
      const auto after = render(joined, input, sep, LayoutLeg::all, switchOn(true, false));
      std::string entries;
      for (size_t i = 0; i < j2.base.size(); ++i) {
        const double b = regGain(base.lanes[i], s), a = regGain(after.lanes[i], s);
        // A decibel change needs both gains above 1e-4: 0.5 → 0.25 prints −6.02 dB.
        const std::string verdict = b < 0 && std::fabs(a) < 1e-4 ? std::string("an anti-phase term removed")
                                    : b > 1e-4 && a > 1e-4        ? ReportText::format("%+.2f dB", 20 * std::log10(a / b))
                                                                  : std::string("sign or zero");
        entries += (entries.empty() ? "" : "; ") + ReportText::format("%@ %+.3f → %+.3f (%@)", j2.base[i].uid, b, a, verdict);
      }
      lines.push_back(ReportText::format("  PI %+.2f (θ %+.1f°) sep %.1f: ", pi, panDirection(pi), sep) + entries);
    }
  }
  return lines;
}

}  // namespace LayoutRenderEval
