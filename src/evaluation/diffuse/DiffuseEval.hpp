#pragma once
// evaluation/diffuse: DIFFUSE_EVAL, the diffuse stage judged offline (conservation, continuity,
// floor, comb and pair-step figures, cost and its gate) over the lanes of the layout path.
//
// DiffuseEval: the offline instrument of the layout renderer's diffuse stage. Its sections share
// the fixtures (device lists), a few synthetic inputs and a kit of spectral measures defined here
// (third-octave band tables on the 1024-point grid, impulse-response levels on a 16384-point FFT,
// short-time spectra and their band coherence, the HF pair allpass's impulse response, an ear
// downmix), the band helpers (a lane's velvet filter run over a whole signal, band energies and
// their ratios, a min / median / max text), and the sections: A (the per-device filter table),
// B (the pair trigger and the pair allpass), C to F (comb policy, DLD and Δkurt_PI,
// conservation, floor), G (additivity over joins) and H (continuity, the c = 0 rail and the
// pair allpass's step), I (cost per callback and allocation), the golden regression with every
// step-5 bit on, the diffuse harness gate and the DIFFUSE_EVAL report.
//
// Everything runs at 48 kHz on plain sample arrays, on the calling thread. The band tables are
// built once on first use (thread-safe); nothing else keeps state.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/diffuse/LayoutDiffuseLanes.hpp"
#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "evaluation/layout/LayoutTypes.hpp"

namespace DiffuseEval {

// Short-time spectra of a signal: per frame 512 values each of the packed 1024-point transform
// (re[0] the DC term, im[0] the Nyquist term, bins 1 … 511 at 46.875 Hz), twice the DFT.
struct CSpec {
  std::vector<std::vector<float>> re;
  std::vector<std::vector<float>> im;
};

// A third-octave band: centre in Hz and its first and last bin, inclusive.
struct Band {
  double fc = 0;
  int lo = 0;
  int hi = 0;
};
using Bands = std::vector<Band>;

struct BandDB {
  double fc = 0;
  double db = 0;
};

struct BinsDB {
  double min = 0, fMin = 0, max = 0, fMax = 0;
};

// thirds(50, 16000): 25 bands, and thirds(2000, 16000): 10 bands; built once.
const Bands& wide();
const Bands& hf();

// R5 with L2 drawn at −24°; R5 + RL −110°, RR +110° (J4 joined); T3; the owner-like room F6.
LayoutRenderEval::Fix closePair();
LayoutRenderEval::Fix rears();
std::vector<LayoutDev> threeFront();
LayoutRenderEval::Fix ownerLike();
// J1 … J7, HA1 and the four moved HA- cases, then JP and JF.
std::vector<LayoutRenderEval::Join> joins();

// The golden programme of this id (a missing id is a programming error).
LayoutGolden::Programme prog(const std::string& id);
// Two channels of white noise at 0.1, left and right drawn alternately from one generator.
LayoutInput noise(double seconds, uint64_t seed);
// The "pan" programme with the uncorrelated ambience bed added 10 dB down.
LayoutInput panAmbience();

Bands thirds(double from, double to);
// Power per third octave of x (first 16384 samples) on a 16384-point FFT.
std::vector<BandDB> responseDB(const std::vector<float>& x, double from, double to);
// Extreme single-bin levels of the same spectrum inside [from, to].
BinsDB binsDB(const std::vector<float>& x, double from, double to);
// Impulse response of the HF pair allpass with gain g.
std::vector<float> apImpulse(float g, int samples);
// Hann-windowed 1024-point frames of x[lower, upper) at hop 512.
CSpec cspec(const std::vector<float>& x, int lower, int upper);
// Mean band coherency over the hf() bands; none without a common frame or with a silent band.
std::optional<double> hfCoherence(const CSpec& a, const CSpec& b);
// Constant-power left/right downmix by azimuth over the shortest lane.
std::pair<std::vector<float>, std::vector<float>> earMix(const std::vector<std::vector<float>>& lanes,
                                                         const std::vector<double>& azimuths);

// Element-wise over the shorter length.
std::vector<float> halfSum(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> minus(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> plus(const std::vector<float>& a, const std::vector<float>& b);
// "%.0f %+.2f" of every band's centre and its value.
std::vector<std::string> bandTexts(const Bands& bands, const std::vector<double>& values);

// The lane's velvet filter run over x from rest, in the kernel's shape (blocks of 512 over a
// mirrored 16384-sample ring; the late taps' one-pole carried across blocks).
std::vector<float> filtered(const std::vector<float>& x, const HarnessSelfTest::LayoutDiffuseLane& lane,
                            bool bandLimited);
// Energy of x per band (bins of the summed 1024-point power spectrum).
std::vector<double> bandEnergy(const std::vector<float>& x, const Bands& bands);
// 10·log10(a/b) per element, values floored at 1e-30; the shorter length.
std::vector<double> bandRatiosDB(const std::vector<double>& a, const std::vector<double>& b);
// "min / median / max" of the finite values with a printf format; "—" when none.
std::string mmm(const std::vector<double>& values, const std::string& format);

// Section A: one row per distinct diffuse lane over the fixtures.
struct FilterRow {
  std::string key;
  std::string fixture;
  std::string variant;
  HarnessSelfTest::LayoutDiffuseLane lane;
  double gainDB = 0;
  double gainBandDB = 0;
  double lengthMs = 0;
  double afterDB = 0;
  double thirdsMin = 0;
  double thirdsMax = 0;
};
std::vector<FilterRow> filterRows();
// Section A's printed lines: a device line wherever a row's uid differs from the previous row's,
// one line per row, then the carried-taps line (last tap −1 without rows).
std::vector<std::string> filterTableLines(const std::vector<FilterRow>& rows);

// Section B: the heading line, one line per fixture, two allpass lines and the pair line.
std::vector<std::string> triggerLines();

// Section C: per fixture and programme a header, one line per pair of lanes on different devices
// (HF coherence per pan burst, with step 5 | without) and a summary line.
struct Comb {
  std::vector<std::string> lines;
};
Comb comb();

// Section D: one line per fixture and programme with both references (Δkurt_PI per lane, DLD of
// two lane pairs and of the ear downmix, with step 5 / without), then the counts line.
std::vector<std::string> b2Lines();

// Section E: the bus identity and the delivered sum of the sector lanes with the lanes' own
// decorrelators in place of D. `worst` is the largest identity residual in dB re input over the
// measured programmes and both sides (−∞ when none was measured).
struct Cons {
  std::vector<std::string> lines;
  double worst = -std::numeric_limits<double>::infinity();
  int measured = 0;
};
Cons conservation(bool full);

// The deviation of out from in split into the decorrelator's ripple E(hd) − E(d) and the
// remainder (the cross-term change), in per cent of in's energy: per band of wide() (floored at
// 1e-30) and broadband (not floored).
struct ConsSplit {
  std::vector<double> rip;
  std::vector<double> crs;
  double ripB = 0;
  double crsB = 0;
};
ConsSplit consSplit(const std::vector<float>& d, const std::vector<float>& hd, const std::vector<float>& in,
                    const std::vector<float>& out);

// Section F: the rear-to-front diffuse floor at the fixed level, its law, and a forced exercise.
struct Floor {
  std::vector<std::string> lines;
  int fixedBitForBit = 0;
  int fixedCases = 0;
  int floorLanes = 0;
  int forcedChanged = 0;
  double forcedLinearWorst = 0;
  int forcedLanes = 0;
  int linearLanes = 0;
  float linearLimiterMin = 1;
  double otherLinearWorst = 0;
  int forcedFrontIdentical = 0;
  int forcedFront = 0;
  bool lawOK = true;
  int bandsFell = 0;
  int bandsTotal = 0;
};
Floor floor(bool full);

// Section G: the diffuse stage of the existing devices' lanes over a join, in the plan (the
// diffuse-lane views of the room before and after) and live (the existing devices' rendered
// lanes, with every step-5 bit on, alone against the join arriving mid-programme).
struct Add {
  std::vector<std::string> lines;
  int planLanes = 0;
  int planIdentical = 0;
  int planPairToggles = 0;
  std::vector<std::string> planBad;
  int liveChecked = 0;
  int liveIdentical = 0;
  int liveObserved = 0;
  std::vector<std::string> liveDeclared;
  std::vector<std::string> liveBad;
};
// The joins the live part runs when `full` is false.
const std::vector<std::string>& liveSet();
Add additivity(bool full);
// How a pair coefficient changed: "turned on", "turned off", "changed" (same sign) or
// "sign flipped".
std::string pairKind(float before, float after);

// The HF pair allpass over a whole signal in single precision, from rest at sample `from`
// (samples before it copied unchanged); from <= x.size().
std::vector<float> apSignal(const std::vector<float>& x, float g, int from);
// The closing lines of section H: the pair allpass's structure, steady sums, the switch on one
// signal and six live lines of the JP join.
std::vector<std::string> pairStepLines();

// Section H, the c = 0 rail with the app's own step-5 bits.
struct Rail {
  std::vector<std::string> lines;
  uint8_t defaultBits = 0;
  int cases = 0;
  int bitForBit = 0;
  double shippedWorst = 0;
  bool engagedAll = true;
};
Rail rail();

// Section H, continuity: separation 0 with every bit and the floor forced, determinism and
// finiteness; `full` adds the forced c = 0 blocks, the gD onset, the engage hand-off and the
// pair-step lines (the figures come from the first blocks alone).
struct Cont {
  std::vector<std::string> lines;
  bool engagedAll = true;
  bool deterministic = true;
  bool finite = true;
  double sep0Worst = 0;
};
Cont continuity(bool full);
// The engage glide's length in samples by the front end's ramp rule.
int rampSamples();

// Section I, cost: one timing line over `trials` (≥ 1) trials of five alternating configurations.
std::vector<std::string> costLines(int trials);

// Section I, allocation: the probe's positive control, seven armed render configurations (the
// calls from 260 on), the bus and the front end alone, and the environment.
struct Alloc {
  struct Arm {
    int calls = 0;
    int64_t allocs = 0;
    int64_t frees = 0;
  };
  struct Site {
    int calls = 0;
    int allocs = 0;
  };
  bool hooked = false;
  int control = 0;
  Arm engaged, part2, off, pair, floor, none, one;
  Site bus, front;
  int envCount = 0;
  bool drcDebug = false;
  std::string line;

  // Every arm and both sites counted calls and nothing else (hooked and drcDebug aside).
  bool allZero() const;
};
// The printed line of a record (every field but `line`).
std::string allocLine(const Alloc& a);
Alloc alloc();

// The golden lanes rendered with every step-5 bit on, the switch off and on, and the drawn
// canonical rooms as their golden twins.
struct GREG5 {
  int offTotal = 0;
  int offMatched = 0;
  int onTotal = 0;
  int onMatched = 0;
  int drawnTotal = 0;
  int drawnMatched = 0;
  bool anyEngaged = false;
  std::optional<std::string> firstMiss;
};
GREG5 gREG5();

// The gate's allocation rule: asserted only with the probe hooked and DRC_DEBUG absent; then
// every arm and site must be free of allocations.
struct AllocRule {
  bool asserted = false;
  bool pass = true;  // false only when asserted and not allZero
  std::string text;  // "allocation in the callback: " + the line + the assertion's wording
};
AllocRule allocRule(const Alloc& a);

struct Gate {
  bool pass = false;
  std::string detail;
  std::vector<std::string> table;
};
// The diffuse stage's pass/fail gate over G-ID and G-REG with the switch on, the decorrelator
// table, the bus identity, the floor, additivity, separation 0, the c = 0 rail and allocation.
Gate harnessCase();

// The DIFFUSE_EVAL report: prints every line to standard output as it is ready, ends with the
// elapsed time, returns the empty text.
std::string report();

}  // namespace DiffuseEval
