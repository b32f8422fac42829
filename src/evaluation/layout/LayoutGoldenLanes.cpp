/*
 * Renders every fixture, programme and separation, reduces each output lane to a LaneFig, and
 * checks the figures against recorded text lines. Control runs from harnessCase through runAll and
 * runCase to figures, and judge then compares two complete passes with each other and the first
 * with the recorded map. One ReferenceAnalysis per pass keeps the reference spectra and
 * histograms, so cases that share a reference don't analyse it again. The first pass stays in
 * lastRun with its lanes, so it can be read after the gate has run.
 */
#include "evaluation/layout/LayoutGoldenLanes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/layout/LayoutGoldenRecorded.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/LayoutFNV.hpp"

namespace LayoutGolden {
namespace {

constexpr int kLanesSkip = 24000;

std::string optional4(const std::optional<double>& v) {
  return v ? ReportText::format("%.4f", *v) : std::string("-");
}

// An absent dk or dld passes, because a quiet or unpaired lane legitimately has none; only a value
// that was computed must be finite.
bool allFinite(const LaneFig& f) {
  if (!f.finite || !std::isfinite(f.lufs) || !std::isfinite(f.peak)) return false;
  if (f.dk && !std::isfinite(*f.dk)) return false;
  if (f.dld && !std::isfinite(*f.dld)) return false;
  return std::all_of(f.thirds.begin(), f.thirds.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

// The result is compared as a whole string with the recorded line, so field order, separators and
// precision are part of the recorded format. The key comes first and must hold no space, since
// recordedMap cuts it at the first one. Energy is written as its bit pattern, which makes that
// field exact where lufs matches only to four decimals.
std::string LaneFig::line() const {
  std::string bands;
  for (size_t i = 0; i < thirds.size(); ++i) {
    if (i > 0) bands += ",";
    bands += ReportText::format("%.3f", thirds[i]);
  }
  return ReportText::format("%@ %016llX %016llX %@ %@ %@ %.6f %@", key, hash,
                            std::bit_cast<uint64_t>(energy), ReportText::format("%.4f", lufs),
                            optional4(dk), optional4(dld), double(peak), bands);
}

// These tokens are part of the recorded keys. A separation of 0.5 gives 5, padded to "s05". Values
// are rounded to tenths, so 0.5 and 0.52 would share a token and their keys would collide.
std::string sepToken(double sep) {
  if (sep == 0) return "s0";
  if (sep == 1) return "s1";
  return "s" + ReportText::format("%02.0f", sep * 10);
}

std::string CaseRun::tag() const { return fixture.id + "|" + prog.id + "|" + sepToken(sep); }

// Sums spectrum bins into third-octave bands, in dB. Each band runs from fc / 2^(1/6) up to but
// not including fc * 2^(1/6), so neighbouring bands don't count a bin twice where their edges
// meet.
std::vector<double> bandLevels(const std::vector<float>& x) {
  const std::vector<double> spectrum = SepMetrics::powerSpectrum(x, 0);
  constexpr double kSixth = 1.122462048309373;
  std::vector<double> levels;
  for (double fc : SepMetrics::thirds()) {
    double sum = 0;
    for (size_t j = 1; j <= 512 && j < spectrum.size(); ++j) {
      // The bin spacing is 48000 / 1024 Hz, so bin 512 is 24 kHz; DC is left out. For an fc of
      // 1000 the band is about 890.9 to 1122.5 Hz and takes bins 20 (937.5) to 23 (1078.1).
      const double f = double(j) * 46.875;
      if (f >= fc / kSixth && f < fc * kSixth) sum += spectrum[j];
    }
    // The floor turns an empty band into -300 dB instead of minus infinity, which allFinite would
    // reject.
    levels.push_back(10 * std::log10(std::max(sum, 1e-30)));
  }
  return levels;
}

// Returns the index of the reference with exactly these samples, analysing and storing it on first
// sight. Nothing here removes entries, so an index stays valid for the life of the object.
size_t ReferenceAnalysis::entry(const std::vector<float>& reference) {
  // The sample bits, so that a reference differing only in a zero's sign or a NaN is its own entry.
  const std::string_view bits(reinterpret_cast<const char*>(reference.data()), reference.size() * sizeof(float));
  // The digest only narrows the search. Different samples can share one, so the full bytes are
  // compared before an entry is reused.
  const size_t digest = std::hash<std::string_view>{}(bits);
  const auto [from, to] = byDigest_.equal_range(digest);
  for (auto it = from; it != to; ++it) {
    const std::vector<float>& kept = entries_[it->second].samples;
    if (std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size() * sizeof(float)) == bits)
      return it->second;
  }
  entries_.push_back({reference, Harness::stft(reference)});
  byDigest_.emplace(digest, entries_.size() - 1);
  return entries_.size() - 1;
}

const Harness::Spectrogram& ReferenceAnalysis::spectrum(const std::vector<float>& reference) {
  return entries_[entry(reference)].spectrum;
}

const std::vector<double>& ReferenceAnalysis::histogram(const std::vector<float>& first,
                                                        const std::vector<float>& second) {
  // Both indices are resolved before any spectrum is referenced, because entry() may append to
  // entries_. The order matters: (first, second) and (second, first) are cached separately.
  const std::pair<size_t, size_t> key{entry(first), entry(second)};
  auto it = histograms_.find(key);
  if (it == histograms_.end())
    it = histograms_
             .emplace(key, Harness::directionalHistogram(entries_[key.first].spectrum, entries_[key.second].spectrum))
             .first;
  return it->second;
}

std::vector<LaneFig> figures(const Fixture& fixture, const Programme& prog, double sep,
                             const std::vector<std::vector<float>>& lanes, bool metrics,
                             ReferenceAnalysis* shared) {
  const std::vector<std::string> names = laneNames(fixture.devs);
  const std::vector<Role> roles = laneRoles(fixture.devs);
  // The shortest lane sets the length given to pairs, so a pair's references never outrun either
  // of its lanes.
  size_t m = lanes.empty() ? 0 : lanes.front().size();
  for (const auto& lane : lanes) m = std::min(m, lane.size());

  // Each lane's spectrum serves both its pair's histogram and its Δkurt_PI.
  ReferenceAnalysis local;
  ReferenceAnalysis& refs = shared ? *shared : local;
  // Filled on demand, so a pass without metrics computes no spectra and a lane used twice is
  // transformed once.
  std::vector<std::optional<Harness::Spectrogram>> laneSpectra(lanes.size());
  auto laneSpectrum = [&](size_t j) -> const Harness::Spectrogram& {
    std::optional<Harness::Spectrogram>& spectrum = laneSpectra.at(j);
    if (!spectrum) spectrum = Harness::stft(lanes.at(j));
    return *spectrum;
  };

  std::map<int, double> dldOf;
  if (metrics) {
    for (const Pair& p : pairs(roles, prog, int(m))) {
      const std::vector<double>& hRef = refs.histogram(p.refFirst, p.refSecond);
      const std::vector<double> hOut =
          Harness::directionalHistogram(laneSpectrum(size_t(p.first)), laneSpectrum(size_t(p.second)));
      double d = 0;
      for (size_t k = 0; k < std::min(hRef.size(), hOut.size()); ++k) d += std::fabs(hRef[k] - hOut[k]);
      // The sum of absolute bin differences, 0 when the histograms agree. It is filed under the
      // pair's first lane, so the second lane shows no dld of its own from this pair.
      dldOf[p.first] = d;
    }
  }

  const std::string tag = fixture.id + "|" + prog.id + "|" + sepToken(sep);
  std::vector<LaneFig> figs;
  for (size_t j = 0; j < lanes.size(); ++j) {
    const std::vector<float>& lane = lanes[j];
    LaneFig f;
    f.lane = j < names.size() ? names[j] : std::string();
    f.key = tag + "|" + f.lane;
    LayoutFNV fnv;
    for (float v : lane) {
      fnv.f32(v);
      f.energy += double(v) * double(v);
      if (!std::isfinite(v)) f.finite = false;
      // A NaN only clears finite, while an infinity also becomes the peak.
      if (!std::isnan(v)) f.peak = std::max(f.peak, std::fabs(v));
    }
    f.hash = fnv.hash;
    if (metrics) {
      f.lufs = Harness::integratedLUFS({lane});
      const double rms = std::sqrt(f.energy / double(std::max<size_t>(lane.size(), 1)));
      // Lanes at or below an RMS of 1e-4 (-80 dB re 1.0) get no dk, and neither does a lane whose
      // energy is NaN, as the comparison is then false.
      if (rms > 1e-4 && j < roles.size()) {
        if (auto ref = reference(roles[j], prog, int(lane.size())))
          f.dk = Harness::deltaKurtPI(refs.spectrum(*ref), laneSpectrum(j), 48000);
      }
      if (auto it = dldOf.find(int(j)); it != dldOf.end()) f.dld = it->second;
      f.thirds = bandLevels(lane);
    }
    figs.push_back(std::move(f));
  }
  return figs;
}

CaseRun runCase(const Fixture& fixture, const Programme& prog, double sep, bool metrics, ReferenceAnalysis* shared) {
  HarnessSelfTest::LayoutRenderResult r = HarnessSelfTest::layoutRenderEx(
      fixture.devs, prog.input, sep, {}, 0, LayoutLeg::all, {}, kLanesSkip, true, false, LayoutRenderOpts{});
  CaseRun run;
  run.fixture = fixture;
  run.prog = prog;
  run.sep = sep;
  // The figures must be taken before the lanes are moved into the run on the next line.
  run.figs = figures(fixture, prog, sep, r.lanes, metrics, shared);
  run.lanes = std::move(r.lanes);
  run.limiterMin = r.limiterMin;
  run.discCur = std::move(r.discCur);
  run.discEngage = r.discEngage;
  run.discDrops = r.discDrops;
  return run;
}

// The nesting order is relied on elsewhere: judge pairs two passes by index, and summaryTable
// prints separations in the order they were pushed.
std::vector<CaseRun> runAll(bool metrics) {
  const std::vector<Programme> progs = programmes();
  std::vector<CaseRun> runs;
  ReferenceAnalysis refs;
  for (const Fixture& fixture : fixtures())
    for (const Programme& prog : progs)
      for (double sep : separations) runs.push_back(runCase(fixture, prog, sep, metrics, &refs));
  return runs;
}

// Maps each line's text up to its first space to the whole trimmed line. Blank lines and lines
// without a space are skipped, and a repeated key keeps its last line.
std::map<std::string, std::string> recordedMap(std::string_view block) {
  std::map<std::string, std::string> map;
  size_t at = 0;
  // Stepping past the end by one terminates the loop: without a final newline, end becomes
  // block.size() and at becomes one more.
  while (at <= block.size()) {
    size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view piece = block.substr(at, end - at);
    at = end + 1;
    const size_t first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
    const size_t space = piece.find(' ');
    if (space == std::string_view::npos) continue;
    map[std::string(piece.substr(0, space))] = std::string(piece);
  }
  return map;
}

std::map<std::string, std::string> recordedMap() { return recordedMap(recordedLaneBlock().text); }

// Largest sample difference between the first lane of case F1, dlg, separation 0 and the reference
// for Role::L, over their common length. Absent when that case, its lanes or the reference is
// missing.
std::optional<double> alignmentResidual(const std::vector<CaseRun>& runs) {
  for (const CaseRun& run : runs) {
    if (run.fixture.id != "F1" || run.prog.id != "dlg" || run.sep != 0) continue;
    if (run.lanes.empty()) return std::nullopt;
    const std::vector<float>& lane = run.lanes.front();
    const auto ref = reference(Role::L, run.prog, int(lane.size()));
    if (!ref) return std::nullopt;
    double worst = 0;
    for (size_t i = 0; i < std::min(lane.size(), ref->size()); ++i)
      worst = std::max(worst, std::fabs(double(lane[i] - (*ref)[i])));
    return worst;
  }
  return std::nullopt;
}

std::vector<std::string> summaryTable(const std::vector<CaseRun>& runs) {
  std::vector<std::string> lines;
  const std::vector<Programme> progs = programmes();
  for (const Fixture& fixture : fixtures()) {
    const std::vector<std::string> names = laneNames(fixture.devs);
    for (const Programme& prog : progs) {
      std::vector<const CaseRun*> three;
      for (const CaseRun& run : runs)
        if (run.fixture.id == fixture.id && run.prog.id == prog.id) three.push_back(&run);
      // The line has three fixed columns, so a fixture and programme without exactly three runs
      // gets no row.
      if (three.size() != 3) continue;
      std::string line = "    G-REG " + fixture.id + " " + prog.id + " LUFS s0/s05/s1: ";
      for (size_t j = 0; j < names.size(); ++j) {
        if (j > 0) line += "  ";
        line += names[j] + " ";
        for (size_t k = 0; k < 3; ++k) {
          if (k > 0) line += "/";
          const double v = j < three[k]->figs.size() ? three[k]->figs[j].lufs : 0.0;
          // Loudness at the bottom of the scale prints as a dash: -70.0 does, -69.9 is shown as a
          // number.
          line += v <= -69.99 ? std::string("  —  ") : ReportText::format("%.1f", v);
        }
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

H65 judge(const std::vector<CaseRun>& runs, const std::vector<CaseRun>& second,
          const std::map<std::string, std::string>& map, std::string_view provenance) {
  int lanes = 0, identical = 0, finite = 0, matched = 0;
  std::optional<std::string> firstMismatch;
  for (size_t c = 0; c < std::min(runs.size(), second.size()); ++c) {
    const auto& a = runs[c].figs;
    const auto& b = second[c].figs;
    for (size_t j = 0; j < std::min(a.size(), b.size()); ++j) {
      const LaneFig& x = a[j];
      const LaneFig& y = b[j];
      ++lanes;
      // Only these fields are compared because the second pass runs without metrics. Comparing
      // energy as bits also lets identical NaNs count as equal.
      if (x.hash == y.hash && std::bit_cast<uint64_t>(x.energy) == std::bit_cast<uint64_t>(y.energy) &&
          x.finite == y.finite)
        ++identical;
      if (allFinite(x)) ++finite;
      const auto it = map.find(x.key);
      if (it != map.end() && it->second == x.line())
        ++matched;
      else if (!firstMismatch)
        firstMismatch = x.key;
    }
  }
  // A missing alignment case becomes infinity, so it fails the residual == 0 test rather than
  // passing unnoticed.
  const double residual = alignmentResidual(runs).value_or(std::numeric_limits<double>::infinity());
  float limiterMin = runs.empty() ? 0.0f : runs.front().limiterMin;
  for (const CaseRun& run : runs) limiterMin = std::min(limiterMin, run.limiterMin);
  const int mapSize = int(map.size());

  H65 out;
  // lanes counts only lanes found in both passes, so mapSize == lanes is what exposes a lane
  // missing from either one, or a recorded line with no render. The limiter minimum is reported
  // but doesn't decide the result.
  out.pass = !map.empty() && mapSize == lanes && matched == lanes && identical == lanes &&
             finite == lanes && residual == 0 && runs.size() == second.size();
  out.detail = ReportText::format(
      "%d/%d lanes (6 layouts × 5 programmes × 3 separations) reproduce the recorded constants bit "
      "for bit (hash of every sample, energy bits, LUFS, Δkurt_PI, DLD, peak, 17 thirds; %d "
      "recorded, by %@); second run bit-identical %d/%d; finite %d/%d; alignment identity {L,R} "
      "sep 0 max |L − input L| %.1e (= 0); limiter min gain over every render %.6f (printed). "
      "ARMED, not fired: the G-REG tolerances need a positional renderer (step 4)",
      matched, lanes, mapSize, provenance, identical, lanes, finite, lanes, residual, double(limiterMin));
  if (firstMismatch) out.detail += "; first mismatch " + *firstMismatch;
  out.table = summaryTable(runs);
  return out;
}

// The two passes share no cache, as each runAll builds its own. The first replaces whatever
// lastRun held.
H65 harnessCase() {
  lastRun() = runAll(true);
  const std::vector<CaseRun> second = runAll(false);
  return judge(*lastRun(), second, recordedMap(), recordedLaneBlock().provenance);
}

// Empty until harnessCase has run, so callers must check it before use. The static is created on
// the first call and keeps every rendered lane until replaced.
std::optional<std::vector<CaseRun>>& lastRun() {
  static std::optional<std::vector<CaseRun>> run;
  return run;
}

}  // namespace LayoutGolden
