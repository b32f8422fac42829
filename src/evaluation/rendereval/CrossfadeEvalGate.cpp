// The crossfade gate: the pins, every zipper transition with its single checks, and zero
// allocations in every allocation arm when the probe's positive control works, as one verdict
// with a one-paragraph detail and a short table.
#include <algorithm>
#include <cmath>

#include "evaluation/rendereval/CrossfadeEval.hpp"
#include "platform/ReportText.hpp"

namespace CrossfadeEval {

namespace {

// A case without rows fails explicitly, because all_of over an empty range would be true. Rows
// that are not asserted pass through within(), so they can't fail a case.
bool good(const ZCase& c) {
  if (!c.valid || c.rows.empty()) return false;
  return std::all_of(c.rows.begin(), c.rows.end(), [](const ZRow& r) { return r.within(); });
}

// Zg's or Zh's L3 row, or that it has none.
std::string l3Text(const Zip& zip, const char* id) {
  // Only the first case with this id and its first L3 row are reported; the break leads to the "no
  // L3 row" text.
  for (const ZCase& c : zip.cases) {
    if (c.id != id) continue;
    for (const ZRow& r : c.rows) {
      if (r.lane.rfind("L3#", 0) != 0) continue;
      // An unasserted row gets neutral wording whatever its numbers. For the others a NaN on
      // either side makes the comparison false and so reads as FAIL, in step with within().
      const char* verdict = !r.asserted                ? "printed, not asserted, against"
                            : r.floor >= double(r.worst) ? "≤"
                                                         : "> FAIL";
      return ReportText::format(
          "%@ L3's worst step %.5f %@ %.5f (the sine's slope bound %.5f, the 5 ms one-pole's own %.2e); %@; ", id,
          r.worst, verdict, r.floor, r.slope, r.pole, r.why);
    }
    break;
  }
  return std::string(id) + ": no L3 row; ";
}

}  // namespace

// Works only from the three finished records and renders nothing itself. The loop over the cases
// collects both the verdict and the figures that are merely printed; the pass flag is settled
// before any text is built, so the wording has no influence on it.
Gate gate(const Pins& pins, const Zip& zip, const Alloc& alloc) {
  const int n = glideLength();
  int goodCases = 0;
  std::vector<std::string> summaries;
  int above = 0, asserted = 0;
  double maxRamp = 0;
  for (const ZCase& c : zip.cases) {
    const bool g = good(c);
    goodCases += g ? 1 : 0;
    // NaN marks that no asserted row has been seen yet: the first one replaces it, and a case with
    // none keeps it.
    double ratio = NAN;
    for (const ZRow& r : c.rows) {
      if (!r.asserted) continue;
      // The same measure as worstRatio(), but over asserted rows only. A worst step of 0.030
      // against a floor of 0.0289 gives about 1.038, and anything above 1 is a row that fails.
      const double q = double(r.worst) / std::max(r.floor, 1e-12);
      if (std::isnan(ratio) || q > ratio) ratio = q;
      ++asserted;
      // Counts lanes that pass only thanks to the allowances beyond the sine's slope, or that fail
      // outright. This count and maxRamp are printed and don't enter the verdict.
      if (r.slope < double(r.worst)) ++above;
      maxRamp = std::max(maxRamp, r.ramp);
    }
    summaries.push_back(ReportText::format("%@ %@ (worst step / floor %.3f)", c.id, g ? "yes" : "NO", ratio));
  }
  const bool zipperGood = goodCases == int(zip.cases.size());
  const bool singles = zip.flipOK && zip.holdOK && zip.engageOK && zip.shippedOK && zip.raceOK && zip.settleOK;

  Gate out;
  // The 8 runs are four cases times two separations, so a missing run fails the gate. The
  // allocation result counts only when the positive control registered; without the hook a zero
  // count would prove nothing, and the text then says it is not asserted. worst1 is left to the
  // text, since oneBits already demands identity.
  out.pass = pins.worst0 <= 1e-6 && pins.oneBits && pins.taken && pins.differs && pins.cases == 8 && zipperGood &&
             singles && (!alloc.hooked || alloc.ok);

  std::string& d = out.detail;
  // The hop count is recovered by dividing by a literal 256, which must stay equal to kHopSamples:
  // 34,560 samples print as 135 hops and 0.720 s.
  d = ReportText::format(
      "the glide: e linear over N = %d samples (%d hops × %d, the bus's sector fade; %.3f s at 48 kHz), one constant "
      "for engage and disengage; ",
      n, n / 256, 256, n / 48000.0);
  // There is no count of matching runs, only the one flag, so a single differing run prints 0 of 8
  // along with the largest difference.
  d += ReportText::format(
      "e = 0 (pinned, every call whose plan engages, dlg, sep 1 and 0.5; R5, R4, T3 forced, R5 with every step-5 bit "
      "forced on) against the shipped path: worst %.2e over every lane (≤ 1e-6); e = 1 (pinned) against the engaged "
      "plan: %@ in %d/%d; the engaged plan ≠ shipped in every case: %@; the pinned calls ramping and the engaged plan "
      "at e = 1 through every window: %@; ",
      pins.worst0, pins.oneBits ? std::string("bit for bit") : ReportText::format("DIFFERS (max %.2e)", pins.worst1),
      pins.oneBits ? pins.cases : 0, pins.cases, yesNo(pins.differs), yesNo(pins.taken));
  d += ReportText::format(
      "the zipper (440 Hz sine panned 10° toward L, sep 1): %d/%d transitions with every asserted lane's worst sample "
      "step within the sine's slope bound at the louder composition plus the glide's own slope — ",
      goodCases, int(zip.cases.size()));
  d += joinedBy(summaries, ", ");
  d += " (Za engage from a cold start, Zb the switch off live, Zc the gate-opening join J2 — the joining devices' own "
       "lanes printed, not asserted —, Zd a drag that closes the gate, Ze / Zf flips mid-glide, Zg a lane gaining its "
       "row at e ≈ 0.5 — on its own 5 ms entry mix, the one-pole's slope added —, Zh a lane losing its row at e ≈ 0.5 "
       "— that lane's step printed, not asserted: the declared row-loss step —, Zi the attach rule's race, two "
       "rebuilds reading a report 8 calls stale); ";
  d += ReportText::format(
      "PRINTED: asserted lanes above the bare slope bound (the glide's own slope left out) %d of %d, the glide's own "
      "slope bound at most %.2e per sample; ",
      above, asserted, maxRamp);
  d += l3Text(zip, "Zg");
  d += l3Text(zip, "Zh");
  d += zip.raceLine + "; ";
  for (const std::string* l : {&zip.engageLine, &zip.holdLine, &zip.shippedLine, &zip.settleLine}) d += *l + "; ";
  d += "a flip mid-glide: " + joinedBy(zip.flipLines, "; ") + "; ";
  d += alloc.hooked ? ReportText::format(
                          "allocation in the callback (the malloc_logger hook, this thread; positive control %d "
                          "allocation(s)): ",
                          alloc.control)
                    : std::string("the malloc_logger hook did NOT register (positive control 0): NOT ASSERTED; ");
  d += joinedBy(alloc.lines, "; ") + " (asserted: zero in every arm). ";
  d += "H71 and H72 carry the G-ID / G-REG floors (shipped ≡ the shipped path) and the B1 carried-state floors with "
       "the glide inside them. PRINTED: the J2 and disengage glides every 100 ms, the cold-start timeline, the cost of "
       "a ramping plan: RENDER_EVAL=1 section X";

  for (const std::string& l : pins.lines) out.table.push_back("    " + l);
  // Case headers start without spaces and row lines with two, so this keeps every header but only
  // those rows that contain FAIL, which keeps the table short.
  for (const std::string& l : zipLines(zip))
    if (l.rfind("  ", 0) != 0 || l.find("FAIL") != std::string::npos) out.table.push_back("    " + l);
  return out;
}

// The records are made one after another on the calling thread, and the locals outlive the call to
// gate(), which takes them by reference and returns its own strings.
Gate harnessCase() {
  const Pins p = pins();
  const Zip z = zipper();
  const Alloc a = allocArms();
  return gate(p, z, a);
}

}  // namespace CrossfadeEval
