/*
 * Measures how much of a lane remains once the discrete feed, scaled by the lane's own crossfade
 * gain, is subtracted from it. discreteLeak takes the normal lanes from the finished case runs,
 * renders each discrete case once more with the gain pinned, and hands the lanes in pairs to
 * measureLane, whose figures become table rows and running extremes. A control then repeats the
 * measurement on altered devices, rendering both sides itself. The render is passed in as a
 * function, and both sides must come from the same devices, input and separation, because the
 * subtraction is sample by sample.
 */
#include "evaluation/layout/LayoutEvalDiscreteLeak.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/ReportText.hpp"

namespace LayoutEval {
namespace {


// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives characters. The
// text "…" is three bytes but counts as 1, so padding by size() would leave such a column two
// spaces short.
size_t chars(const std::string& s) {
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}
// Padded to `width` characters; a text as wide or wider gets one space instead.
std::string left(const std::string& s, size_t width) {
  const size_t n = chars(s);
  return n >= width ? s + " " : s + std::string(width - n, ' ');
}
// Pads in front; a text that fills the width still gets one leading space, so it cannot run into
// the column before it.
std::string right(const std::string& s, size_t width) {
  const size_t n = chars(s);
  return n >= width ? " " + s : std::string(width - n, ' ') + s;
}

// Starts at opposite infinities so the first measured lane sets both ends; without a lane the
// printed range stays inverted.
struct Extremes {
  double resMin = kInf, resMax = -kInf, compMin = kInf, compMax = -kInf;
  // The running value is the first argument on purpose: std::min and std::max return it when the
  // comparison with a NaN fails, so a lane without a usable dmC leaves the range as it was.
  void take(const LaneLeak& m) {
    resMin = std::min(resMin, m.resReLane);
    resMax = std::max(resMax, m.resReLane);
    compMin = std::min(compMin, m.compReLane);
    compMax = std::max(compMax, m.compReLane);
  }
};

// Everything except devices, input, separation and pin is fixed here. These values have to stay
// equal to the ones behind the case runs, or the pinned lanes no longer line up with the lanes
// they are subtracted from.
HarnessSelfTest::LayoutRenderResult hookRender(const std::vector<LayoutDev>& devs, const LayoutInput& in,
                                               double sep, bool pin) {
  return HarnessSelfTest::layoutRenderEx(devs, in, sep, {}, 0, LayoutLeg::all, {}, 24000, true, pin,
                                         LayoutRenderOpts{});
}

}  // namespace

// Accumulates the energies of the lane, the pinned lane and the residual in double over one
// window, from `from` (negative counts as 0) to the end of the shorter lane, then turns them into
// levels.
std::optional<LaneLeak> measureLane(const std::vector<float>& lane, const std::vector<float>& pinned,
                                    float dmC, int from) {
  const size_t n = std::min(lane.size(), pinned.size());
  const size_t s = size_t(std::max(from, 0));
  // Leaving here on an empty window also keeps N above zero for the divisions below.
  if (s >= n) return std::nullopt;
  const double N = double(n - s), g = double(dmC);
  double eLane = 0, eD = 0, eRes = 0, peak = 0;
  for (size_t j = s; j < n; ++j) {
    const double x = lane[j], d = pinned[j];
    const double r = x - g * d;
    eLane += x * x;
    eD += d * d;
    eRes += r * r;
    peak = std::max(peak, std::fabs(r));
  }
  LaneLeak m;
  // The floors keep the logarithm finite: a silent lane with a silent residual gives a ratio of 1,
  // which is 0 dB. A NaN dmC passes through std::max and yields NaN here, while the peak stays 0.
  m.resReLane = 10 * std::log10(std::max(eRes, 1e-300) / std::max(eLane, 1e-300));
  // Takes the share 1 − dmC out of the residual to get the level of what was mixed in. With dmC
  // 0.5 this adds 6.02 dB, with 0.99 about 40 dB; a dmC of 1 meets the floor instead of the
  // logarithm of 0.
  m.compReLane = m.resReLane - 20 * std::log10(std::max(1 - g, 1e-300));
  m.laneDBFS = 10 * std::log10(std::max(eLane / N, 1e-30));
  m.resDBFS = 10 * std::log10(std::max(eRes / N, 1e-30));
  m.peak = peak;
  // The threshold is an RMS of 1e-7, or −140 dBFS. Below it the subtraction removes next to
  // nothing, so the residual is practically the lane itself.
  m.fed = std::sqrt(eD / N) > 1e-7;
  return m;
}

std::vector<std::string> discreteLeak(const std::vector<LayoutGolden::CaseRun>& runs) {
  return discreteLeak(runs, hookRender);
}

// Only the pinned side is rendered per case; the normal side is the run's stored lanes. Rows are
// added as each lane is measured, while the summary figures gather across all discrete runs and
// are printed after the loop.
std::vector<std::string> discreteLeak(const std::vector<LayoutGolden::CaseRun>& runs,
                                      const LeakRender& render) {
  std::vector<std::string> lines = {
      "=== A2. Discrete lanes: the stereo composition through dmC (printed; fix list item 1) ===",
      "Each discrete render (A) again with dmC held at exactly 1 by the harness once the crossfade "
      "target is 1 (D = the discrete feed alone). residual = lane − dmC·D with each lane's own "
      "printed dmC (discCur after the last block), window from 0.5 s after the target engaged to "
      "the end. Levels: RMS dBFS; 'res re lane' = 10·log10(E_residual / E_lane); 'comp re lane' = "
      "res re lane − 20·log10(1 − dmC). '-' = no discrete feed on the lane (pinned render silent)."};

  int renders = 0, latest = 0, disagreements = 0, drops = 0;
  double dmMin = kInf, dmMax = -kInf, fedMin = kInf, fedMax = -kInf, peakMax = 0;
  std::string fedWhere = "none", peakWhere = "none";
  std::vector<std::string> unfed;
  std::map<std::string, Extremes> perFixture;

  for (const LayoutGolden::CaseRun& run : runs) {
    if (!run.prog.discrete) continue;
    ++renders;
    const HarnessSelfTest::LayoutRenderResult pinned = render(run.fixture.devs, run.prog.input, run.sep, true);
    drops += pinned.discDrops + run.discDrops;
    // Both renders must engage, or neither, and at the same input sample; otherwise the pin took
    // hold at another moment than the normal crossfade. The first test also guards the dereference
    // of pinned.discEngage in the second.
    if (run.discEngage.has_value() != pinned.discEngage.has_value() ||
        (run.discEngage && *run.discEngage != *pinned.discEngage))
      ++disagreements;
    const std::string tag = run.tag();
    if (!run.discEngage) {
      lines.push_back("--- " + tag + ": crossfade target never reached 1 — not measured");
      continue;
    }
    const int e = *run.discEngage;
    latest = std::max(latest, e);
    // The window index cannot be negative, so an engagement before sample 0 starts the window at
    // the first delivered sample; `latest` keeps the signed value.
    const int s = e > 0 ? e : 0;
    lines.push_back(ReportText::format("--- %@ | target engaged at input sample %d; window delivered samples %d…%d",
                                       tag, e, s, run.lanes.empty() ? 0 : int(run.lanes.front().size())));
    lines.push_back("  " + left("lane", 10) + right("dmC", 12) + right("lane dBFS", 11) + right("res dBFS", 10) +
                    right("res re lane", 13) + right("comp re lane", 14) + right("res peak", 10));
    const std::vector<std::string> names = LayoutGolden::laneNames(run.fixture.devs);
    for (size_t i = 0; i < run.lanes.size(); ++i) {
      // NaN stands for a lane without a reported gain: its residual columns print as NaN, and the
      // minimum and maximum updates skip it.
      const float dmC = i < run.discCur.size() ? run.discCur[i] : std::numeric_limits<float>::quiet_NaN();
      dmMin = std::min(dmMin, double(dmC));
      dmMax = std::max(dmMax, double(dmC));
      static const std::vector<float> kNone;
      const auto m = measureLane(run.lanes[i], i < pinned.lanes.size() ? pinned.lanes[i] : kNone, dmC, s);
      if (!m) continue;
      const std::string name = i < names.size() ? names[i] : std::string();
      const std::string where = tag + "|" + name;
      // Tracked over fed and unfed lanes alike, so the largest peak may belong to a lane whose
      // residual is the whole lane. The strict comparison keeps the first of equal peaks.
      if (m->peak > peakMax) {
        peakMax = m->peak;
        peakWhere = where;
      }
      // Unfed lanes sit near 0 dB by construction and would hide the real worst case, so they are
      // listed by name and kept out of the ranges.
      if (m->fed) {
        if (m->resReLane > fedMax) {
          fedMax = m->resReLane;
          fedWhere = where;
        }
        fedMin = std::min(fedMin, m->resReLane);
        perFixture[run.fixture.id].take(*m);
      } else {
        unfed.push_back(where);
      }
      lines.push_back("  " + left(name, 10) + right(ReportText::format("%.8f", double(dmC)), 12) +
                      right(ReportText::format("%.2f", m->laneDBFS), 11) +
                      right(ReportText::format("%.2f", m->resDBFS), 10) +
                      right(m->fed ? ReportText::format("%.2f", m->resReLane) : "-", 13) +
                      right(m->fed ? ReportText::format("%.2f", m->compReLane) : "-", 14) +
                      right(ReportText::format("%.2e", m->peak), 10));
    }
  }

  std::string unfedList;
  for (size_t i = 0; i < unfed.size(); ++i) unfedList += (i > 0 ? ", " : "") + unfed[i];
  lines.push_back("");
  // The smallest gain leaves the largest remainder, so both decibel figures come from dmMin:
  // 0.9999 gives 1 − dmC = 1e-4 = −80 dB and an own scale of about −0.00087 dB.
  lines.push_back(ReportText::format(
      "A2 summary: %d discrete renders; dmC (discCur after the last block) %.8f … %.8f over every lane; "
      "1 − dmC %.3e = %.2f dB; the lane's own scale 20·log10 dmC %.6f dB; target engaged by input "
      "sample %d at the latest (pinned and normal renders agree: %@; target drops after engaging: %d). "
      "Lanes with a discrete feed: residual re lane %.2f … %.2f dB (worst %@). Lanes without one "
      "(residual = the whole lane): %d (%@). Largest residual peak %.2e = %.1f dBFS (%@).",
      renders, dmMin, dmMax, 1 - dmMin, 20 * std::log10(std::max(1 - dmMin, 1e-300)), 20 * std::log10(dmMin),
      latest, disagreements == 0 ? "yes" : "NO", drops, fedMin, fedMax, fedWhere, int(unfed.size()), unfedList,
      peakMax, 20 * std::log10(std::max(peakMax, 1e-300)), peakWhere));
  // Goes through the fixtures and not the map, so the lines follow fixture order; a fixture with
  // no fed lane has no entry and no line.
  for (const LayoutGolden::Fixture& f : LayoutGolden::fixtures()) {
    const auto it = perFixture.find(f.id);
    if (it == perFixture.end()) continue;
    lines.push_back(ReportText::format("  A2 %@: fed lanes residual re lane %.2f … %.2f dB; comp re lane %+.2f … %+.2f dB",
                                       f.id, it->second.resMin, it->second.resMax, it->second.compMin,
                                       it->second.compMax));
  }

  // The control: F6's devices and channels, every one at tuneFLo 30.
  std::vector<LayoutDev> control = LayoutGolden::fixtures().back().devs;
  // Changes a copy of the last fixture's devices, so the fixture list must not be empty and its
  // last entry has to remain the one the control line names.
  for (LayoutDev& d : control) d.tuneFLo = 30;
  Extremes ctl;
  for (const LayoutGolden::Programme& prog : LayoutGolden::programmes()) {
    if (!prog.discrete) continue;
    for (double sep : LayoutGolden::separations) {
      // No case run exists for the altered devices, so the normal side is rendered here as well.
      const HarnessSelfTest::LayoutRenderResult normal = render(control, prog.input, sep, false);
      const HarnessSelfTest::LayoutRenderResult pinned = render(control, prog.input, sep, true);
      if (!normal.discEngage) continue;
      const int s = std::max(*normal.discEngage, 0);
      for (size_t j = 0; j < normal.lanes.size() && j < pinned.lanes.size(); ++j) {
        const float dmC = j < normal.discCur.size() ? normal.discCur[j] : std::numeric_limits<float>::quiet_NaN();
        // One range collects every discrete programme and separation. The `fed` test comes after
        // the presence test because measureLane may return nothing.
        if (const auto m = measureLane(normal.lanes[j], pinned.lanes[j], dmC, s); m && m->fed) ctl.take(*m);
      }
    }
  }
  lines.push_back(ReportText::format(
      "  A2 control, F6 with every device at tuneFLo 30 (no excursion high-pass; not a golden; d51 and "
      "d71 at sep 0/0.5/1): fed lanes residual re lane %.2f … %.2f dB; comp re lane %+.2f … %+.2f dB",
      ctl.resMin, ctl.resMax, ctl.compMin, ctl.compMax));
  return lines;
}

// Filters out non-finite gains first, since a NaN would upset the ordering that min_element and
// max_element rely on.
std::string discLabel(const LayoutGolden::CaseRun& run) {
  std::vector<float> values;
  for (float v : run.discCur)
    if (std::isfinite(v)) values.push_back(v);
  if (values.empty()) return "discCur n/a";
  const double a = *std::min_element(values.begin(), values.end());
  const double b = *std::max_element(values.begin(), values.end());
  std::string out = ReportText::format("discCur %.8f", a);
  // Compared at full precision but printed with 8 decimals, so a range may show two equal-looking
  // ends.
  if (a != b) out += ReportText::format("…%.8f", b);
  // Uses the smallest gain, which leaves the most of the other signal, as the A2 summary does with
  // dmMin.
  out += ReportText::format(" (1 − discCur %.3e = %.2f dB; 20·log10 discCur %.6f dB)", 1 - a,
                            20 * std::log10(std::max(1 - a, 1e-300)), 20 * std::log10(a));
  return out;
}

}  // namespace LayoutEval
