/*
 * Measures how large a step the output makes from one sample to the next when the plan changes in
 * mid-render, and tells from the status bytes which path the kernel is on. zipperLines drags a
 * device and times the first engage, printing each worst step beside a reference render and a
 * slope bound. glides() runs seven plan changes into Glide records with a limit per lane,
 * Glide::passes judges them and glideLines prints them. timelineLines uses stateChanges and
 * stateLabel to print path changes over time. Except where a render asks for no skip, event times
 * are input frames and lane windows are delivered frames, 96000 lower.
 */
#include "evaluation/rendereval/LayoutRenderEvalZipper.hpp"

#include <algorithm>
#include <cmath>

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/rendereval/LayoutRenderEvalDecisions.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/ReportText.hpp"
#include "render/LayoutEngageRamp.hpp"

namespace LayoutRenderEval {

namespace {

using HarnessSelfTest::kBlockEngagedPath;

bool onPath(const std::vector<uint8_t>& blocks, long k) {
  // A call number before the start or past the end counts as not on the path, so a render that
  // stops too early fails the check and does not read out of range.
  return k >= 0 && size_t(k) < blocks.size() && (blocks[size_t(k)] & kBlockEngagedPath) == kBlockEngagedPath;
}

// devs with device uid drawn at az (channels kept, 30 Hz, not built in).
std::vector<LayoutDev> mv(std::vector<LayoutDev> devs, const std::string& uid, double az) {
  // The list is a by-value copy, so the caller's room stays as it was and can serve as the
  // starting room of the next case. An unknown uid changes nothing.
  for (LayoutDev& d : devs) {
    if (d.uid == uid) d = LayoutDev{d.uid, d.chans, 30, false, az};
  }
  return devs;
}

std::vector<LayoutDev> plus(std::vector<LayoutDev> devs, const LayoutDev& d) {
  // The newcomer goes last, which leaves the order of the existing devices as it was.
  devs.push_back(d);
  return devs;
}

LayoutRenderOpts on() {
  LayoutRenderOpts o;
  o.on = true;
  return o;
}

}  // namespace

float worstStep(const std::vector<float>& lane, long lo, long hi) {
  // The step into sample i needs sample i − 1, so the window starts at 1 at the earliest. The
  // upper end is exclusive and clipped to the lane; an empty window gives 0.
  lo = std::max(lo, 1L);
  hi = std::min(hi, long(lane.size()));
  float w = 0;
  for (long i = lo; i < hi; ++i) w = std::max(w, std::fabs(lane[size_t(i)] - lane[size_t(i - 1)]));
  return w;
}

bool Glide::passes() const {
  if (!engagedBefore || !engagedAfter) return false;
  // A joining lane has no earlier signal to be continuous with, so it is left out of the verdict.
  // Every other lane must stay at or below its limit.
  return std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.joining || r.floor >= r.worst; });
}

std::string stateLabel(uint8_t b) {
  // The order of the tests matters: bit 0 is decided first, then bit 1, and bits 2 to 4 only
  // refine the result. Thus 0x01 is a warming bus-wait, 0x03 is gliding in, 0x13 is the engaged
  // path at e = 1, and 0x1B still counts as gliding in because bit 3 is set.
  const bool b0 = b & 0x01, b1 = b & 0x02, b2 = b & 0x04, b3 = b & 0x08, b4 = b & 0x10;
  if (!b0) return b3 ? "gliding out (plan not engaged)" : "shipped (plan not engaged)";
  if (!b1) {
    if (b2) return b3 ? "bus-wait (discrete input; gliding out)" : "bus-wait (discrete input)";
    return b3 ? "bus-wait (warming; gliding out)" : "bus-wait (warming)";
  }
  return b4 && !b3 ? "ENGAGED path (e = 1)" : "gliding in";
}

LayoutInput discreteToneInput(int q) {
  // The tone on the third channel begins at frame 120000 and lasts q frames, so 504000 − 120000 =
  // 384000 frames, 8 s, follow it. That outlasts the detector's 5 s release and leaves the return
  // to the engaged path in view.
  const size_t n = size_t(q) + 504000;
  LayoutInput in;
  in.chans.assign(6, std::vector<float>(n, 0.0f));
  for (size_t i = 0; i < n; ++i) {
    const float s = float(0.25 * std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
    // The squares of the two gains sum to 1, so the panned sine keeps the power of a single
    // channel at amplitude 0.25.
    in.chans[0][i] = s * 0.81915206f;
    in.chans[1][i] = s * 0.57357645f;
  }
  for (size_t i = 120000; i < 120000 + size_t(q); ++i) {
    in.chans[2][i] = float(0.1 * std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0));
  }
  return in;
}

std::string stateChanges(const std::vector<uint8_t>& blocks, int from, int after) {
  std::string out, last;
  bool first = true;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const long start = 512L * long(k);
    // Calls that start before `after` are dropped, while printed times count from `from`. With
    // from = 120000 and after = 118976 the first call kept is 233, at frame 119296, shown as
    // −0.015 s: the state just before the event.
    if (start < after) continue;
    const std::string label = stateLabel(blocks[k]);
    if (first || label != last) {
      out += (first ? "" : " → ") + ReportText::format("%+.3f s %@", double(start - from) / 48000.0, label);
    }
    first = false;
    last = label;
  }
  return out;
}

std::vector<std::string> zipperLines() {
  const int g = LayoutRamp::rampN();
  std::vector<std::string> lines;
  const std::vector<LayoutDev> r5 = five().devs;
  const std::vector<std::string> names = LayoutGolden::laneNames(r5);
  const LayoutInput a = withLead(sineInput(4, 10));
  // One render without a move serves as the reference for both drags: its steps in the same window
  // show what the sine does by itself.
  const auto unmoved = render(r5, a, 1, LayoutLeg::all, on());
  struct Drag {
    const char* text;
    double z;
    int extra;
  };
  // `extra` lengthens the step window and delays the later level window by the glide's length, so
  // the second drag is watched to the end of its glide and its new level is taken afterwards.
  const Drag drags[] = {
      {"drag settles: L2 −16.10° → −10.00° (stays engaged)", -10, 0},
      {"drag settles: L2 −16.10° → −45.00° (coverage closes: the plan no longer engages and glides to the shipped "
       "path — the crossfade; the window covers the glide)",
       -45, g},
  };
  for (const Drag& drag : drags) {
    const std::vector<LayoutDev> moved = mv(r5, "L2", drag.z);
    LayoutRenderOpts o = on();
    o.moves.push_back(LayoutMove{168000, moved});
    const auto r = render(r5, a, 1, LayoutLeg::all, o);
    const LayoutPlanDecision d = decide(moved);
    // The move at input 168000 is delivered at 72000. The window runs from 480 frames (10 ms)
    // before that to 1440 frames (30 ms) after, plus the glide where there is one.
    const long m = 73440 + drag.extra;
    lines.push_back(std::string(drag.text) +
                    ReportText::format(" — the moved plan: engaged %@, cover min %.3f; window: delivered %d…%d (the move's "
                                       "first block from %d)",
                                       d.engaged ? "yes" : "no", d.status.coverMin, 71520, int(m), 72000));
    for (size_t j = 0; j < names.size(); ++j) {
      // The two levels are taken clear of the move: one window ends where the step window begins,
      // the other starts half a second after the move, later still by `extra`.
      const double u = SepMetrics::windowRMS(r.lanes[j], 48000, 71520);
      const double t = SepMetrics::windowRMS(r.lanes[j], 96000 + drag.extra, 120000 + drag.extra);
      lines.push_back(ReportText::format(
          "  %@: worst sample step around the move %.5f (the unmoved render, same window %.5f; steady before %.5f); the "
          "sine's slope bound at the louder of the two levels %.5f; lane RMS %.4f → %.4f",
          names[j], double(worstStep(r.lanes[j], 71520, m)), double(worstStep(unmoved.lanes[j], 71520, m)),
          double(worstStep(unmoved.lanes[j], 48000, 71520)), std::max(t, u) * kSineSlope * std::sqrt(2.0), u, t));
    }
  }

  // The engage hand-off.
  const LayoutInput b = sineInput(3, 10);
  // Nothing is skipped and no lead is added, so the cold start and its first engaged block are
  // part of the delivered lanes. The second render has the switch off and shows the same window
  // without a hand-off.
  const auto ra = HarnessSelfTest::layoutRenderEx(r5, b, 1, {}, 0, LayoutLeg::all, {}, 0, true, false, on());
  const auto rb =
      HarnessSelfTest::layoutRenderEx(r5, b, 1, {}, 0, LayoutLeg::all, {}, 0, true, false, LayoutRenderOpts{});
  const std::optional<int> k = ra.lfFrom;
  // The measurements reach 24000 frames back from the hand-off and 48000 beyond the end of the
  // glide, so both must lie inside the lane. The optional and the lane list are tested before they
  // are used.
  if (k && *k > 24000 && !ra.lanes.empty() && long(*k) + g + 48000 < long(ra.lanes[0].size())) {
    const long m = long(*k) + g;
    lines.push_back(ReportText::format(
        "engage hand-off (no lead; the glide's first block delivered from sample %d; window %d…%d, the glide and 30 ms "
        "either side):",
        *k, *k - 480, int(m + 1440)));
    for (size_t j = 0; j < names.size(); ++j) {
      const double o = SepMetrics::windowRMS(ra.lanes[j], *k - 24000, *k), mm = SepMetrics::windowRMS(ra.lanes[j], m + 24000, m + 48000);
      lines.push_back(ReportText::format(
          "  %@: worst sample step around the hand-off %.5f (switch-off render, same window %.5f); the sine's slope "
          "bound at the louder of the two levels %.5f; lane RMS %.4f → %.4f",
          names[j], double(worstStep(ra.lanes[j], *k - 480, m + 1440)), double(worstStep(rb.lanes[j], *k - 480, m + 1440)),
          std::max(o, mm) * kSineSlope * std::sqrt(2.0), o, mm));
    }
  } else {
    lines.push_back("engage hand-off: the render took the layout path " + (k ? "at " + std::to_string(*k) : "never") +
                    " (outside the measurable window)");
  }
  return lines;
}

std::vector<Glide> glides() {
  const LayoutInput input = withLead(sineInput(6, 10));
  const std::vector<LayoutDev> r5 = five().devs, r4 = four().devs;
  // An event sets either the device list or the failed set; these two helpers leave the other
  // field at its default.
  auto devsEvent = [](int at, std::vector<LayoutDev> devs) {
    LayoutEvent e;
    e.at = at;
    e.devs = std::move(devs);
    return e;
  };
  auto failedEvent = [](int at, std::set<std::string> failed) {
    LayoutEvent e;
    e.at = at;
    e.failed = std::move(failed);
    return e;
  };
  // `failed` is the set of devices already down when the render starts, and `at` names the event
  // to be measured, which need not be the first one.
  struct Z {
    const char* id;
    const char* name;
    std::vector<LayoutDev> devs;
    std::set<std::string> failed;
    std::vector<LayoutEvent> events;
    int at;
  };
  // Z3 starts with C failed and heals it with an empty set. Z5 needs two events: C is moved away
  // at 168000 and back at 264000, 2 s later, and only the return is measured. In Z4, tan 4° / tan
  // 30° = 0.0699 / 0.5774 = 0.121, the |t| quoted in its name.
  const std::vector<Z> cases = {
      {"Z1", "J1 on the live plan path: C 0° joins R4 (the phantom's S0 share retires on L2/R2)", r4, {},
       {devsEvent(168000, plus(r4, dev("C", Role::C, 0)))}, 168000},
      {"Z2", "C fails over inside R5 (L2/R2's S0 share moves to the phantom; C ducks)", r5, {},
       {failedEvent(168000, {"C"})}, 168000},
      {"Z3", "C heals inside R5 (the phantom's S0 share retires; C returns)", r5, {"C"}, {failedEvent(168000, {})},
       168000},
      {"Z4",
       "C dragged 0° → +4° in R5 (|t| 0 → 0.121: leaves the centre band, gains lateral entries; the gate is held open)",
       r5, {}, {devsEvent(168000, mv(r5, "C", 4))}, 168000},
      {"Z5", "C dragged back +4° → 0° (enters the centre band)", r5, {},
       {devsEvent(168000, mv(r5, "C", 4)), devsEvent(264000, r5)}, 264000},
      {"Z6",
       "no C device: X (an L-role device) dragged 0° → +4° in R4 + X (ctr → phantom; L2/R2's phantom S0 share returns)",
       plus(r4, dev("X", Role::L, 0)), {}, {devsEvent(168000, plus(r4, dev("X", Role::L, 4)))}, 168000},
      {"Z7", "a C-only device C2 moved −10° → +10° in one plan, beside C 0° in R5 (the lateral frame flips L → R)",
       plus(r5, dev("C2", Role::C, -10)), {}, {devsEvent(168000, plus(r5, dev("C2", Role::C, 10)))}, 168000},
  };
  std::vector<Glide> out;
  for (const Z& z : cases) {
    LayoutRenderOpts o = on();
    o.events = z.events;
    const auto r =
        HarnessSelfTest::layoutRenderEx(z.devs, input, 1, z.failed, 0, LayoutLeg::all, {}, kSkip, true, false, o);
    Glide gl;
    gl.id = z.id;
    gl.name = z.name;
    // Frame 168000 lies in call 328, so the path is read in call 327 before the change and in call
    // 368 after it, about 0.43 s later, to leave the change time to settle.
    const long p = z.at / 512;
    gl.engagedBefore = z.at >= 512 && onPath(r.blocks, p - 1);
    gl.engagedAfter = onPath(r.blocks, p + 40);
    std::set<std::string> starting;
    for (const LayoutDev& d : z.devs) starting.insert(d.uid);
    const long at = z.at;
    for (size_t i = 0; i < r.lanes.size() && i < r.laneKeys.size(); ++i) {
      const auto& lane = r.lanes[i];
      // The last window below ends at delivered at − 48000, so a lane that does not reach past it
      // is left out and gets no row.
      if (!(long(lane.size()) > at - 48000)) continue;
      Glide::Row row;
      row.lane = r.laneKeys[i];
      // The offsets fold in the 96000 skipped frames: at − 96480 is 480 frames before the change
      // as delivered, and at − 94560 is 1440 after it. For at = 168000 that is 71520 to 73440.
      row.worst = worstStep(lane, at - 96480, at - 94560);
      row.rb = SepMetrics::windowRMS(lane, at - 120000, at - 96480);
      row.ra = SepMetrics::windowRMS(lane, at - 72000, at - 48000);
      // √2 times the RMS is a sine's peak, and kSineSlope turns that peak into the largest step
      // the sine makes by itself; the louder side sets the bound.
      row.slope = std::max(std::sqrt(2.0) * row.rb, std::sqrt(2.0) * row.ra) * kSineSlope;
      // A glide adds its own gain steps to the sine's slope. Both the old and the new routing can
      // contribute, so the two peaks are summed here where the slope takes the larger. The 1e-5
      // leaves room for rounding on lanes that are nearly silent.
      row.floor = row.slope + kTwoGlideSteps * (std::sqrt(2.0) * row.rb + std::sqrt(2.0) * row.ra) + 1e-5;
      // Lane keys have the form uid#index; the part before '#' is looked up among the devices
      // present at the start, and one not found there came in with an event.
      row.joining = !starting.count(row.lane.substr(0, row.lane.find('#')));
      gl.rows.push_back(row);
    }
    out.push_back(std::move(gl));
  }
  return out;
}

std::vector<std::string> glideLines(const std::vector<Glide>& list) {
  std::vector<std::string> lines;
  for (const Glide& g : list) {
    lines.push_back(g.id + " " + g.name + ": kernel on the engaged path before " + (g.engagedBefore ? "yes" : "NO") +
                    ", after " + (g.engagedAfter ? "yes" : "NO") +
                    "; per lane: worst sample step in the window (delivered −480…+1440 around the change) against the "
                    "floor (slope bound + two glide steps + 1e-5)");
    for (const Glide::Row& r : g.rows) {
      // Matches the exemption in Glide::passes: the step is printed for information and gets no
      // yes or NO.
      if (r.joining) {
        lines.push_back(ReportText::format(
            "  %@: %.5f — the JOINING device's own lane (not asserted): it was absent before, so it starts at its gain "
            "after its 16 ms look-ahead lead-in, as any join does on the shipped path (lane RMS %.4f → %.4f)",
            r.lane, double(r.worst), r.rb, r.ra));
      } else {
        lines.push_back(ReportText::format("  %@: %.2e ≤ %.2e %@ (slope bound alone %.2e; lane RMS %.4f → %.4f)", r.lane,
                                           double(r.worst), r.floor, r.floor >= r.worst ? "yes" : "NO", r.slope, r.rb,
                                           r.ra));
      }
    }
  }
  return lines;
}

std::vector<std::string> timelineLines(const JoinLive& joinLive) {
  std::vector<std::string> lines;
  const std::vector<LayoutDev> r5 = five().devs;
  // Each call is a full render from the first input frame, of which only the status bytes are
  // kept.
  auto blocksOf = [&](const LayoutInput& in, const LayoutRenderOpts& o) {
    return HarnessSelfTest::layoutRenderEx(r5, in, 1, {}, 0, LayoutLeg::all, {}, 0, true, false, o).blocks;
  };
  lines.push_back("Start (R5, a cold front end, switch on): " + stateChanges(blocksOf(sineInput(2, 10), on()), 0, 0));
  lines.push_back(
      "J2 (B2's live join, separation 1): the glide starts " +
      (joinLive.j2HandOff ? ReportText::format("%.3f s after the join", *joinLive.j2HandOff) : std::string("never")) +
      " and e reaches 1 within the call ending " +
      (joinLive.j2One ? ReportText::format("%.3f s after it", *joinLive.j2One) : std::string("never")) +
      ReportText::format(" (until the glide starts the role map plays; the J2 level change glides over %.3f s instead of "
                         "landing at once)",
                         double(LayoutRamp::rampN()) / 48000.0));

  const LayoutInput led = withLead(sineInput(4, 10));
  // 2048 frames is about 0.043 s, so the heal comes soon after the fail; 96000 frames gives 2 s
  // between them. Printing starts 1024 frames before the fail so that the state it interrupts is
  // shown first.
  for (const auto& [label, heal] : {std::pair{"short (8 hops)", 2048}, std::pair{"long (2 s)", 96000}}) {
    LayoutRenderOpts o = on();
    LayoutEvent fail, back;
    fail.at = 120000;
    fail.failed = std::set<std::string>{"L2"};
    back.at = 120000 + heal;
    back.failed = std::set<std::string>{};
    o.events = {fail, back};
    lines.push_back(ReportText::format("L2 fail → heal, %@ (fail at 0, heal at %+.3f s): ", label, heal / 48000.0) +
                    stateChanges(blocksOf(led, o), 120000, 118976));
  }

  for (const auto& [label, q] : {std::pair{"short (0.1 s)", 4800}, std::pair{"long (2 s)", 96000}}) {
    // The discrete tone starts at frame 120000, which is why that frame is the zero of the printed
    // times.
    const LayoutInput in = discreteToneInput(q);
    lines.push_back(ReportText::format("discrete input %@ (from 0 to %+.3f s; the detector releases after 5 s of digital "
                                       "silence): ",
                                       label, q / 48000.0) +
                    stateChanges(blocksOf(in, on()), 120000, 118976));
  }
  return lines;
}

}  // namespace LayoutRenderEval
