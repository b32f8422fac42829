#pragma once
// evaluation/separation: SEP_EVAL, the extraction bus judged over the corpus: the evaluation pass,
// the sweeps and measures, the harness A/B runs, section J's fix runs, the replica recursion and
// the listening-test validation.
//
// SepEval: the measuring core of the separation evaluation. One test case (a stereo mixture whose
// primary and ambience parts are known exactly) runs through a fresh extraction bus with a probe
// attached; the known parts are shadow-filtered through the mask the bus used and the result is
// condensed into one Figures record. Also here: the report row of a record, the gain-matched
// 2f-model score, the evaluation material (corpus files or synthetic substitutes), the report's
// line printer, and the pan and delay sweeps.
//
// Conventions of every measure: n = hops x 256 - 768 aligned samples; the window W is samples
// 48000 ..< n; E(x) sums x[i]^2 in double over W (0 when empty); dB(a, b) floors each operand at
// 1e-30. A figure that cannot be formed is NaN. Offline and pure apart from the line printer;
// every call builds its own bus, so calls are independent. Any thread.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/common/ReportLine.hpp"
#include "evaluation/corpus/SeparationCorpus.hpp"

class SepBusProbe;

namespace SepEval {

inline constexpr int64_t kWindowFrom = 48000;

// The 2f-model score of a gain-matched test signal.
struct TwoF {
  double mms = 0;        // the estimate, as Peaq2f::score returns it
  double unclipped = 0;  // the same model before limiting
  double amd1 = 0;       // AvgModDiff1
  double adb = 0;        // ADB
  double gainDB = 0;     // 20 log10 of the least-squares gain applied to the test signal
};

struct Figures {
  std::string name;
  std::string cls;
  std::string origin;
  bool aligned = false;
  double identityDB = 0;
  double captureDB = 0;
  double rejectionDB = 0;
  double selectivityDB = 0;
  double selectivity0DB = 0;
  double pLeakSidesDB = 0;
  double aLeakCDB = 0;
  double esrPdB = 0;
  double esrAdB = 0;
  double iccAtrue = 0;
  double iccAhat = 0;
  double icldPtrue = 0;
  double icldPhat = 0;
  double dKurtC = 0;
  TwoF q2f;
  bool icldRZero = false;
  double onsetOpen = 0;
  double onsetWon = 0;
  double onsetOpenAll = 0;
  double onsetWonAll = 0;
  double pauseLeakDB = 0;
  double bedInCSpeechDB = 0;
  int pauseFrames = 0;
  double maskLF = 0;
  double maskMF = 0;
  double maskHF = 0;
};

// The material of one evaluation run; speech, sung and beds are never empty.
struct Sources {
  std::vector<SepCorpus::Source> speech;
  std::vector<SepCorpus::Source> sung;
  std::vector<SepCorpus::Bed> beds;
  std::vector<std::string> notes;
};

// One (estimate, reference) pair of esrMean, both already cut to the window.
using EsrPair = std::pair<std::vector<float>, std::vector<float>>;

// The case through a fresh bus (the expander outside the mask loop when asked) and its figures.
// A case too short for the window (n < 48000) or with a part (pL, pR, aL, aR, src, speech)
// shorter than n gets, without running a bus, the record with every figure NaN, `aligned` false,
// no pause frame and masks 0.
Figures evaluate(const SepCorpus::Case& c, bool outsideLoop);

// Mean error-to-signal ratio in dB over the pairs whose reference energy exceeds 1e-6 of the
// pairs' total; NaN when none does.
double esrMean(const std::vector<EsrPair>& pairs);

// The 2f-model score of `test` scaled by its least-squares gain against `ref`; five NaN fields
// when either is empty, the test is silent or the two are not positively correlated.
TwoF twoF(const std::vector<float>& ref, const std::vector<float>& test);

// One report row of a record (21 columns; NaN and infinite figures print as dashes).
std::string row(const Figures& f);

// (a[i] + b[i]) x 0.5 over the shorter length.
std::vector<float> mid(const std::vector<float>& a, const std::vector<float>& b);
// Sum of x[i]^2 in double for i in lo ..< min(hi, x.size()); 0 when that range is empty.
double e(const std::vector<float>& x, int64_t lo, int64_t hi);

// The evaluation material: with a corpus folder, up to three speech and three sung sources and
// two beds from its files (with notes on what was found and skipped); synthetic substitutes for
// whatever is missing (noted only when a folder was given).
Sources sources(const std::optional<std::string>& corpus, double seconds);

// The report's line printer: appends each line to `lines`, writes it to `out` with a newline and
// flushes `out` at once. `lines` and `out` must outlive the printer.
ReportLinePrinter printer(std::vector<std::string>& lines, std::FILE* out = stdout);

// ---- pan and delay sweeps: one fresh bus per grid point, rows in grid order ----

struct PanRow {
  double deg = 0;
  double cShareDB = 0;
  double cRelDB = 0;
  double nearResDB = 0;
  double farResDB = 0;
  double farICC = 0;
  double oopDB = 0;
  double maskAttrDB = 0;
  bool farInputZero = false;
  double maskLF = 0;
  double maskMF = 0;
  double identityDB = 0;
};

struct PanSweep {
  std::vector<PanRow> rows;
  std::optional<double> halfPowerDeg;
  double maxPowerDeg = 0;
};

struct DelayRow {
  double ms = 0;
  int64_t samples = 0;
  double captureDB = 0;
  double sidesShareDB = 0;
  double combDepthDB = 0;
  std::optional<double> firstDropHz;
  double theoryHz = 0;
  std::vector<double> thirdsRel;
  double identityDB = 0;
};

// The source moved off centre by a constant-power pan (degrees toward L), over the optional bed
// at bedDB. The first angle is the reference of cRelDB. A grid point too short for the window
// gives a row of NaN figures without running a bus; no angle gives no row.
PanSweep panSweep(const SepCorpus::Source& source, const std::vector<double>& degs,
                  const std::optional<SepCorpus::Bed>& bed, double bedDB, bool outsideLoop);
// The first row k from the second on with cRelDB <= -3, interpolated against row k - 1.
std::optional<double> halfPowerDeg(const std::vector<PanRow>& rows);
// The angle of the largest cShareDB (the earlier row on ties); NaN without a finite one.
double maxPowerDeg(const std::vector<PanRow>& rows);

// The source at -3 dB in both channels with the right one delayed by each of `ms`, over the
// optional bed. The first row is the reference of thirdsRel. A grid point too short for the
// window gives a row of NaN figures without running a bus.
std::vector<DelayRow> delaySweep(const SepCorpus::Source& source, const std::vector<double>& ms,
                                 const std::optional<SepCorpus::Bed>& bed, double bedDB, bool outsideLoop);

// ms x 48 rounded half away from zero.
int64_t delaySamples(double ms);

// ---- entrance, mask memory and in-mix measures (one fresh bus per run) ----

struct Entrance {
  std::optional<double> shadowMs;      // broadband capture attack
  std::optional<double> shadowBandMs;  // capture attack in 1-4 kHz
  std::optional<double> mixBandMs;     // raw bus centre output attack in 1-4 kHz (includes the latency)
  double identityDB = 0;
};

struct MaskPoint {
  double t = 0;
  double mean = 0;
  double above = 0;
};

struct MaskRelease {
  double afterStopDB = 0;
  double bedOnlyDB = 0;
  double identityDB = 0;
  std::vector<MaskPoint> withSource;
  std::vector<MaskPoint> bedOnly;
  double replayWithSource = 0;
  double replayBedOnly = 0;
  int64_t hops = 0;
};

struct AntiPhase {
  double afterDB = 0;
  double freshDB = 0;
  double identityDB = 0;
  double lfShare = 0;
};

struct InMix {
  std::vector<double> sel;  // selectivity at separations 0, 0.5 and 1
  double capture = 0;
  double pToSides = 0;
  double aToC = 0;
  double identityDB = 0;
};

// A centred source entering at 2 s over the bed (both channels x sqrt(1/2)): attack times to 80 %
// of the steady capture. Under 2 s of stimulus: every attack absent and a NaN identity, no bus.
Entrance entrance(const SepCorpus::Source& source, const SepCorpus::Bed& bed, double bedDB, double seconds,
                  bool outsideLoop);
// Per time t: mean of the probe's mask over bins 2 ... 25 in the 93 hops ending at t (clamped to
// the run), and the share of those cells above 0.9; both 0 with fewer than 8 cells.
std::vector<MaskPoint> maskTimeline(const SepBusProbe& probe, const std::vector<double>& seconds);
// A centred source for the first onSec seconds over the bed, then the bed alone, against the bed
// alone on a fresh bus. onSec outside 0 ... seconds: NaN figures, empty timelines, 0 hops, no bus.
MaskRelease maskRelease(const SepCorpus::Source& source, const SepCorpus::Bed& bed, double bedDB, double onSec,
                        double seconds, bool outsideLoop);
// Anti-phase noise (L = n, R = -n) after a centred source that stops at onSec, in the centre lane,
// against the same noise on a fresh bus. onSec outside 0 ... seconds: NaN figures, no bus.
AntiPhase antiPhaseAfterCentre(const SepCorpus::Source& source, double onSec, double seconds, bool outsideLoop);
// Selectivity of the case at separations 0, 0.5 and 1 through the shadow morph, with capture and
// leakage. A case too short for the window: NaN figures, no bus.
InMix inMix(const SepCorpus::Case& c, bool outsideLoop);

// Table cells: a and b in `format` ("—" when not finite) joined by "/", padded on the left to width.
std::string ab(double a, double b, const std::string& format, int width);
// "never" or "%.0f" of each, joined by "/".
std::string abMs(std::optional<double> a, std::optional<double> b);
// text padded with spaces on the left to width characters.
std::string lpad(const std::string& text, int width);

// ---- the expander's steady state, from a single-bin replica of the mask recursion ----

// Expander authority at frequency f: 1 at or below 1200 Hz, 0 at or above 6000 Hz, a smoothstep
// in log-frequency between.
float expandW(double hz);
// The in-loop mask after `frames` frames of constant input p at authority w from `start`.
float shippedMask(int frames, float p, float w, float start);
// The outside-loop mask after `frames` frames: the smoother recurses on its own state from
// `start`; the output is expanded and floored.
float fixMask(int frames, float p, float w, float start);
// The in-loop table (15 lines) and the in-loop/outside-loop table (15 lines).
std::vector<std::string> b31SteadyLines();
std::vector<std::string> b31SteadyLinesAB();

// ---- the separation case of the consolidated self-test ----

// "m (unclipped u, AvgModDiff1 a, ADB d, LS gain g dB)" of a 2f score, dashes for what is missing.
std::string twoFText(const TwoF& q);
// The fixed synthetic programme on real buses (about thirty 6 s runs) and its gates: (pass, the
// summary, preceded by the failed gates' texts when any failed). Prints nothing.
std::pair<bool, std::string> harnessCase();
// The expander A/B programme: the switch that moves the expander outside the mask loop, gated on
// replay, latching, identity, alignment, the replica's floor, determinism, an on-then-off run
// against a bus never switched on, and an explicit off against the default. Prints nothing.
std::pair<bool, std::string> harnessABCase();

// ---- the SEP_EVAL report ----

// The running worst identity of sections A to H: the larger of w and id; a NaN id leaves w.
double worstOfReport(double w, double id);
// The running worst identity of the fix runs: the larger of w and a finite id; a NaN or infinite
// id gives 0.
double worstOfFix(double w, double id);
// An optional half-power angle: "> 45°" when absent, else "%.1f°".
std::string hp(std::optional<double> deg);
// An optional frequency: "none" when absent, else "%.0f".
std::string hz(std::optional<double> f);
// One mask timeline row: the lead, then one field of every point in `format`, one blank apart.
std::string maskRow(const std::string& lead, const std::vector<MaskPoint>& timeline, double MaskPoint::*field,
                    const char* format);

// The onset-gate cases of the report, in order: every speech and sung source dry and centred,
// the ambience, the applause, every bed alone, the first speech source reverberant, and that
// source centred over every bed at -6 dB.
std::vector<SepCorpus::Case> onsetCases(const Sources& src, const SepCorpus::Bed& amb, const SepCorpus::Bed& app);
// Section J: the measures that the expander switch can affect, each run shipped (in the loop)
// and fix (outside it), printed as pairs through p, then the cost per hop of both modes and the
// worst shadow identity of the fix runs.
void sectionJ(const Sources& src, const SepCorpus::Bed& amb, const SepCorpus::Bed& app, double seconds,
              const ReportLinePrinter& p);
// The whole separation report (sections A to J) on standard output, each line flushed as it is
// made; the material comes from the corpus folder when given, synthetic substitutes otherwise.
// Returns the empty text. seconds must be finite and at least 4.
std::string report(const std::optional<std::string>& corpus, double seconds);

}  // namespace SepEval
