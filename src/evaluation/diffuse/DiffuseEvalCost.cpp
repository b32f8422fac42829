// DiffuseEval section I: what a render call costs with the diffuse stage engaged (wall clock,
// five configurations alternating per trial), and whether any render call allocates (the
// per-thread probe armed over the calls of seven configurations, and over the bus and the
// front end alone).
#include <algorithm>
#include <cstdlib>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/layout/LayoutAllocSites.hpp"
#include "evaluation/rendereval/LayoutRenderEvalConversion.hpp"
#include "evaluation/rendereval/LayoutRenderEvalCost.hpp"
#include "platform/ReportText.hpp"
#include "render/LayoutMallocProbe.hpp"

// The process environment as a null-terminated array of strings, declared here by hand for the
// count in alloc.
extern char** environ;

namespace DiffuseEval {

namespace {

using ReportText::format;

// How much step-5 work a room causes; costLines uses it to relate added time to the number of
// decorrelators.
struct Counts {
  int dec = 0;
  int pair = 0;
};

// Lane-sides the decorrelator runs on and lanes with the pair allpass, over the lanes with a
// layout row.
Counts counts(const std::vector<LayoutDev>& devs) {
  Counts c;
  // Taken at separation 1, the same as the timed renders, so the counts describe the work those
  // renders do.
  for (const auto& lane : HarnessSelfTest::layoutDiffuseLanes(devs, 1.0, false, std::nullopt, nullptr).lanes) {
    if (!lane.row) continue;
    // A lane adds 0, 1 or 2, one for each side that is engaged.
    c.dec += int(lane.engL) + int(lane.engR);
    if (lane.pairG != 0) ++c.pair;
  }
  return c;
}

// The cut comes before the lead is added, so samples counts programme only and the render is
// longer by the lead.
LayoutInput dlgFirst(int samples) {
  return LayoutRenderEval::withLead(LayoutRenderEval::prefix(prog("dlg").input, samples));
}

// Sets only the switch and the bits; callers add timing, the floor or the allocation count on top.
LayoutRenderOpts options(bool on, uint8_t step5) {
  LayoutRenderOpts o;
  o.on = on;
  o.step5 = step5;
  return o;
}

// Prints allocations, frees, calls, whereas an Arm is filled in the order calls, allocations,
// frees.
std::string f(const Alloc::Arm& a) {
  return format("%d allocations, %d frees in %d calls", a.allocs, a.frees, a.calls);
}

}  // namespace

// An arm without calls fails, so a probe that never ran cannot pass as allocation-free. Frees are
// checked for the seven render arms only, since alloc records none for the bus and the front end.
// If the hook did not register, those two are not filled in at all.
bool Alloc::allZero() const {
  for (const Arm* a : {&engaged, &part2, &off, &pair, &floor, &none, &one}) {
    if (a->calls <= 0 || a->allocs != 0 || a->frees != 0) return false;
  }
  return bus.calls > 0 && bus.allocs == 0 && front.calls > 0 && front.allocs == 0;
}

std::vector<std::string> costLines(int trials) {
  // At least one trial, because the medians below need a value in each list.
  trials = std::max(trials, 1);
  const LayoutInput input = dlgFirst(96000);
  const std::vector<LayoutDev> r5 = LayoutRenderEval::five().devs, r5c = closePair().devs;
  // devs points at the two local room vectors, which must outlive the list.
  struct Config {
    const std::vector<LayoutDev>* devs;
    LayoutRenderOpts opts;
  };
  // The order is fixed by the indexes used below: 0 and 1 are R5 with and without step 5, 2 is the
  // switch off, 3 and 4 are R5c with and without.
  std::vector<Config> configs = {{&r5, options(true, 7)},
                                 {&r5, options(true, 0)},
                                 {&r5, options(false, 0)},
                                 {&r5c, options(true, 7)},
                                 {&r5c, options(true, 0)}};
  for (Config& c : configs) c.opts.timing = true;

  std::vector<std::vector<double>> lists(configs.size());
  for (int t = 0; t < trials; ++t) {
    // All configurations run once per trial, in turn, so slow drift in the machine's speed falls
    // on each of them and mostly cancels in the differences.
    std::vector<HarnessSelfTest::LayoutRenderResult> runs;
    for (const Config& c : configs) {
      runs.push_back(LayoutRenderEval::render(*c.devs, input, 1, LayoutLeg::all, c.opts));
    }
    // The calls up to and including the one in which the layout path went live.
    const size_t drop = runs[0].lfBlock ? size_t(*runs[0].lfBlock / 512 + 1) : 1;
    // The drop found on the first configuration is applied to all five, so each is timed over the
    // same calls. An engagement at 51200 drops 51200 / 512 + 1 = 101 calls. The min keeps the
    // start iterator in range if a run has fewer calls than that.
    for (size_t i = 0; i < runs.size(); ++i) {
      const std::vector<uint64_t>& ns = runs[i].kernelNs;
      lists[i].push_back(
          LayoutRenderEval::medianMicros(std::vector<uint64_t>(ns.begin() + long(std::min(drop, ns.size())), ns.end())));
    }
  }

  const Counts five = counts(r5), close = counts(r5c);
  std::vector<double> m;
  // A median over the trials of each trial's median, so neither a slow call nor a slow trial moves
  // the result much.
  for (const auto& l : lists) m.push_back(LayoutRenderEval::upperMiddle(l));
  const double added = m[0] - m[1];
  // With medians of 30, 20, 12, 38 and 25 µs, step 5 adds 10 on R5 and 13 on R5c, which is 3 more,
  // and engaged costs 18 over switch off. The divisor falls back to 1 when fewer than two
  // decorrelators run, which also rules out division by zero.
  return {format(
      "R5, sep 1, 512-frame calls (10.67 ms of audio each), the calls after the kernel took the engaged path; per-trial "
      "median µs per call, %d alternating trials, min / median / max: engaged WITH step 5 (forced) %@; engaged without "
      "(the part-2 law) %@; switch off %@; R5c (a close pair) with step 5 %@; R5c without %@. Decorrelators run: R5 %d "
      "lane-sides, R5c %d lane-sides plus the pair allpass on %d lanes. By medians: step 5 adds %+.1f µs per call on R5 "
      "(%+.2f µs per decorrelator) and %+.1f µs on R5c against R5c without (the matched baseline; %+.1f µs more than "
      "R5's addition: the pair allpass on %d lanes); engaged with step 5 − switch off %+.1f µs. Each call includes the "
      "front end. Wall clock, this machine; a timing line (varies run to run).",
      trials, LayoutRenderEval::minMedianMax(lists[0]), LayoutRenderEval::minMedianMax(lists[1]),
      LayoutRenderEval::minMedianMax(lists[2]), LayoutRenderEval::minMedianMax(lists[3]),
      LayoutRenderEval::minMedianMax(lists[4]), five.dec, close.dec, close.pair, added,
      added / double(five.dec >= 2 ? five.dec : 1), m[3] - m[4], (m[3] - m[4]) - added, close.pair, m[0] - m[2])};
}

std::string allocLine(const Alloc& a) {
  // Zero counts mean something only if the probe can see allocations at all, so the line opens
  // with the positive control or with the warning that replaces it.
  std::string line =
      a.hooked ? format("the hook (libmalloc's malloc_logger, this thread only) sees allocations: positive control %d "
                        "allocation(s) from one array built inside the armed window. ",
                        a.control)
               : std::string("the malloc_logger hook did NOT register in this process (positive control 0): NOT "
                             "ASSERTED, allocation-free rests on inspection alone. ");
  line += format("This process's environment holds %d variables; DRC_DEBUG %@. ", a.envCount,
                 a.drcDebug ? "IS SET — the leveler's debug print allocates on the IO thread by design: NOT ASSERTED"
                            : "unset (the app's configuration)");
  line += "renderPlanBuffers, the calls from block 260: switch off " + f(a.off) + "; part 2 engaged (R5) " +
          f(a.part2) + "; step 5 engaged (R5, every bit) " + f(a.engaged) + "; R5c with the pair allpass " +
          f(a.pair) + "; J4+ with the floor forced on " + f(a.floor) +
          "; no device at all (the front end and the bus alone) " + f(a.none) + "; one two-lane device " + f(a.one);
  line += format("; a bare ExtractionBus.process %d allocations in %d calls; RenderFrontEnd.processTap (the bus inside "
                 "it) %d allocations in %d calls (512-frame calls of uncorrelated noise after 300 warm-up calls)",
                 a.bus.allocs, a.bus.calls, a.front.allocs, a.front.calls);
  return line;
}

// Runs the control first, then seven renders with the probe armed, then the bus and front end
// alone, and finally builds the text from the finished record.
Alloc alloc() {
  Alloc a;
  for (char** e = environ; e && *e; ++e) ++a.envCount;
  // Only the variable's presence counts; one set to an empty string still reads as set.
  a.drcDebug = std::getenv("DRC_DEBUG") != nullptr;
  const LayoutMallocProbe::Control control = LayoutMallocProbe::control();
  a.hooked = control.hooked;
  a.control = int(control.allocs);

  const LayoutInput input = dlgFirst(144000);
  // Each arm is a complete render of the same input. Counting starts at call 260, so allocations
  // made while the render starts up are left out.
  const auto arm = [&](const std::vector<LayoutDev>& devs, bool on, uint8_t step5,
                       std::optional<double> floorDB = std::nullopt) {
    LayoutRenderOpts o = options(on, step5);
    o.floorDB = floorDB;
    o.mallocCount = true;
    o.mallocFrom = 260;
    const HarnessSelfTest::LayoutMallocs m = LayoutRenderEval::render(devs, input, 1, LayoutLeg::all, o).mallocs;
    return Alloc::Arm{m.calls, m.allocs, m.frees};
  };
  const std::vector<LayoutDev> r5 = LayoutRenderEval::five().devs;
  a.engaged = arm(r5, true, 7);
  a.part2 = arm(r5, true, 0);
  a.off = arm(r5, false, 0);
  a.pair = arm(closePair().devs, true, 7);
  // The only arm with a forced floor; 3.0103 dB is 10·log10(2), a power ratio of 2.
  a.floor = arm(rears().devs, true, 7, 3.010299956639812);
  // With an empty device list no lanes are rendered, which leaves the shared part of the call on
  // its own.
  a.none = arm({}, false, 0);
  a.one = arm({LayoutDev{"a", {{Role::L}, {Role::R}}, 30, false, std::nullopt}}, false, 0);

  // Without the hook these counts would be zero for the wrong reason, so bus and front stay
  // unfilled and allZero reports false.
  if (a.hooked) {
    const HarnessSelfTest::LayoutAllocSites s = HarnessSelfTest::layoutAllocSites(300, 100);
    a.bus = {s.busCalls, s.busAllocs};
    a.front = {s.frontCalls, s.frontAllocs};
  }
  // Has to come last, because allocLine reads the fields set above.
  a.line = allocLine(a);
  return a;
}

}  // namespace DiffuseEval
