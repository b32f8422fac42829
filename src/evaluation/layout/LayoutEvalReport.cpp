/*
 * Runs the instruments in a fixed order and prints each line as soon as it exists, while keeping a
 * copy for the returned text. Section A fills the shared cache LayoutGolden::lastRun(), or takes
 * it as it finds it; A2 works on those runs, and D can draw its pan lanes from the same cache. A
 * and B compare their figures with recorded constants and only count and mark differences, so a
 * mismatch never stops the report. The record blocks come last, built from the figures of A and
 * the plan lines kept in B.
 */
#include "evaluation/layout/LayoutEvalReport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

#include "evaluation/layout/LayoutEvalDiscreteLeak.hpp"
#include "evaluation/layout/LayoutGPos.hpp"
#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "evaluation/layout/LayoutGoldenRecorded.hpp"
#include "evaluation/layout/LayoutHAdd.hpp"
#include "evaluation/common/ReportColumns.hpp"
#include "platform/ReportText.hpp"

namespace LayoutEval {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, so a change of the system time during a long run cannot distort the
// elapsed figures.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Sends text to the sink and remembers the report lines. It holds the sink by reference, so the
// function passed in must outlive the printer; report keeps to this by creating the printer as a
// local.
class Printer {
 public:
  explicit Printer(const std::function<void(std::string_view, bool)>& write) : write_(write) {}

  // The sink is called before the text is moved into the list; the other way round it would
  // receive a moved-from string.
  void line(std::string text) {
    write_(text, true);
    lines_.push_back(std::move(text));
  }
  // Passes through without being stored, which is what keeps record blocks out of joined(). The
  // false tells the sink that no flush is needed.
  void record(const std::string& text) { write_(text, false); }

  // Line feeds go between lines and not after the last one, so a report without lines gives an
  // empty string.
  std::string joined() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += "\n";
      out += lines_[i];
    }
    return out;
  }

 private:
  const std::function<void(std::string_view, bool)>& write_;
  std::vector<std::string> lines_;
};

// Formats one table row and reports through `matched` whether the lane equals its recorded line. A
// key absent from the map counts as not matched.
std::string laneLine(const LayoutGolden::LaneFig& f, const std::map<std::string, std::string>& map, bool& matched) {
  std::string thirds;
  for (size_t i = 0; i < f.thirds.size(); ++i) {
    if (i) thirds += " ";
    thirds += ReportText::format("%.1f", f.thirds[i]);
  }
  // Loudness at or below −69.99 prints as "silent"; the optional figures print "-" when the lane
  // has none. The hash is shown with 16 hex digits, zero-filled, so the columns hold.
  std::string line = "  " + leftColumn(f.lane, 9) +
                     rightColumn(f.lufs <= -69.99 ? std::string("silent") : ReportText::format("%.4f", f.lufs), 10) +
                     rightColumn(f.dk ? ReportText::format("%.4f", *f.dk) : std::string("-"), 8) +
                     rightColumn(f.dld ? ReportText::format("%.4f", *f.dld) : std::string("-"), 8) +
                     rightColumn(ReportText::format("%.6f", double(f.peak)), 10) + "  " +
                     leftColumn(ReportText::format("%016llX", f.hash), 18) + thirds;
  const auto it = map.find(f.key);
  // Compares the complete recorded text with the line this figure would record now, so a change in
  // any recorded field breaks the match, even one the printed row rounds away.
  matched = it != map.end() && it->second == f.line();
  // With no recorded constants at all there is nothing to differ from, so rows stay unmarked
  // although none of them counts as matched.
  if (!map.empty() && !matched) line += "  ≠ recorded";
  return line;
}

// The plan lines of section B; returns the matching count and keeps the record lines.
int planSection(Printer& out, const std::vector<LayoutGolden::PlanCase>& cases,
                const std::map<std::string, std::string>& map, int width, std::vector<std::string>& records) {
  int matched = 0;
  for (const LayoutGolden::PlanCase& c : cases) {
    const LayoutPlanSnapshot s = LayoutGolden::planSnapshot(c);
    const std::string record = LayoutGolden::planLine(c.key, s);
    // Kept whether or not it matches: the record block has to hold the current values, not the
    // recorded ones.
    records.push_back(record);
    const auto it = map.find(c.key);
    const bool match = it != map.end() && it->second == record;
    matched += match ? 1 : 0;
    std::string line = "  " + leftColumn(c.key, width) +
                       ReportText::format("numeric %016llX (%d fields)  text %016llX", s.numeric, s.numericFields, s.text);
    // Unlike the lane rows, plans are marked in both cases; only an empty map leaves the mark out.
    if (!map.empty()) line += match ? "  = recorded" : "  ≠ recorded";
    out.line(std::move(line));
  }
  return matched;
}

}  // namespace

std::string report(bool record) {
  // The sink for standard output. Only report lines flush, so progress shows during the long
  // sections while the record lines go out buffered.
  return report(record, [](std::string_view line, bool flush) {
    // One write per line: the line and its line feed together.
    std::string buffer(line);
    buffer += '\n';
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    if (flush) std::fflush(stdout);
  });
}

// Each section restarts t0, so the elapsed figures are per section and do not add up as they go.
std::string report(bool record, const std::function<void(std::string_view, bool)>& write) {
  Printer out(write);
  out.line("LAYOUT_EVAL — layout-free rendering, step 0 instruments (docs/layout-free-rendering-2026-10-18.md)");
  out.line(
      "The CURRENT role map, offline through the real chain (buildRenderPlan + renderPlanBuffers + RenderFrontEnd), "
      "synthetic programmes, one realisation each. No positional renderer exists: every gate below is ARMED, not "
      "fired.");

  // A. Golden lanes.
  auto t0 = Clock::now();
  out.line("");
  out.line("=== A. G-REG goldens: per-lane fingerprints and figures (LayoutGolden) ===");
  out.line(
      "6 layouts × 5 programmes × separation 0 / 0.5 / 1; one device per speaker; neutral DSP; leveler off; first "
      "0.5 s dropped. LUFS = BS.1770 integrated (per lane, as H17); Δkurt_PI against the lane's input channel "
      "aligned by the 768-sample bus latency (stereo: L-family → input L, R-family → input R, C/SUB → half-sum; "
      "discrete: the lane's own channel; '-' for lanes under −80 dBFS RMS); DLD on the first lane of each L/R, "
      "RL/RR, TL/TR pair; thirds = band levels in dB, 200 Hz … 8 kHz (SepMetrics.thirds).");
  // Reuses runs that an earlier caller left in the cache, in which case the time printed for A
  // holds no rendering. `runs` refers into the cache, so nothing may replace lastRun() until the
  // record blocks are written.
  if (!LayoutGolden::lastRun()) LayoutGolden::lastRun() = LayoutGolden::runAll(true);
  const std::vector<LayoutGolden::CaseRun>& runs = *LayoutGolden::lastRun();
  const std::map<std::string, std::string> laneMap = LayoutGolden::recordedMap();
  out.line("Recorded constants: " + std::to_string(laneMap.size()) + " lanes, by " +
           std::string(LayoutGolden::recordedLaneBlock().provenance) + ".");
  for (const LayoutGolden::Programme& p : LayoutGolden::programmes()) out.line("  programme " + p.id + ": " + p.name);
  int lanesMatched = 0, lanesTotal = 0;
  double maxPeak = 0;
  // Marks whether maxPeak already holds a real figure; the first lane sets it, later ones can only
  // raise it.
  bool anyFig = false;
  for (const LayoutGolden::CaseRun& run : runs) {
    out.line("");
    std::string heading = "--- " + run.fixture.id + " " + run.fixture.name + " | " + run.prog.id + " | separation " +
                          ReportText::format("%.1f | limiter min gain %.6f", run.sep, double(run.limiterMin));
    // discLabel reads the gains after the last block, which say something only for a discrete
    // programme.
    if (run.prog.discrete) heading += " | " + discLabel(run);
    out.line(std::move(heading));
    out.line("  " + leftColumn("lane", 9) + rightColumn("LUFS", 10) + rightColumn("Δkurt", 8) + rightColumn("DLD", 8) +
             rightColumn("peak", 10) + "  " + leftColumn("hash", 18) + "thirds 200 … 8063 Hz (dB)");
    for (const LayoutGolden::LaneFig& f : run.figs) {
      bool matched = false;
      out.line(laneLine(f, laneMap, matched));
      lanesMatched += matched ? 1 : 0;
      ++lanesTotal;
      maxPeak = anyFig ? std::max(maxPeak, double(f.peak)) : double(f.peak);
      anyFig = true;
    }
  }
  double minLimiter = 0;
  // The first run seeds the minimum. Starting from the 0 above would make every report claim a
  // limiter gain of 0.
  for (size_t i = 0; i < runs.size(); ++i)
    minLimiter = i ? std::min(minLimiter, double(runs[i].limiterMin)) : double(runs[i].limiterMin);
  // Absent when no run supplies the identity check; the summary then prints NaN, which cannot be
  // mistaken for the exact result 0.
  const std::optional<double> residual = LayoutGolden::alignmentResidual(runs);
  out.line("");
  out.line(ReportText::format(
      "A: %d/%d lanes equal the recorded constants; alignment identity {L,R} sep 0: max |L lane − input L| = %.3e "
      "(exact: 0); max peak over every lane %.4f; smallest limiter gain over every render %.6f (1 = the true-peak "
      "limiter never engaged)",
      lanesMatched, lanesTotal, residual ? *residual : std::numeric_limits<double>::quiet_NaN(), maxPeak, minLimiter));
  out.line(ReportText::format("A: elapsed %.1f s", since(t0)));

  // A2. Discrete-lane leak.
  t0 = Clock::now();
  out.line("");
  for (std::string& line : discreteLeak(runs)) out.line(std::move(line));
  out.line(ReportText::format("A2: elapsed %.1f s", since(t0)));

  // B. Plan fingerprints and weight tables.
  t0 = Clock::now();
  out.line("");
  out.line("=== B. G-ID: plan fingerprints and weight tables (buildRenderPlan, current build) ===");
  out.line(
      "numeric = FNV-1a 64 over every weight, flag and filter coefficient of RenderPlan / DevicePlan / ChannelPlan "
      "(state and velEpoch excluded); text = uids, render-truth rows and folds. A future renderer switched off must "
      "reproduce 'numeric' exactly.");
  // Two separate recorded sets: `false` selects the plans of the main list, `true` the extras.
  // Each is compared and counted on its own.
  const std::map<std::string, std::string> planMap = LayoutGolden::recordedPlanMap(false);
  const std::map<std::string, std::string> extraMap = LayoutGolden::recordedPlanMap(true);
  out.line("Recorded: " + std::to_string(planMap.size()) + " plans, by " +
           std::string(LayoutGolden::recordedPlanBlock().provenance) + ".");
  // Filled by planSection now and written at the very end, so the record blocks need no second
  // snapshot.
  std::vector<std::string> planRecords, extraRecords;
  const std::vector<LayoutGolden::PlanCase> cases = LayoutGolden::planCases();
  const int plansMatched = planSection(out, cases, planMap, 14, planRecords);
  out.line(ReportText::format("B: %d/%d plans equal the recorded fingerprints", plansMatched, int(cases.size())));
  out.line(
      "Plan-only extras (inputs the 30 hold at default; plans only, nothing rendered; F6's C is on the bar, so its "
      "failover case fails the bar). Recorded: " +
      std::to_string(extraMap.size()) + " plans, by " + std::string(LayoutGolden::recordedPlanExtraBlock().provenance) +
      ".");
  const std::vector<LayoutGolden::PlanCase> extras = LayoutGolden::planCasesExtra();
  const int extrasMatched = planSection(out, extras, extraMap, 22, extraRecords);
  out.line(ReportText::format("B: %d/%d plan-only extras equal the recorded fingerprints", extrasMatched,
                              int(extras.size())));
  out.line(
      "Weight tables (separation 1, 2-ch tap; the bed/pure/cf weights do not depend on the separation or the tap "
      "width — those enter only plan.separation, the tap and output channel counts and the output offsets):");
  // The separation is set to 1 for the tables; every input not assigned here keeps the default of
  // PlanCase.
  for (const LayoutGolden::Fixture& fixture : LayoutGolden::fixtures()) {
    out.line("  " + fixture.id + " " + fixture.name);
    LayoutGolden::PlanCase c;
    c.key = fixture.id;
    c.fixture = fixture;
    c.sep = 1;
    for (std::string& line : LayoutGolden::weightTable(LayoutGolden::planSnapshot(c))) out.line(std::move(line));
  }
  out.line(ReportText::format("B: elapsed %.1f s", since(t0)));

  // C. Additivity baseline and its negative control.
  t0 = Clock::now();
  out.line("");
  out.line("=== C. H-add baseline: today's role mapper as devices join, fail and heal ===");
  for (std::string& line : LayoutHAdd::run(true, true).lines) out.line(std::move(line));
  out.line("");
  out.line(
      "--- C negative control (fix list item 12): the same instrument with buildRenderPlan(additive: false), the old "
      "population shares (the owner's A/B switch), programme dlg alone. The instrument must print falls here; the "
      "+0.00 cells above are the additive law's share() = 1, not a blind instrument.");
  // Indented by two more spaces than the baseline, which keeps the control's cells apart from the
  // real ones in the printed text.
  for (const std::string& line : LayoutHAdd::run(false, false).lines) out.line("  " + line);
  out.line(ReportText::format("C: elapsed %.1f s", since(t0)));

  // D. Pointing baseline.
  t0 = Clock::now();
  out.line("");
  out.line("=== D. G-POS / G-DIR T1 baseline: the role map's energy vector at the TRUE azimuths ===");
  // Evaluated once for both printers: mirrorLines needs the same rendered rows as its left half,
  // and a second evaluation would double the longest part of this section.
  const std::vector<LayoutGPos::FixtureResult> results = LayoutGPos::evaluateAll();
  for (std::string& line : LayoutGPos::lines(results)) out.line(std::move(line));
  out.line("");
  for (std::string& line : LayoutGPos::mirrorLines(results)) out.line(std::move(line));
  out.line(ReportText::format("D: elapsed %.1f s", since(t0)));

  // The BEGIN and END markers frame three blocks in a fixed order. Lane lines are formatted again
  // from the runs, plan lines are the ones stored in section B.
  if (record) {
    out.record("BEGIN LAYOUT_RECORD");
    for (const LayoutGolden::CaseRun& run : runs)
      for (const LayoutGolden::LaneFig& f : run.figs) out.record(f.line());
    out.record("END LAYOUT_RECORD");
    out.record("BEGIN PLAN_RECORD");
    for (const std::string& line : planRecords) out.record(line);
    out.record("END PLAN_RECORD");
    out.record("BEGIN PLAN_EXTRA_RECORD");
    for (const std::string& line : extraRecords) out.record(line);
    out.record("END PLAN_EXTRA_RECORD");
  }
  return out.joined();
}

}  // namespace LayoutEval
