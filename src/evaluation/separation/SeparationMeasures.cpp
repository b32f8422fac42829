// Entrance, mask-memory, anti-phase and in-mix measures of the separation evaluation, and the
// cells of its A/B tables.
#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluation/corpus/SepBusProbe.hpp"
#include "platform/MathConstants.hpp"
#include "evaluation/corpus/SepShadow.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/ReportText.hpp"
#include "platform/Text.hpp"

namespace SepEval {

namespace {

constexpr float kHalfPower = 0.70710677f;  // sqrt(1/2) in single precision
constexpr int64_t kEntranceAt = 96000;     // the source enters at 2 s
// A seed of its own for the noise of antiPhaseAfterCentre, separate from the seeds of the ambience
// and applause stems.
constexpr uint64_t kAntiPhaseSeed = 694033;
// 93 * 256 = 23808 samples, or 0.496 s at 48 kHz, so points half a second apart read windows that
// barely overlap or do not overlap.
constexpr int kTimelineHops = 93;  // about half a second of hops
constexpr int kFrame = 960;        // 20 ms

// Truncates to whole samples. The callers rule out a NaN duration first, since converting one to
// an integer is undefined.
int64_t samplesFor(double seconds) { return int64_t(seconds * 48000); }

// A bed shorter than n keeps its own length and is not padded; the limit keeps the iterators in
// range.
SepCorpus::Bed cut(const SepCorpus::Bed& bed, int64_t n) {
  auto head = [n](const std::vector<float>& x) {
    return std::vector<float>(x.begin(), x.begin() + std::min<int64_t>(n, int64_t(x.size())));
  };
  return SepCorpus::Bed{bed.name, head(bed.l), head(bed.r), bed.origin};
}

// The source's first min(|source|, count) samples placed at `at` in n zeros.
std::vector<float> placed(const std::vector<float>& source, int64_t n, int64_t at, int64_t count) {
  // Samples not covered by the source stay zero. With at = 0 and count = 96000 the source stops at
  // 2 s, as in maskRelease; with at = 96000 it enters there, as in entrance.
  std::vector<float> s(size_t(std::max<int64_t>(n, 0)), 0.0f);
  for (int64_t i = 0; i < count && i < int64_t(source.size()) && at + i < n; ++i) s[size_t(at + i)] = source[size_t(i)];
  return s;
}

// A centred primary (both channels h) over the bed, no speech track.
SepCorpus::Case centred(const std::string& name, const std::vector<float>& s, const SepCorpus::Bed& bed,
                        double bedDB, const std::string& origin) {
  // At 0.7071 in each channel the pair has the same total energy as s.
  const std::vector<float> h = detail::scaled(s, kHalfPower);
  return SepCorpus::mix(name, name, h, h, s, bed, bedDB, std::nullopt, origin);
}

// The parts have to add up to the complete input of the run, here source plus bed or source plus
// noise; a part left out would appear as an identity error.
double centreIdentity(const std::vector<std::vector<float>>& parts, const SepBusProbe& probe) {
  return SepMetrics::identityDB(parts, probe.alignedLane(probe.outC), 0);
}

// A NaN onSec fails the comparisons, and the last test rejects an infinite duration, which could
// not be turned into a sample count.
bool onSecInRange(double onSec, double seconds) { return onSec >= 0 && onSec <= seconds && std::isfinite(seconds); }

std::vector<double> halfSecondGrid(double seconds) {
  // Starts at half a second and includes the end: 6 s gives twelve points, 0.5 to 6.0. An infinite
  // duration would never end the loop, so the range check has to come first.
  std::vector<double> ts;
  for (int k = 1; 0.5 * k <= seconds; ++k) ts.push_back(0.5 * k);
  return ts;
}

}  // namespace

Entrance entrance(const SepCorpus::Source& source, const SepCorpus::Bed& bed, double bedDB, double seconds,
                  bool outsideLoop) {
  Entrance out;
  // The negated comparison also catches NaN. Below 2 s the source would never enter, so the
  // identity is set to NaN and the other results keep their initial values.
  if (!(seconds * 48000 >= double(kEntranceAt))) {
    out.identityDB = kNaN;
    return out;
  }
  const int64_t n = samplesFor(seconds);
  const std::vector<float> s = placed(source.samples, n, kEntranceAt, n);
  const SepCorpus::Case c = centred("entrance", s, cut(bed, n), bedDB, source.origin);
  const SepBusProbe probe = SepBusProbe::run(c.l, c.r, outsideLoop);
  // The source and the bed are filtered separately with what the same probe recorded, which allows
  // the source's share of C to be measured although the bus saw only the mix.
  const SepLanes P = SepShadow::filter(c.pL, c.pR, probe);
  const SepLanes A = SepShadow::filter(c.aL, c.aR, probe);
  out.identityDB = centreIdentity({P.c, A.c}, probe);

  // Activity is judged on the clean source in frames of 960 samples, so the bed cannot trigger it.
  const std::vector<bool> act = SepMetrics::activity(s, kFrame, -30);
  const auto first = std::find(act.begin(), act.end(), true);
  const int64_t k = first == act.end() ? 0 : int64_t(first - act.begin());
  // Speech may begin with a pause, so the attack is timed from the first active frame. The entry
  // at 96000 is exactly frame 100. The maximum also covers a source with no active frame, where k
  // is 0 and the onset falls back to the entry.
  const int onset = int(std::max<int64_t>(kFrame * k, kEntranceAt));

  // Measured against the source's own channel, so a slow rise in the speech itself is not taken
  // for a slow mask.
  out.shadowMs = SepMetrics::captureAttack80ms(P.c, c.pL, onset, 48000, kFrame);
  out.shadowBandMs = SepMetrics::captureAttack80ms(SepMetrics::band(P.c, 1000, 4000),
                                                   SepMetrics::band(c.pL, 1000, 4000), onset, 48000, kFrame);
  // The mix contains the bed and has no matching clean reference, so this one uses the plain
  // attack measure instead of the capture ratio.
  out.mixBandMs = SepMetrics::attack80ms(SepMetrics::band(probe.outC, 1000, 4000), onset, 48000, kFrame);
  return out;
}

std::vector<MaskPoint> maskTimeline(const SepBusProbe& probe, const std::vector<double>& seconds) {
  std::vector<MaskPoint> out;
  // Limited to the hops whose mask values are really stored, so the indexing below stays in range.
  const int64_t hops = std::min<int64_t>(probe.hops, int64_t(probe.mask.size()) / SepBusProbe::kBins);
  for (double t : seconds) {
    MaskPoint pt;
    pt.t = t;
    // Clamp before converting so that any time (NaN too) maps to a hop index inside the run.
    double at = t * 48000;
    // Written as a negation so that NaN joins the negative times at 0.
    if (!(at > 0)) at = 0;
    at = std::min(at, double(hops + 1) * SepBusProbe::kHop);
    // The end is exclusive. For t = 1 it is 48000 / 256 = 187, so the window covers hops 94 to
    // 186; near the start of a run the window is shortened instead.
    const int64_t end = std::min<int64_t>(int64_t(at) / SepBusProbe::kHop, hops);
    const int64_t start = std::max<int64_t>(end - kTimelineHops, 0);
    // 24 is the number of bins from 2 to 25 in the loop below and must change with it. A full
    // window has 93 * 24 = 2232 cells.
    const int64_t cells = (end - start) * 24;
    if (end > 0 && cells >= 8) {
      double sum = 0;
      int64_t above = 0;
      for (int64_t h = start; h < end; ++h)
        for (int k = 2; k <= 25; ++k) {
          const float m = probe.mask[size_t(h * SepBusProbe::kBins + k)];
          sum += m;
          if (m > 0.9f) ++above;
        }
      pt.mean = sum / double(cells);
      pt.above = double(above) / double(cells);
    }
    // A point is added even when no hops were available, with its initial mean and share, so the
    // results line up with the requested times.
    out.push_back(pt);
  }
  return out;
}

// Plays the source until onSec and then measures how much of the bed gets into C, next to a second
// run that never had the source. Both runs use the same switch setting, window and reference, so
// the difference between the two figures is the effect of the earlier source.
MaskRelease maskRelease(const SepCorpus::Source& source, const SepCorpus::Bed& bed, double bedDB, double onSec,
                        double seconds, bool outsideLoop) {
  MaskRelease out;
  if (!onSecInRange(onSec, seconds)) {
    out.afterStopDB = out.bedOnlyDB = out.identityDB = out.replayWithSource = out.replayBedOnly = kNaN;
    return out;
  }
  const int64_t n = samplesFor(seconds), on = samplesFor(onSec);
  const std::vector<float> s = placed(source.samples, n, 0, on);
  const SepCorpus::Case c = centred("release", s, cut(bed, n), bedDB, source.origin);
  const SepBusProbe probe = SepBusProbe::run(c.l, c.r, outsideLoop);
  const SepLanes P = SepShadow::filter(c.pL, c.pR, probe);
  const SepLanes A = SepShadow::filter(c.aL, c.aR, probe);
  out.identityDB = centreIdentity({P.c, A.c}, probe);

  const int64_t nA = std::max<int64_t>(detail::alignedLength(probe.hops), 0);
  // Measuring starts one second after the source stops. With onSec = 2 and 1125 hops the window is
  // 144000 to 287232; in a short run the limit makes it empty instead of reversed.
  const int64_t from = std::min(on + 48000, nA);
  const std::vector<float> midA = mid(c.aL, c.aR);
  const double bedRef = e(midA, from, nA);
  // Uses the bed's share of C, not the whole lane, so any remainder of the source is not counted
  // as bed.
  out.afterStopDB = detail::dB(e(A.c, from, nA), bedRef);

  const SepBusProbe bedProbe = SepBusProbe::run(c.aL, c.aR, outsideLoop);
  out.bedOnlyDB = detail::dB(e(bedProbe.alignedLane(bedProbe.outC), from, nA), bedRef);

  // The same times serve both timelines, so their points can be compared one by one.
  const std::vector<double> ts = halfSecondGrid(seconds);
  out.withSource = maskTimeline(probe, ts);
  out.bedOnly = maskTimeline(bedProbe, ts);
  out.replayWithSource = probe.replayMaxError();
  out.replayBedOnly = bedProbe.replayMaxError();
  out.hops = probe.hops;
  return out;
}

AntiPhase antiPhaseAfterCentre(const SepCorpus::Source& source, double onSec, double seconds, bool outsideLoop) {
  AntiPhase out;
  if (!onSecInRange(onSec, seconds)) {
    out.afterDB = out.freshDB = out.identityDB = out.lfShare = kNaN;
    return out;
  }
  const int64_t n = samplesFor(seconds), on = samplesFor(onSec);
  const std::vector<float> nu = SepCorpus::ambience(seconds, kAntiPhaseSeed).l;
  std::vector<float> q(size_t(n), 0.0f), qNeg(size_t(n), 0.0f);
  // The noise begins at the sample where the source ends, so they never overlap and the mask
  // enters the noise in the state the source left behind.
  for (int64_t i = on; i < n && i < int64_t(nu.size()); ++i) {
    q[size_t(i)] = nu[size_t(i)];
    qNeg[size_t(i)] = -nu[size_t(i)];
  }
  const std::vector<float> c = detail::scaled(placed(source.samples, n, 0, on), kHalfPower);
  // Left is c + q and right is c - q: the source is equal in both channels and the noise has
  // opposite signs.
  const SepBusProbe probe = SepBusProbe::run(SepMetrics::sum(c, q), SepMetrics::diff(c, q), outsideLoop);
  const SepLanes S = SepShadow::filter(c, c, probe);
  const SepLanes noise = SepShadow::filter(q, qNeg, probe);
  out.identityDB = centreIdentity({S.c, noise.c}, probe);

  const int64_t nA = std::max<int64_t>(detail::alignedLength(probe.hops), 0);
  const int64_t from = std::min(on + 48000, nA);
  // The reference is one channel of the noise, because the mono sum of anti-phase noise is zero
  // and could not serve as one.
  out.afterDB = detail::dB(e(noise.c, from, nA), e(q, from, nA));

  std::vector<float> nuNeg(nu.size());
  for (size_t i = 0; i < nu.size(); ++i) nuNeg[i] = -nu[i];
  // The comparison bus gets the same noise from sample 0 and never a centred source. It is
  // measured over the same window, so a higher afterDB points to memory of the source.
  const SepBusProbe fresh = SepBusProbe::run(nu, nuNeg, outsideLoop);
  out.freshDB = detail::dB(e(fresh.alignedLane(fresh.outC), from, nA), e(nu, from, nA));

  const std::vector<double> spectrum = SepMetrics::powerSpectrum(q, size_t(on));
  double total = 0, low = 0;
  for (size_t k = 0; k < spectrum.size(); ++k) {
    total += spectrum[k];
    // Adds up bins 0 to 25, so lfShare is the part of the noise power in those lowest bins.
    if (k <= 25) low += spectrum[k];
  }
  // Silent noise, for example when onSec equals the full duration, would be 0 / 0; it is reported
  // as NaN explicitly.
  out.lfShare = total > 0 ? low / total : kNaN;
  return out;
}

InMix inMix(const SepCorpus::Case& c, bool outsideLoop) {
  InMix out;
  const int64_t n = detail::alignedLength(c.l, c.r);
  // The run must reach the start of the measuring window, and each part must cover the aligned
  // length, before anything is filtered.
  bool fits = n >= kWindowFrom;
  for (const auto* part : {&c.pL, &c.pR, &c.aL, &c.aR})
    if (int64_t(part->size()) < n) fits = false;
  if (!fits) {
    // Three entries, matching the three separation settings below, so callers can index sel in
    // both outcomes.
    out.sel = {kNaN, kNaN, kNaN};
    out.capture = out.pToSides = out.aToC = out.identityDB = kNaN;
    return out;
  }
  const SepBusProbe probe = SepBusProbe::run(c.l, c.r, outsideLoop);
  const SepLanes P = SepShadow::filter(c.pL, c.pR, probe);
  const SepLanes A = SepShadow::filter(c.aL, c.aR, probe);
  out.identityDB = centreIdentity({P.c, A.c}, probe);
  auto E = [n](const std::vector<float>& x) { return detail::windowE(x, n); };
  // The bus runs once; the settings 0, 0.5 and 1 are derived from its shadow lanes by morph. The
  // order fixes the meaning of sel[0], sel[1] and sel[2].
  for (float sep : {0.0f, 0.5f, 1.0f}) {
    const SepLanes mP = SepShadow::morph(P, c.pL, c.pR, sep);
    const SepLanes mA = SepShadow::morph(A, c.aL, c.aR, sep);
    out.sel.push_back(detail::dB(E(mP.c), E(mA.c)));
  }
  out.capture = detail::dB(E(P.c), E(mid(c.pL, c.pR)));
  // Both side lanes are summed and set against both input channels, so the ratio compares total
  // energies.
  out.pToSides = detail::dB(E(P.sl) + E(P.sr), E(c.pL) + E(c.pR));
  // The reference is the mean energy of the bed's two channels, which does not depend on their
  // correlation as a mono sum would.
  out.aToC = detail::dB(E(A.c), (E(c.aL) + E(c.aR)) * 0.5);
  return out;
}

// A negative width is raised to 0 first; converted to size_t directly it would become a huge
// padding length.
std::string lpad(const std::string& text, int width) { return Text::padLeft(text, size_t(std::max(width, 0))); }

std::string ab(double a, double b, const std::string& format, int width) {
  // Each side is formatted by itself, so one missing figure leaves the other readable: -3.2 and
  // NaN with "%+.1f" give -3.2, a slash and a dash.
  auto cell = [&format](double v) { return std::isfinite(v) ? ReportText::format(format, v) : std::string("\u2014"); };
  return lpad(cell(a) + "/" + cell(b), width);
}

std::string abMs(std::optional<double> a, std::optional<double> b) {
  // An empty optional means that no attack time was found and prints as "never", which keeps it
  // apart from a time of 0 ms.
  auto cell = [](std::optional<double> v) { return v ? Text::format("%.0f", *v) : std::string("never"); };
  return cell(a) + "/" + cell(b);
}

}  // namespace SepEval
