#pragma once
// The separation lens's measures (HarnessSelfTest): a direct run of the extraction bus that
// returns its left, right and centre lanes, the band-pass of the band metrics, the lens's
// third-octave centre frequencies, a per-band level comparison of two signals and its text, and
// a pumping statistic of short-term level. Pure functions of their arguments (busLanes makes and
// drops its own bus); the calling thread, never a real-time one (they allocate).
#include <optional>
#include <string>
#include <vector>

namespace HarnessSelfTest {

// The bus's left, right and centre lanes of one run.
struct BusLanes {
  std::vector<float> l, r, c;
};

// A new extraction bus at 48 kHz fed the common length of l and r in whole 512-frame blocks (a
// partial last block is not processed) at separation sep; each block's three lanes are appended
// as the bus gave them (its latency kept), then the first skip samples of each are dropped.
BusLanes busLanes(const std::vector<float>& l, const std::vector<float>& r, float sep, int skip);

// x through the constant-0-dB-peak band-pass at fc with quality q, designed for 48 kHz: direct
// form I from zero state in double precision, each output rounded to single. Same length as x.
std::vector<float> sdBP(const std::vector<float>& x, double fc, double q);

// The third-octave centre frequencies: 125 Hz times 2^(1/3), accumulated, while below 10 kHz
// (19 values, the last about 8 kHz). Made once per process.
const std::vector<double>& sdThirds();

// One entry per sdThirds() band: the level of test re ref in dB, absent where either band-passed
// signal (Q 4.3) has an energy of 1e-9 or less.
using ThirdOctaveComparison = std::vector<std::optional<double>>;
ThirdOctaveComparison sdThirdOct(const std::vector<float>& ref, const std::vector<float>& test);

// Each entry as "%+6.1f", an absent one as "   ---", joined by single blanks.
std::string sdFmt(const ThirdOctaveComparison& comparison);

// The wobble of x's short-term level: over 20 ms frames at a 10 ms hop, the steps between
// neighbouring frames both louder than the loudest frame - 40 dB. sd is the population standard
// deviation of those steps in dB, p3 the share of steps above 3 dB in magnitude; both 0 with
// fewer than 4 frames or 4 steps.
struct Pumping {
  double sd = 0;
  double p3 = 0;
};
Pumping sdPump(const std::vector<float>& x);

}  // namespace HarnessSelfTest
