#pragma once
// The crossfade evaluation's measuring half. The layout renderer never switches a lane between
// its shipped path and its engaged path in one step: a factor e glides linearly between 0 and 1
// and every sample plays (1 − e)·shipped + e·engaged. A wrong glide shows as a zipper, a sample
// step larger than the content itself can make. These helpers keep the fields of one offline
// render that the zipper reads, measure every lane's worst sample step inside a window against a
// floor made of the sine's own slope and the glide's own slope, and judge the per-sample e trace
// and the exported glide record of a render.
//
// Static functions without state; any thread.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/layout/LayoutRenderDriver.hpp"

namespace CrossfadeEval {

// A half-open range of sample or call indices: lo inclusive, hi exclusive.
struct Window {
  int lo = 0;
  int hi = 0;
};

// The glide length in samples: the bus's readiness value b steps from 0 once per hop of 256
// samples by b ← b + (1 − b)·0.05 in single precision, snapping to 1 above 0.999; N is the number
// of hops until b reaches 1 (at most 100,000), times 256. Computed on every call, never stored.
int glideLength();

// The bus's fade value b after each hop of that iteration, the last one 1.
std::vector<float> fadeValues();

// The largest per-sample change of e a glide of glideLength() samples may make: 1/N plus 1e-7 for
// the single-precision rounding of position / N.
double continuityBound();

// The fourteen fields of one driver result the zipper keeps, unchanged.
struct X {
  std::vector<std::vector<float>> lanes;  // one per device channel, in laneKeys order
  std::vector<std::string> laneKeys;      // device uid + "#" + channel index
  std::vector<uint8_t> blocks;            // one LayoutBlockBits byte per call
  std::vector<int> rampPos;               // the front end's glide position after each call
  std::vector<float> eTrace;              // e per input sample; empty unless traced
  std::optional<int> lfBlock;             // first input sample of the first engaged, ready call
  std::vector<std::vector<std::string>> dirtyAt;
  HarnessSelfTest::LayoutMallocs mallocs;
  std::vector<uint64_t> kernelNs;
  std::vector<uint64_t> rampRec;     // per call, the exported glide record word
  std::vector<uint64_t> counters;    // per call, the front end's block counter
  std::vector<uint64_t> planGens;    // per call, the layout generation of the plan rendered
  std::vector<bool> planRows;        // per call, whether that plan carried a layout row
  std::vector<uint64_t> kernelGens;  // per call, the plan generation the kernel reported

  X() = default;
  explicit X(const HarnessSelfTest::LayoutRenderResult& r);

  // The lane of the first key equal to `key`; null when none matches.
  const std::vector<float>* lane(const std::string& key) const;
};

// One lane of one case.
struct ZRow {
  std::string lane;
  float worst = 0;     // largest |step| inside the window
  double slope = 0;    // max(aS, aE)·2π·440/48,000
  double ramp = 0;     // (aS + aE) / N
  double pole = 0;     // allowance for a 5 ms one-pole entry mix
  double floor = 0;    // slope + ramp + pole
  double aS = 0;       // sine amplitude on the shipped path
  double aE = 0;       // sine amplitude on the engaged path
  bool asserted = true;
  std::string why;     // printed when the row is not asserted
  float still = NAN;   // the same measure in a render without the change; NaN without one

  // Not asserted, or floor ≥ worst (NaN on either side is not within).
  bool within() const;
};

// One transition.
struct ZCase {
  std::string id;
  std::string name;
  Window window;
  std::vector<ZRow> rows;
  bool valid = true;
  std::string note;
};

// The result of a zipper run.
struct Zip {
  std::vector<ZCase> cases;
  std::vector<std::string> flipLines;
  bool flipOK = true;
  std::string holdLine;
  bool holdOK = true;
  std::string engageLine;
  bool engageOK = true;
  std::string shippedLine;
  bool shippedOK = true;
  std::string raceLine;
  bool raceOK = true;
  std::string settleLine;
  bool settleOK = true;
  std::optional<X> cold;
  std::optional<int> j2Glide;
};

using Amps = std::map<std::string, double>;

// The sine amplitude of a stretch: √(Σx²/n)·√2 in double, 0 for an empty stretch.
double amplitude(const float* x, std::size_t n);

// One entry per lane key: the amplitude of the lane over the window clipped to the lane; 0 when
// nothing remains.
Amps amps(const X& x, Window w);

// The amplitude of the single-precision difference a − b of one lane over the window clipped to
// both lanes; 0 when either render lacks the key or nothing remains.
double ampDiff(const X& a, const X& b, const std::string& key, Window w);

// One row per lane of x long enough for the window, in lane order (see ZRow).
std::vector<ZRow> rows(const X& x, const X* still, Window window, const Amps& aS, const Amps& aE,
                       const Amps& pole, const std::string& why,
                       const std::function<bool(const std::string&)>& asserted);

// Row predicates: every lane; lanes of the given device uids (the key's text before its first
// "#"); every lane when `flag`, else every lane not beginning with "L3#".
bool everyLane(const std::string& key);
std::function<bool(const std::string&)> devicesOf(std::vector<std::string> uids);
std::function<bool(const std::string&)> l3Flag(bool flag);

// The largest Double(worst) / max(floor, 1e-12) over the rows; absent for no rows.
std::optional<double> worstRatio(const std::vector<ZRow>& rows);

struct Reversal {
  int at = 0;     // the sample after the turn
  float e = 0;    // e at the turn
};

struct TraceResult {
  bool cont = true;   // no step above continuityBound()
  bool mono = true;   // monotone within every 512-sample call
  double maxStep = 0;
  std::vector<Reversal> reversals;  // every change of direction, across calls too
};

// Judges the e trace over the sample window.
TraceResult traceCheck(const std::vector<float>& e, Window w);

// From call k on the record must read from → to (true = engaged) with start block counters[k].
struct Expect {
  int k = 0;
  bool from = false;
  bool to = false;
};

struct RecordResult {
  bool ok = false;
  std::string line;
};

// Judges the exported glide record over the call window against expectations in ascending k.
RecordResult recordCheck(const X& x, Window w, const std::vector<Expect>& expect);

// The zipper's transition cases on the production renderer, in order. Runs Za (engage
// from a cold start, with the engage check), Zb (the live disengage, with the hold, shipped and
// settle checks), Zc (the J2 join), Zd (a drag that closes the gate), Ze and Zf (glides reversed
// in flight), Zi (the attach race), Zg and Zh (row changes mid-glide). Renders synchronously on the calling thread (several seconds).
Zip zipper();

// The renders of R5 on the lead-in sine that several cases compare against: E engaged and S
// shipped throughout.
struct Stills {
  X engaged;
  X shipped;
};
Stills stills();

// The single cases, each appending its case to `zip` and setting its own fields.
void caseZa(Zip& zip);
void caseZb(Zip& zip, const Stills& st);
// Zc, then Ze and Zf (Zf reuses Zc's renders); Zd between them.
void caseZcToZf(Zip& zip, const Stills& st);
// Zi, the attach rule's race.
void caseZi(Zip& zip, const Stills& st);
// Zg and Zh, a lane gaining and losing its row mid-glide.
void caseZgZh(Zip& zip);

// "yes" or "NO".
const char* yesNo(bool v);

// The parts joined by `sep`; empty for none.
std::string joinedBy(const std::vector<std::string>& parts, const char* sep);

}  // namespace CrossfadeEval

// ---- Section X of the layout-renderer report (printed; nothing here is asserted) ----
namespace CrossfadeEval {

// "never" when absent, else "%.3f s (the call from input %d)" of call k's first input sample.
std::string callLabel(std::optional<int> k);

// X0, then X1 and X1a when the zip carries its cold-start render.
std::vector<std::string> headLines(const Zip& zip);

// The lines of section X in order: X0; X1 and X1a (with a cold render); X2 and X3 for the
// dialogue programme, then the sine; X4; X5 over 15 trials. Renders on the calling thread.
std::vector<std::string> reportLines(const Zip& zip);

// For each case a header line, then one line per row (two spaces in front).
std::vector<std::string> zipLines(const Zip& zip);

// The one X5 line: four R5 renders alternating per trial (trials ≥ 1; fewer reads as 1).
std::vector<std::string> costLines(int trials);

// One energy entry per uid: the device's lanes in `test` that `ref` also has, over the lane
// window [w.lo, w.hi): "uid %+.2f" dB of test against reference, or "uid —" when either sum is
// below 1e-12 (no lanes, silence, or a window past a lane's end).
std::vector<std::string> glideRow(const X& test, const X& ref, const std::vector<std::string>& uids, Window w);

// One loudness entry per uid over the same lanes: "uid %+.2f" of the BS.1770 integrated loudness
// difference, or "uid —" when the device has no lane long enough for the window.
std::vector<std::string> lufsRow(const X& test, const X& ref, const std::vector<std::string>& uids, Window w);

// ---- Pins and allocation arms (records the crossfade gate asserts) ----

struct Pins {
  std::vector<std::string> lines;  // one per run
  double worst0 = 0;               // largest e = 0 difference against the shipped path
  bool oneBits = true;             // every e = 1 pin bit-identical to its engaged plan
  double worst1 = 0;               // largest e = 1 difference where not bit-identical
  int cases = 0;                   // runs made
  bool taken = true;               // pinned calls ramping, engaged plan at e = 1, in every window
  bool differs = true;             // the engaged plan differed from the shipped path in every run
};

struct Alloc {
  std::vector<std::string> lines;
  bool ok = false;      // control worked, Zg's glide started, every arm armed with nothing counted
  bool hooked = false;  // the positive control counted at least one allocation
  int control = 0;      // what the positive control counted
};

// Four cases (R5, R4, T3 forced, R5 with every step-5 bit) × separations 1 and 0.5 on the
// dialogue programme: e pinned at 0 against the shipped path, e pinned at 1 against the engaged
// plan. Renders on the calling thread.
Pins pins();

// The positive control, then seven renders with the allocation probe armed on the calling
// thread from a chosen call on: the engage, disengage, flip and row-gain glides and three
// pinned ramps.
Alloc allocArms();

// ---- The crossfade gate ----

struct Gate {
  bool pass = false;
  std::string detail;
  std::vector<std::string> table;
};

// The verdict, the one-paragraph detail and the table of the three records.
Gate gate(const Pins& pins, const Zip& zip, const Alloc& alloc);

// pins(), zipper() and allocArms() once each, then gate().
Gate harnessCase();

}  // namespace CrossfadeEval
