#pragma once
// evaluation/sector: SECTOR_EVAL, the sector law of the extraction bus studied offline: its law,
// its studies, its golden figures and its harness cases.
//
// SectorEval: the offline instrument that measures the extraction bus's optional sector lanes
// (five sectors S-2...S+2 at t = -1, -0.5, 0, 0.5, 1, the residuals DL and DR, and the five
// R-frame copies the bus writes in its probe mode). It drives fresh buses one hop per call,
// captures the 24 lanes and per-hop bus state, checks that the sector switch never changes the
// twelve shipped lanes, does the lane arithmetic the studies use, and checks the bus's sector
// confidence law and switch behaviour.
//
// Synchronous and single-threaded; allocates freely. Every function builds its own buses and
// releases them before returning; nothing is printed here.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/SceneSnapshot.hpp"
#include "render/ExtractionBus.hpp"

namespace SectorEval {

using Signal = std::vector<float>;
// A lane combination: (lane index 0...23, weight) pairs; its sample is sum(weight * lane[a]).
using Combo = std::vector<std::pair<int, double>>;

inline constexpr int kLanes = 24;
inline constexpr int kLatency = ExtractionBus::kLatency;
inline constexpr int kHop = ExtractionBus::kHop;
inline constexpr int kFrom = 48000;  // metrics start at 1 s of output

// Lane table indices.
enum LaneIndex : int {
  kL = 0, kR = 1, kC = 2, kPL = 3, kPR = 4, kBS = 5, kSL = 6, kSR = 7, kSC = 8, kBL = 9,
  kBR = 10, kBC = 11, kS0 = 12, kDL = 17, kDR = 18, kS0R = 19
};
// Lane of sector k (-2...2) in L's frame, and in R's frame.
constexpr int sectorLane(int k) { return 14 + k; }
constexpr int sectorLaneR(int k) { return 21 + k; }

extern const std::array<const char*, kLanes> laneNames;
extern const std::array<double, 5> tK;  // -1, -0.5, 0, 0.5, 1

struct Opts {
  bool sectorsOn = false;
  float ceiling = 1.0f;
  bool probe = false;
  float sep = 1.0f;
  bool trifield = false;
  bool b31 = false;
  bool captureBands = false;
  bool captureSnaps = false;
};

struct Run {
  std::vector<Signal> lanes;  // 24 lanes, hops * 256 samples each
  std::vector<ExtractionBus::SectorBands> bands;
  std::vector<std::optional<SceneSnapshot>> snaps;
  std::vector<int64_t> sectorHops;
  std::vector<bool> live;
  std::vector<float> mix;
  std::vector<bool> flagOn;
};

struct Cons {
  double l = 0, r = 0, rRendered = 0, todayL = 0, todayR = 0;
};

struct Equality {
  bool equal = false;
  int lanes = 0;
};

struct ScheduleResult {
  bool equal = false;
  int lanes = 0;
  int64_t hops = 0;
};

struct PathResult {
  std::string name;
  bool equal = false;
  int lanes = 0;
  int64_t hops = 0;
};

struct Gain {
  double gain = 0;
  double db = 0;
};

using Each = std::function<void(int hop, ExtractionBus& bus)>;
using Schedule = std::function<float(int call, ExtractionBus& bus)>;

// One fresh bus fed whole hops of (l, r); every switch is set before the first hop, `each`
// (when given) runs before hop i's process. Lanes lag the input by 768 samples.
Run run(const Signal& l, const Signal& r, const Opts& opts, const Each& each = {});

// The twelve shipped lanes with the sectors on against off, one hop per call.
Equality twelveEqual(const Signal& l, const Signal& r, bool trifield, bool b31, float sep);
// The same under a call schedule (a trailing short call is fed); switched-on run first.
ScheduleResult twelveSchedule(const Signal& l, const Signal& r, int frames, const Schedule& each);
// The six call schedules over (l, r) (the golden mixture for the shipped paths).
std::vector<PathResult> schedulePaths(const Signal& l, const Signal& r);

double comboEnergy(const Run& run, const Combo& combo, int from);
Gain comboGain(const Run& run, const Combo& combo, const Signal& src, int from);
Cons conservation(const Run& run, int from);
double inputEnergy(const Run& run, int from);
double dFraction(const Run& run, int from);

std::string fmtDB(double x);
Signal scaled(const Signal& x, float g);
double maskReplica(double coherence, float w, bool b31);

// ---- the confidence law ----

struct CLaw {
  int hops = 0, obs = 0, gateSet = 0, gateClear = 0, held = 0, silent = 0, silentAfterSet = 0;
  int rise = 0, fall = 0, still = 0, engage = 0, violations = 0;
  std::vector<std::string> first;
  int sceneMismatch = 0;
  float cMax = 0, engageMax = 0;
};

enum class GateZone { set, clear, held };
enum class SlewKind { rise, fall, still };

// A band is silent when its energy is not finite or not above 1e-12 (single precision).
bool lawSilent(float energy);
// |PI| above 0.89999998 sets, below 0.84999996 clears, anything between (inclusive) holds.
GateZone lawZone(float pi);
// The direction of the target q against the previous state p (NaN counts as still).
SlewKind lawSlew(float p, float q);
// Whether the new state c obeys the slew from p toward q (bounds with a 1e-6 tolerance).
bool lawSlewOk(float p, float q, float c);

// The law stimulus (7.8 s: silence, faint and loud panned noise, uncorrelated noise).
std::pair<Signal, Signal> cLawStimulus();
// Walks a run made with captured bands and snapshots against the law.
CLaw cLawWalk(const Run& run, float ceiling);
CLaw cLawCheck(float ceiling);

struct Discrete {
  int analysedWhileDiscrete = 0, liveWhileDiscrete = 0, flagReadFalse = 0, zeroFrom = 600;
  bool nonzeroBefore = false;
  int liveAgainAt = -1;
  bool nonzeroAfter = false;
  float cOnResume = 0;
};
Discrete discreteCheck();

struct Lifecycle {
  int offAt = 150, engageAt = 350, fadeZeroFrom = -1;
  bool identical = false;
  int differLanes = 0, zeroCalls = 0, nonzeroSamples = 0;
  float cEngageA = 0, cEngageB = 0;
  int64_t hopsA = 0, hopsB = 0;
};
// The switch lifecycle over (l, r) (the golden mixture in the checks).
Lifecycle lifecycleOf(const Signal& l, const Signal& r);

struct Cost {
  std::vector<double> on, off, probe;  // microseconds per hop, one figure per trial
};
Cost costPerHop(int hops, int trials);

// Samples of the 12 sector-buffer lanes (12-23) whose exponent bits are all set.
int64_t nonFinite(const Run& run);

// The largest cState of a band state (NaN for an empty list).
float maxCState(const ExtractionBus::SectorBands& bands);

// ---- lane studies ----

// The probe options (sectors on, ceiling 1, probe, separation 1) with the given captures.
Opts probeOpts(bool captureBands = false, bool captureSnaps = false);

struct C2Lane {
  std::string name;
  Gain today, todayB31, b;
  double handB = 0, handLF = 0, handHF = 0, handLF31 = 0, handHF31 = 0;
};
struct C2 {
  std::vector<C2Lane> lr, lrc;
  double voicedToday = 0, voicedTodayB31 = 0, voicedB = 0;
};
// One level-panned source through today's composition and composition B (weight sep).
C2 c2Lanes(const Signal& src, double pi, double sep);
std::vector<std::string> c2Lines(const Signal& src, const std::string& name, const std::vector<double>& pis,
                                 const std::vector<double>& seps);
// Per lane "name today→B" gains, joined with blanks.
std::string lanesText(const std::vector<C2Lane>& lanes);

struct MeanCD {
  double c = 0, d = 0;
};
// Energy-weighted mean c and d over hops 186 on (NaN when there are none).
MeanCD meanCD(const Run& run);

struct IdRow {
  double off = 0, theta = 0, lDB = 0, rDB = 0, lErr = 0, rErr = 0, dPct = 0, c = 0;
};
// The pan gains of an offset in degrees (45 hard left, 0 centre, -45 and below hard right).
std::pair<float, float> panGains(double offsetDeg);
std::vector<IdRow> identity(const Signal& src, const std::vector<double>& offsets);
// "+45° +0.000/R silent dB".
std::string idRowText(const IdRow& row);

struct DCase {
  std::string name;
  Signal l, r;
};
std::vector<DCase> dCases(double seconds);
std::vector<std::string> dLines(const std::vector<DCase>& cases);

struct Shares {
  std::vector<double> lanes;  // S-2...S+2, DL, DR in dB re input
  double dPct = 0;
};
Shares shares(const Run& run, int from);

struct MCase {
  std::string name, mirror;
  Signal l, r;
  int from = kFrom;
};
std::vector<MCase> mirrorCases(double seconds, const std::optional<Signal>& speech);

struct MPair {
  std::string name, mirror;
  double dA = 0, dB = 0, worstDB = 0;
  Cons consA, consB;
  int64_t nonFinite = 0;
  std::vector<double> lanesA, lanesB;
};
// The worst mirrored lane-level difference of two `shares` lane lists (S_k against S_-k, DL
// against DR); pairs both at or below -100 dB are skipped, a non-finite level gives +inf.
double mirrorWorst(const std::vector<double>& a, const std::vector<double>& b);
MPair mirrorPair(const MCase& c, const Opts& opts);
std::vector<std::string> mirrorLines(const std::vector<MCase>& cases);

struct MLevel {
  double off = 0, rel = 0;
  int worstK = 0;
  double dA = 0, dB = 0;
  int64_t nonFinite = 0;
};
std::vector<MLevel> mirrorLevel(const Signal& src, const std::vector<double>& offsets);

struct DSplit {
  std::vector<int> lo, hi;
  std::vector<double> inShare, dShare, dOwn, c, d;
  double dTime = 0, dLFrame = 0;
};
DSplit dSplit(const Run& run);
std::vector<std::string> splitLines(const std::vector<DCase>& cases);

struct Agree {
  std::string name;
  double dFrac = 0, diffuse = 0, gated = 0, c = 0, bandCorr = 0;
  int bands = 0;
};
Agree agreement(const std::string& name, const Signal& l, const Signal& r);

// ---- the checks on the recorded golden mixture ----

struct Prints {
  int off = 0, on = 0, tog = 0, toggles = 0;
  bool equal = false;
  std::vector<std::string> differing;
  int64_t onHops = 0, offHops = 0;
  double onEnergy = 0;
};
// The golden run with the sectors off, on and toggled every 37 calls against the recorded table.
Prints fingerprints();
// The six call schedules on the golden mixture.
std::vector<PathResult> shippedPaths();
// The switch lifecycle on the golden mixture.
Lifecycle lifecycle();

// ---- the harness case ----

// A running worst conservation residual: a NaN residual (a non-finite lane) counts as +inf.
void foldResidual(double& worst, double residual);
// The conservation gate's failure text, empty when both worst residuals are at or below -60 dB.
std::string conservationFailure(double worstL, double worstR);
// The sector gate of the consolidated self-test: (pass, detail).
std::pair<bool, std::string> harnessCase();

// ---- the SECTOR_EVAL report ----

struct MinMedMax {
  double min = 0, median = 0, max = 0;
};
// The smallest, the median (of the finite values) and the largest of a list; NaN ends when empty.
MinMedMax mm(std::vector<double> values);

// The header's slew and fade figures, computed in single precision.
struct HeaderFigures {
  int within1 = 0, snap = 0;    // hops from c = 0 to within 1 % of q = 1, and to the snap
  int fadeUp = 0, fadeDown = 0;  // hops of the fade from 0 to 1 and back to 0
};
HeaderFigures headerFigures();

// Prints the report line by line to standard output (flushed after each line); returns "".
std::string report(double seconds);

}  // namespace SectorEval
