#pragma once
// DiffuseEval: the offline instrument of the layout renderer's diffuse stage. Its sections share
// the fixtures (device lists), a few synthetic inputs and a kit of spectral measures defined here
// (third-octave band tables on the 1024-point grid, impulse-response levels on a 16384-point FFT,
// short-time spectra and their band coherence, the HF pair allpass's impulse response, an ear
// downmix), the band helpers (a lane's velvet filter run over a whole signal, band energies and
// their ratios, a min / median / max text), section A (the per-device filter table) and
// section B (the pair trigger and the pair allpass).
//
// Everything runs at 48 kHz on plain sample arrays, on the calling thread. The band tables are
// built once on first use (thread-safe); nothing else keeps state.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/LayoutDiffuseLanes.hpp"
#include "evaluation/LayoutGoldenProgrammes.hpp"
#include "evaluation/LayoutRenderEvalFixtures.hpp"
#include "evaluation/LayoutTypes.hpp"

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

}  // namespace DiffuseEval
