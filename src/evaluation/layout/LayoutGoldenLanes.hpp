#pragma once
// G-REG: every lane of the 90 golden cases (six rooms x five programmes x three separations)
// rendered offline through the production plan builder and render kernel, summarised into one
// line of figures per lane and compared character for character with the recorded lane block.
// lastRun keeps the latest run with metrics for later checks in the same process.
//
// Threads: the instruments run on the launching thread only; lastRun is one process-wide value
// written by the gate and the layout report and read after them on that same thread.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/layout/LayoutGoldenProgrammes.hpp"

namespace LayoutGolden {

// The figures of one rendered lane.
struct LaneFig {
  std::string key;   // case tag + "|" + lane name
  std::string lane;
  uint64_t hash = 0;  // FNV-1a 64 over the sample bit patterns, little-endian
  double energy = 0;  // sum of squares in 64-bit, sample order
  bool finite = true;
  double lufs = 0;               // 0 without metrics
  std::optional<double> dk;      // change of spectral kurtosis against the reference
  std::optional<double> dld;     // directional-histogram distance, first lane of a pair only
  float peak = 0;                // NaN samples skipped
  std::vector<double> thirds;    // 17 band levels in dB; empty without metrics

  // "key hash energy-bits lufs dk dld peak thirds".
  std::string line() const;
};

// One rendered golden case.
struct CaseRun {
  Fixture fixture;
  Programme prog;
  double sep = 0;
  std::vector<std::vector<float>> lanes;
  std::vector<LaneFig> figs;
  float limiterMin = 1;
  std::vector<float> discCur;
  std::optional<int> discEngage;
  int discDrops = 0;

  // fixture id | programme id | separation token.
  std::string tag() const;
};

struct H65 {
  bool pass = false;
  std::string detail;
  std::vector<std::string> table;
};

// The analysis of the reference signals that the cases of one run share (every room and
// separation of a programme compares with the same references): the short-time spectrum of each
// distinct reference and the directional histogram of each reference pair, each computed once.
// Entries are found by the samples themselves (their bits), so equal figures come out whether a
// reference is analysed afresh or taken from here; the references returned stay valid for the
// object's life. One per run, on one thread.
class ReferenceAnalysis {
 public:
  const Harness::Spectrogram& spectrum(const std::vector<float>& reference);
  const std::vector<double>& histogram(const std::vector<float>& first, const std::vector<float>& second);

 private:
  struct Entry {
    std::vector<float> samples;
    Harness::Spectrogram spectrum;
  };
  size_t entry(const std::vector<float>& reference);

  std::deque<Entry> entries_;  // a deque, so the spectra handed out stay where they are
  std::unordered_multimap<size_t, size_t> byDigest_;
  std::map<std::pair<size_t, size_t>, std::vector<double>> histograms_;
};

// "s0", "s1", otherwise "s" + "%02.0f" of ten times the separation ("s05").
std::string sepToken(double sep);

// The 90 cases in run order, rendered with skip 24,000, ambience 0, leg all, additive mixing,
// the discrete detector unpinned and the default render options.
std::vector<CaseRun> runAll(bool metrics);

// One case of runAll.
CaseRun runCase(const Fixture& fixture, const Programme& prog, double sep, bool metrics,
                ReferenceAnalysis* shared = nullptr);

// The figures of one case's lanes; with metrics, LUFS, Δkurt_PI, DLD and thirds too. A shared
// reference analysis (runAll passes one for its 90 cases) spares analysing a reference again.
std::vector<LaneFig> figures(const Fixture& fixture, const Programme& prog, double sep,
                             const std::vector<std::vector<float>>& lanes, bool metrics,
                             ReferenceAnalysis* shared = nullptr);

// The 17 third-octave band levels (dB, floor 1e-30) of x's summed power spectrum.
std::vector<double> bandLevels(const std::vector<float>& x);

// Key -> trimmed line of a recorded block: pieces split at line feeds, trimmed of spaces and
// tabs, pieces without a space skipped, a later key replacing an earlier one.
std::map<std::string, std::string> recordedMap(std::string_view block);
// The recorded lane block's map.
std::map<std::string, std::string> recordedMap();

// Largest |lane 0 - L reference| of the first F1/dlg/separation-0 run; absent without one.
std::optional<double> alignmentResidual(const std::vector<CaseRun>& runs);

// "    G-REG F1 dlg LUFS s0/s05/s1: L a/b/c  R ..." per fixture and programme with exactly three runs.
std::vector<std::string> summaryTable(const std::vector<CaseRun>& runs);

// The verdict of a metrics run and a second run against a recorded map.
H65 judge(const std::vector<CaseRun>& runs, const std::vector<CaseRun>& second,
          const std::map<std::string, std::string>& map, std::string_view provenance);

// The G-REG gate: runAll with metrics (kept in lastRun), runAll without, judged against the
// recorded lane block.
H65 harnessCase();

// The latest golden run with metrics (absent until the gate or the layout report has run).
std::optional<std::vector<CaseRun>>& lastRun();

}  // namespace LayoutGolden
