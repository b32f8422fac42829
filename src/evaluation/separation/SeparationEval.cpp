/*
 * Runs one test case through a fresh extraction bus and condenses the outcome into a record of
 * figures, which can then be printed as one report row. The length check comes first, then the bus
 * run, and then the known primary and ambience parts are filtered through the recorded probe, so
 * each part's share of an output lane can be measured separately. The energy, ratio and
 * correlation figures rest on small helpers that sum in double over the window from sample 48000
 * to the aligned length. The remaining functions supply the source material and the line printer.
 * No state is kept between calls.
 */
#include "evaluation/separation/SeparationEval.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/metrics/Peaq2f.hpp"
#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SepShadow.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/ReportText.hpp"
#include "platform/Text.hpp"

namespace SepEval {

namespace {

constexpr double kStemFloor = 1e-12;  // a stem at or below this energy gets no shadow
constexpr int kPauseFrame = 960;      // 20 ms

// x[lo ..< min(hi, x.size())] as a new list (empty when that range is empty).
std::vector<float> slice(const std::vector<float>& x, int64_t lo, int64_t hi) {
  // Only the upper end is clamped, so lo must not be negative; the callers pass 0 or the window
  // start.
  const int64_t end = std::min<int64_t>(hi, int64_t(x.size()));
  if (lo >= end) return {};
  return std::vector<float>(x.begin() + lo, x.begin() + end);
}

// Keeps level differences printable when one side is silent: energies 1 and 0 give 300 dB through
// the 1e-30 floor and come out as 99. A NaN passes through unchanged.
double limit99(double v) { return std::min(std::max(v, -99.0), 99.0); }

// Sum of a[i] b[i] in double over lo ..< min(hi, |a|, |b|).
double dot(const std::vector<float>& a, const std::vector<float>& b, int64_t lo, int64_t hi) {
  const int64_t end = std::min({hi, int64_t(a.size()), int64_t(b.size())});
  double s = 0;
  for (int64_t i = lo; i < end; ++i) s += double(a[size_t(i)]) * double(b[size_t(i)]);
  return s;
}

TwoF nanTwoF() { return TwoF{kNaN, kNaN, kNaN, kNaN, kNaN}; }

// The starting record of every evaluation. Figures default to 0, which would read as a real
// measurement, so each one is set to NaN until it is formed. A new figure that may stay unformed
// has to be added to this pointer list; the masks and the pause count start at 0 instead.
Figures nanFigures(const SepCorpus::Case& c) {
  Figures f;
  f.name = c.name;
  f.cls = c.cls;
  f.origin = c.origin;
  f.aligned = false;
  for (double* v : {&f.identityDB, &f.captureDB, &f.rejectionDB, &f.selectivityDB, &f.selectivity0DB,
                    &f.pLeakSidesDB, &f.aLeakCDB, &f.esrPdB, &f.esrAdB, &f.iccAtrue, &f.iccAhat, &f.icldPtrue,
                    &f.icldPhat, &f.dKurtC, &f.onsetOpen, &f.onsetWon, &f.onsetOpenAll, &f.onsetWonAll,
                    &f.pauseLeakDB, &f.bedInCSpeechDB})
    *v = kNaN;
  f.q2f = nanTwoF();
  f.icldRZero = false;
  f.pauseFrames = 0;
  f.maskLF = f.maskMF = f.maskHF = 0;
  return f;
}

// Figure texts of the row: a dash for NaN and infinite values.
std::string num(double v, const char* fmt, const char* dash) {
  return std::isfinite(v) ? Text::format(fmt, v) : std::string(dash);
}
constexpr const char* kSignedDash = "  \u2014";
constexpr const char* kDash = "\u2014";
std::string signedDB(double v) { return num(v, "%+.1f", kSignedDash); }

}  // namespace

namespace detail {

int64_t alignedLength(int64_t hops) { return hops * SepBusProbe::kHop - SepBusProbe::kLatency; }

// The shorter channel decides, and a partial last hop is dropped. With a hop of 256 and a latency
// of 768, 192000 samples make 750 hops and 191232 aligned samples. Very short input gives a
// negative length, which callers must reject.
int64_t alignedLength(const std::vector<float>& l, const std::vector<float>& r) {
  return alignedLength(int64_t(std::min(l.size(), r.size())) / SepBusProbe::kHop);
}

std::vector<float> scaled(const std::vector<float>& x, float g) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * g;
  return out;
}

std::string dBtext(double v) { return std::isfinite(v) ? Text::format("%+.1f", v) : std::string("  \u2014"); }

// Because both operands are floored, two silent signals give 0 dB and silence against energy 1
// gives -300 dB, never an infinity.
double dB(double a, double b) { return 10 * std::log10(std::max(a, 1e-30) / std::max(b, 1e-30)); }

double windowE(const std::vector<float>& x, int64_t n) { return e(x, kWindowFrom, n); }

double correlation(const std::vector<float>& a, const std::vector<float>& b, int64_t n) {
  const double saa = e(a, kWindowFrom, n), sbb = e(b, kWindowFrom, n);
  // Written as a negated test so that a NaN energy also ends here. Near silence in either signal
  // counts as uncorrelated and avoids a division by zero.
  if (!(saa > 1e-20 && sbb > 1e-20)) return 0;
  return dot(a, b, kWindowFrom, n) / std::sqrt(saa * sbb);
}

// Averages the mask over bins lo to hi, both included, after skipping the warm-up hops. The mask
// is stored hop by hop, kBins values each; a run no longer than the warm-up gives 0.
double maskMean(const SepBusProbe& probe, int lo, int hi) {
  const int64_t from = SepBusProbe::kWarmHops;
  if (probe.hops <= from) return 0;
  double s = 0;
  for (int64_t h = from; h < probe.hops; ++h)
    for (int k = lo; k <= hi; ++k) s += probe.mask[size_t(h * SepBusProbe::kBins + k)];
  return s / (double(probe.hops - from) * double(hi - lo + 1));
}

}  // namespace detail

using detail::dB;

std::vector<float> mid(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(std::min(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = (a[i] + b[i]) * 0.5f;
  return out;
}

double e(const std::vector<float>& x, int64_t lo, int64_t hi) {
  const int64_t end = std::min<int64_t>(hi, int64_t(x.size()));
  double s = 0;
  for (int64_t i = std::max<int64_t>(lo, 0); i < end; ++i) s += double(x[size_t(i)]) * double(x[size_t(i)]);
  return s;
}

// Ratios are averaged before the logarithm, so 0.1 and 0.3 give 0.2, or about -7 dB. The estimate
// comes first in each pair; swapping the two changes the result.
double esrMean(const std::vector<EsrPair>& pairs) {
  std::vector<double> energies;
  double total = 0;
  for (const auto& [est, ref] : pairs) {
    energies.push_back(SepMetrics::energy(ref));
    total += energies.back();
  }
  double ratios = 0;
  int kept = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Drops a channel that is silent or 60 dB below the total, as with a hard-panned source. Its
    // tiny reference energy would otherwise blow up the ratio and dominate the mean. When all
    // references are silent, 0 > 0 fails for each and the result is NaN.
    if (!(energies[i] > 1e-6 * total)) continue;
    const auto& [est, ref] = pairs[i];
    const size_t m = std::min(est.size(), ref.size());
    double err = 0, sig = 0;
    for (size_t j = 0; j < m; ++j) {
      const double d = double(est[j]) - double(ref[j]);
      err += d * d;
      sig += double(ref[j]) * double(ref[j]);
    }
    ratios += err / std::max(sig, 1e-30);
    ++kept;
  }
  if (kept == 0) return kNaN;
  return 10 * std::log10(std::max(ratios / kept, 1e-30));
}

TwoF twoF(const std::vector<float>& ref, const std::vector<float>& test) {
  const size_t m = std::min(ref.size(), test.size());
  double s = 0, t = 0;
  for (size_t i = 0; i < m; ++i) {
    s += double(ref[i]) * double(test[i]);
    t += double(test[i]) * double(test[i]);
  }
  // A zero or negative correlation has no usable gain: the logarithm below needs g above 0.
  if (m == 0 || t <= 1e-20 || s <= 0) return nanTwoF();
  // The gain that brings test closest to ref in the least-squares sense. A test at half the level
  // of ref gives g = 2, reported as about +6 dB.
  const float g = float(s / t);
  std::vector<float> scaled(m);
  for (size_t i = 0; i < m; ++i) scaled[i] = test[i] * g;
  const Peaq2f::Score score = Peaq2f::score({std::vector<float>(ref.begin(), ref.begin() + std::ptrdiff_t(m))}, {scaled});
  TwoF out;
  out.mms = score.mms;
  out.amd1 = score.movs.avgModDiff1;
  out.adb = score.movs.adb;
  const double q = -0.0282 * out.amd1 - 0.8628;
  // Left unlimited on purpose: with both model inputs at 0 it reaches about 118.5, so it can still
  // separate results beyond the end of a limited scale.
  out.unclipped = 56.1345 / (1 + q * q) - 27.1451 * out.adb + 86.3515;
  out.gainDB = 20 * std::log10(double(g));
  return out;
}

Figures evaluate(const SepCorpus::Case& c, bool outsideLoop) {
  const int64_t n = detail::alignedLength(c.l, c.r);
  // With hops of 256 the shortest length that passes is 191 hops, or 48128 samples, so the window
  // is never empty from here on.
  bool fits = n >= kWindowFrom;
  for (const auto* part : {&c.pL, &c.pR, &c.aL, &c.aR, &c.src})
    if (int64_t(part->size()) < n) fits = false;
  if (c.speech && int64_t(c.speech->size()) < n) fits = false;
  if (!fits) return nanFigures(c);

  const SepBusProbe probe = SepBusProbe::run(c.l, c.r, outsideLoop);
  const std::vector<float> outC = probe.alignedLane(probe.outC);
  const std::vector<float> outSL = probe.alignedLane(probe.outSL);
  const std::vector<float> outSR = probe.alignedLane(probe.outSR);

  const double ep = SepMetrics::energy(c.pL) + SepMetrics::energy(c.pR);
  const double ea = SepMetrics::energy(c.aL) + SepMetrics::energy(c.aR);
  std::optional<SepLanes> P, A;
  // A stem without energy leaves its lanes absent, and each figure that depends on it then stays
  // NaN.
  if (ep > kStemFloor) P = SepShadow::filter(c.pL, c.pR, probe);
  if (ea > kStemFloor) A = SepShadow::filter(c.aL, c.aR, probe);

  Figures f = nanFigures(c);
  f.aligned = probe.aligned;
  {
    std::vector<std::vector<float>> cs, sls, srs;
    for (const auto* lanes : {&P, &A}) {
      if (!*lanes) continue;
      cs.push_back((*lanes)->c);
      sls.push_back((*lanes)->sl);
      srs.push_back((*lanes)->sr);
    }
    // The worst of the three lanes is kept, so a mismatch in one of them cannot hide behind the
    // other two.
    f.identityDB = std::max({SepMetrics::identityDB(cs, outC, 0), SepMetrics::identityDB(sls, outSL, 0),
                             SepMetrics::identityDB(srs, outSR, 0)});
  }

  auto E = [n](const std::vector<float>& x) { return detail::windowE(x, n); };
  const std::vector<float> midP = mid(c.pL, c.pR), midA = mid(c.aL, c.aR);

  if (P) {
    f.captureDB = dB(E(P->c), E(midP));
    f.pLeakSidesDB = dB(E(P->sl) + E(P->sr), E(c.pL) + E(c.pR));
    f.icldPtrue = limit99(dB(E(c.pL), E(c.pR)));
    f.icldRZero = E(c.pR) == 0;
  }
  if (A) {
    f.rejectionDB = dB(E(A->c), E(midA));
    // The reference is the mean channel energy, not the mid used for rejection. For equal,
    // uncorrelated channels the mid holds half that energy, so this figure reads 3 dB lower than
    // rejectionDB.
    f.aLeakCDB = dB(E(A->c), (E(c.aL) + E(c.aR)) * 0.5);
    f.iccAtrue = detail::correlation(c.aL, c.aR, n);
    if (P) {
      f.selectivityDB = dB(E(P->c), E(A->c));
      // The same ratio for a plain mid downmix, as a baseline. The gain over it equals capture
      // minus rejection: -1 dB and -7 dB mean 6 dB better than the downmix.
      f.selectivity0DB = dB(E(midP), E(midA));
    }
  }

  // The side outputs serve as the ambience estimate, so what remains of the mixture after removing
  // them is the primary estimate.
  const std::vector<float> pHatL = SepMetrics::diff(slice(c.l, 0, n), outSL);
  const std::vector<float> pHatR = SepMetrics::diff(slice(c.r, 0, n), outSR);
  // esrMean and twoF work on whole lists, so their inputs are cut to the window first.
  auto onW = [n](const std::vector<float>& x) { return slice(x, kWindowFrom, n); };
  if (P) {
    f.esrPdB = esrMean({{onW(pHatL), onW(c.pL)}, {onW(pHatR), onW(c.pR)}});
    f.icldPhat = limit99(dB(E(pHatL), E(pHatR)));
    const std::vector<float> s = onW(c.src), centre = onW(outC);
    f.dKurtC = Harness::deltaKurtPI(Harness::stft(s), Harness::stft(centre), 48000);
    f.q2f = twoF(s, centre);
  }
  if (A) {
    f.esrAdB = esrMean({{onW(outSL), onW(c.aL)}, {onW(outSR), onW(c.aR)}});
    f.iccAhat = detail::correlation(outSL, outSR, n);
  }

  f.onsetOpen = probe.onsetOpenFraction();
  f.onsetWon = probe.onsetWonFraction();
  // The denominator is every hop and bin cell of the run, warm-up hops included.
  const double d = probe.hops * SepBusProbe::kBins < 2 ? 1.0 : double(probe.hops * SepBusProbe::kBins);
  f.onsetOpenAll = double(probe.onsetOpenBins) / d;
  f.onsetWonAll = double(probe.onsetWonBins) / d;

  // Speech activity sorts the frames into two measures. In pauses the real centre output is
  // compared with the mid of the mixture; during speech the ambience's share of the centre is
  // compared with the ambience's own mid. Energies are summed over all frames before the ratio is
  // taken, so loud frames weigh more.
  if (c.speech && A) {
    const std::vector<bool> act = SepMetrics::activity(slice(*c.speech, 0, n), kPauseFrame, -35);
    const std::vector<float> mixMid = mid(slice(c.l, 0, n), slice(c.r, 0, n));
    double ec = 0, em = 0, eA = 0, eb = 0;
    int speechFrames = 0;
    auto holds = [](const std::vector<float>& x, int64_t end) { return int64_t(x.size()) >= end; };
    for (size_t k = 0; k < act.size(); ++k) {
      const int64_t lo = int64_t(k) * kPauseFrame, hi = lo + kPauseFrame;
      // The window start is exactly 50 frames of 960, so no frame straddles it.
      if (lo < kWindowFrom) continue;
      if (!act[k]) {
        if (holds(outC, hi)) {
          ++f.pauseFrames;
          ec += e(outC, lo, hi);
        }
        if (holds(mixMid, hi)) em += e(mixMid, lo, hi);
      } else {
        if (holds(A->c, hi)) {
          ++speechFrames;
          eA += e(A->c, lo, hi);
        }
        if (holds(midA, hi)) eb += e(midA, lo, hi);
      }
    }
    if (f.pauseFrames >= 1) f.pauseLeakDB = dB(ec, em);
    if (speechFrames >= 1) f.bedInCSpeechDB = dB(eA, eb);
  }

  // The three bands adjoin without overlap: 24, 60 and 128 bins.
  f.maskLF = detail::maskMean(probe, 2, 25);
  f.maskMF = detail::maskMean(probe, 26, 85);
  f.maskHF = detail::maskMean(probe, 86, 213);
  return f;
}

std::string row(const Figures& f) {
  // Length is counted in characters, not bytes; 40 of them plus the ellipsis fill the 41-wide
  // column.
  const std::string name =
      Text::characterCount(f.name) > 41 ? Text::truncate(f.name, 40) + "\u2026" : f.name;
  // With a silent right channel the level difference would reflect only the energy floor, so text
  // replaces the number.
  const std::string icldTrue = f.icldRZero ? std::string("n/a (R truth = 0)") : signedDB(f.icldPtrue);
  // The arguments must stay in column order, since the format pairs them by position.
  return ReportText::format(
      "%-41@ %6@ %6@ %5@ %5@ %5@ %5@ %6@ %5@ %5@/%5@ %6@/%6@ %6@ %4@ %6@ %6@ %6@ %6@ %5.0f%@", name,
      signedDB(f.captureDB), signedDB(f.rejectionDB), signedDB(f.selectivityDB), signedDB(f.selectivity0DB),
      signedDB(f.pLeakSidesDB), signedDB(f.aLeakCDB), signedDB(f.esrPdB), signedDB(f.esrAdB),
      num(f.iccAtrue, "%.2f", kDash), num(f.iccAhat, "%.2f", kDash), icldTrue, signedDB(f.icldPhat),
      num(f.dKurtC, "%.3f", kDash), num(f.q2f.mms, "%.0f", kDash), num(f.q2f.unclipped, "%.1f", kDash),
      num(f.q2f.amd1, "%.2f", kDash), num(f.q2f.adb, "%.3f", kDash), signedDB(f.q2f.gainDB), f.identityDB,
      f.aligned ? "" : " MISALIGNED");
}

Sources sources(const std::optional<std::string>& corpus, double seconds) {
  Sources out;
  if (corpus) {
    const SepCorpus::Found found = SepCorpus::scan(*corpus);
    out.notes.push_back("SEP_CORPUS=" + *corpus + ": " + std::to_string(found.speech.size()) + " speech, " +
                        std::to_string(found.sung.size()) + " sung, " + std::to_string(found.bed.size()) +
                        " bed files found");
    out.speech = SepCorpus::loadSources(found.speech, "speech", 3, seconds, out.notes);
    out.sung = SepCorpus::loadSources(found.sung, "sung", 3, seconds, out.notes);
    for (const std::string& path : found.bed) {
      // Counts loaded beds rather than paths tried, so a file that fails to load does not use up
      // one of the two places.
      if (out.beds.size() >= 2) break;
      if (auto bed = SepCorpus::loadBed(path, seconds, out.notes)) out.beds.push_back(std::move(*bed));
    }
  }
  if (out.speech.empty()) {
    out.speech.push_back({"speech proxy", SepCorpus::speechProxy(seconds, 6024900, 115), "synthetic"});
    if (corpus) out.notes.push_back("no usable real speech: synthetic proxy used");
  }
  if (out.sung.empty()) {
    out.sung.push_back({"sung proxy", SepCorpus::sungProxy(seconds, 5310181, 220), "synthetic"});
    if (corpus) out.notes.push_back("no usable real sung vocal: synthetic proxy used");
  }
  if (out.beds.empty()) {
    out.beds.push_back(SepCorpus::scoreBed(seconds, 23566));
    if (corpus) out.notes.push_back("no usable real bed: synthetic score bed used");
  }
  return out;
}

ReportLinePrinter printer(std::vector<std::string>& lines, std::FILE* out) {
  return [&lines, out](const std::string& line) {
    lines.push_back(line);
    // Written by length rather than as a format, so percent signs in a line come out unchanged.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  };
}

}  // namespace SepEval
