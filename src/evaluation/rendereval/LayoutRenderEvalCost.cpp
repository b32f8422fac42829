/*
 * Times the render kernel per call for four conditions and reports how their costs differ.
 * costLines renders all four once per trial, takes a median over the calls of each render with
 * medianMicros, then summarises these per-trial figures with upperMiddle and minMedianMax. The
 * medians are subtracted to split the engaged cost into the bus and the rest.
 */
#include "evaluation/rendereval/LayoutRenderEvalCost.hpp"

#include <algorithm>

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/rendereval/LayoutRenderEvalConversion.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "platform/ReportText.hpp"

namespace LayoutRenderEval {

double upperMiddle(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With an even count the upper of the two middle values is taken, without averaging: {4, 1, 3,
  // 2} gives 3.
  return v[v.size() / 2];
}

double medianMicros(std::vector<uint64_t> ns) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return double(ns[ns.size() / 2]) / 1000.0;
}

std::string minMedianMax(std::vector<double> values) {
  if (values.empty()) return ReportText::format("%.1f / %.1f / %.1f", 0.0, 0.0, 0.0);
  std::sort(values.begin(), values.end());
  return ReportText::format("%.1f / %.1f / %.1f", values.front(), values[values.size() / 2], values.back());
}

std::vector<std::string> costLines(int trials) {
  // The dialogue programme's first 2 s behind the silent lead: 3.5 s.
  LayoutInput input;
  for (const LayoutGolden::Programme& p : LayoutGolden::programmes()) {
    // 96,000 samples plus the 72,000 of lead make 168,000, or 3.5 s at 48 kHz.
    if (p.id == "dlg") input = withLead(prefix(p.input, 96000));
  }
  const std::vector<LayoutDev> r5 = five().devs;
  // The twin keeps R5's devices and moves the inner pair to ±30°, so the switch is on but the
  // canonical room does not engage, at the same device count.
  std::vector<LayoutDev> twin = r5;
  for (LayoutDev& d : twin) {
    if (d.uid == "L2") d = dev("L2", Role::L, -30);
    if (d.uid == "R2") d = dev("R2", Role::R, 30);
  }
  LayoutRenderOpts engaged, busOnly, off, notEngaged;
  engaged.timing = busOnly.timing = off.timing = notEngaged.timing = true;
  engaged.on = notEngaged.on = true;
  busOnly.forceBus = true;

  std::vector<double> e, o, n, b;
  // The four conditions take turns within a trial, so a slow drift of the machine's speed falls on
  // all of them alike.
  for (int t = 0; t < std::max(trials, 1); ++t) {
    const auto re = render(r5, input, 1, LayoutLeg::all, engaged);
    const auto rb = render(r5, input, 1, LayoutLeg::all, busOnly);
    const auto ro = render(r5, input, 1, LayoutLeg::all, off);
    const auto rn = render(twin, input, 1, LayoutLeg::all, notEngaged);
    // Calls up to and including the one that engaged are dropped: lfBlock 72,192 is call 141, so
    // 142 go. The same count is cut from all four renders, so they cover the same audio.
    const size_t drop = re.lfBlock ? size_t(*re.lfBlock / 512 + 1) : 1;
    auto figure = [&](const std::vector<uint64_t>& ns) {
      // The clamp leaves an empty range, and a figure of 0, when a render has fewer calls than are
      // dropped.
      return medianMicros(std::vector<uint64_t>(ns.begin() + long(std::min(drop, ns.size())), ns.end()));
    };
    e.push_back(figure(re.kernelNs));
    o.push_back(figure(ro.kernelNs));
    n.push_back(figure(rn.kernelNs));
    b.push_back(figure(rb.kernelNs));
  }
  const double E = upperMiddle(e), O = upperMiddle(o), N = upperMiddle(n), B = upperMiddle(b);
  return {ReportText::format(
      "R5, sep 1, 512-frame calls (10.67 ms of audio each), the calls after the kernel took the engaged path; per-trial "
      "median µs per call, %d alternating trials, min / median / max: engaged %@; switch off %@; switch on, not engaged "
      "(the canonical twin) %@; bus only (switch off, the sectors and R-frame copies forced on) %@. By medians: engaged "
      "− off %+.1f µs (bus only − off %+.1f, engaged − bus only %+.1f); not engaged − off %+.1f µs. Each call includes "
      "the front end. Wall clock, this machine; a timing line (varies run to run).",
      std::max(trials, 1), minMedianMax(e), minMedianMax(o), minMedianMax(n), minMedianMax(b), E - O, B - O, E - B,
      N - O)};
}

}  // namespace LayoutRenderEval
