// The expander A/B case of the consolidated self-test: gates on the extraction bus's switch that
// moves the B31 expander outside the centre-mask recursion ("fix"), against the shipped path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/ReportText.hpp"
#include "render/ExtractionBus.hpp"

namespace SepEval {

namespace {

using detail::kFloor;

constexpr double kABSeconds = 6;
constexpr double kABReplayBound = 1e-5;
constexpr double kABIdentityBound = -60;
// Nearly one second: 48000 / 256 is 187.5 hops, and 187 whole hops are 47872 samples.
constexpr int64_t kSecondHops = 187;
// The switch is on for hops 187 to 560, that is 374 hops or about two seconds.
constexpr int64_t kOnHop = 187;
// Three times kSecondHops, 143616 samples or 2.992 s. This is the first hop with the switch off
// again, and the comparisons with the reference run start from it.
constexpr int64_t kOffHop = 561;
constexpr int64_t kTailHops = 3;  // overlap-add tail after the off hop
// At 187.5 frames a second this is 16 s of recursion, the same limit within which framesToFloor
// searches.
constexpr int kReplicaFrames = 3000;

const char* yn(bool b) { return b ? "yes" : "NO"; }

// The switch setting before hop j, or nothing to leave it as it is.
using Schedule = std::function<std::optional<bool>(int64_t)>;

// A fresh 48 kHz bus driven hop by hop at separation 1, the switch set between hops as scheduled,
// captured after every hop.
SepBusProbe manualRun(const std::vector<float>& l, const std::vector<float>& r, const Schedule& schedule) {
  // Each call builds its own bus, so no smoother state or switch setting carries over from an
  // earlier run.
  auto bus = std::make_unique<ExtractionBus>(48000.0);
  SepBusProbe probe;
  // A last partial block is dropped and the longer channel is cut to the shorter, so the reads
  // below stay inside both vectors.
  const int64_t hops = int64_t(std::min(l.size(), r.size())) / SepBusProbe::kHop;
  probe.reserve(hops);
  for (int64_t j = 0; j < hops; ++j) {
    // The condition asks whether a setting was given, not whether it is true: an optional holding
    // false still calls the setter, and only an empty one skips it. The call precedes process, so
    // the setting for hop j is in place when hop j is processed.
    if (const std::optional<bool> on = schedule(j)) bus->setB31OutsideLoop(*on);
    const size_t at = size_t(j * SepBusProbe::kHop);
    bus->process(l.data() + at, r.data() + at, SepBusProbe::kHop, 1.0f);
    // Capturing belongs inside the loop, after process, because the bus moves on with the next hop
    // and the probe gathers its record hop by hop.
    probe.capture(*bus, SepBusProbe::kHop);
  }
  return probe;
}

// a and b hold the same number of values and agree from `from` on (as floats).
bool sameFrom(const std::vector<float>& a, const std::vector<float>& b, size_t from) {
  // The test of from guards the iterator arithmetic after it. When from equals the size nothing is
  // compared and the result is true, so callers that need a real comparison must check the length
  // themselves, as gate 7 does. Values are compared with ==, so a NaN counts as a difference.
  return a.size() == b.size() && from <= a.size() && std::equal(a.begin() + std::ptrdiff_t(from), a.end(), b.begin() + std::ptrdiff_t(from));
}

// Here from counts samples, because the lanes hold kHop values per hop; offsets into the masks
// count kBins values per hop and cannot be used in its place.
bool sameLanes(const SepBusProbe& a, const SepBusProbe& b, size_t from) {
  return sameFrom(a.outC, b.outC, from) && sameFrom(a.outSL, b.outSL, from) && sameFrom(a.outSR, b.outSR, from);
}

// The last hop below both runs' ends at which any output lane differs; -1 when none does.
int64_t lastDifferingHop(const SepBusProbe& a, const SepBusProbe& b) {
  const int64_t hops = std::min(a.hops, b.hops);
  // Searching backwards lets the first difference found be the answer. If runs differ in hops 187
  // to 562, the result is 562 after the identical later hops have been passed over.
  for (int64_t h = hops - 1; h >= 0; --h) {
    const size_t lo = size_t(h * SepBusProbe::kHop), hi = lo + SepBusProbe::kHop;
    // The pairs hold pointers, so the lanes are compared in place and not copied for every hop.
    for (const auto& [x, y] : {std::pair{&a.outC, &b.outC}, {&a.outSL, &b.outSL}, {&a.outSR, &b.outSR}}) {
      if (x->size() < hi || y->size() < hi) return h;  // a lane cut short counts as differing
      if (!std::equal(x->begin() + std::ptrdiff_t(lo), x->begin() + std::ptrdiff_t(hi), y->begin() + std::ptrdiff_t(lo)))
        return h;
    }
  }
  return -1;
}

}  // namespace

// Runs all the gates and reports each failure. Several runs serve more than one gate: r1 is the
// fix-mode ambience run for gates 1, 2 and 6 and for the printed timeline, and caseSA feeds the
// toggled run, the evaluation and the on/off comparison.
std::pair<bool, std::string> harnessABCase() {
  const SepCorpus::Source proxy{"speech proxy", SepCorpus::speechProxy(kABSeconds, 6024900, 115), "synthetic"};
  // The seed equals detail::kAmbienceSeed and the length is 6 s, so this is the same bed as in the
  // other harness case.
  const SepCorpus::Bed amb6 = SepCorpus::ambience(kABSeconds, 670494);
  std::vector<std::string> failures;

  // 1-2. The fix-mode ambience run and the fix-mode mask release.
  const SepBusProbe r1 = SepBusProbe::run(amb6.l, amb6.r, true);
  // The source plays for the first 2 s; the run's replay error feeds gate 1 and its identity gate
  // 3.
  const MaskRelease mrF = maskRelease(proxy, amb6, 0, 2, kABSeconds, true);

  // 3. Speech over equal ambience with the switch toggled every second.
  const std::vector<float> h = detail::scaled(proxy.samples, 0.70710677f);
  // Each channel carries the speech at 0.7071, half its energy, so the two together hold the
  // energy of the original.
  const SepCorpus::Case caseSA =
      SepCorpus::mix("speech proxy pan 0°", "speech", h, h, proxy.samples, amb6, 0, proxy.samples, "synthetic");
  // Hops 0 to 186 are off, 187 to 373 on, 374 to 560 off, and so on. The lambda always yields a
  // value, so the switch is set before every hop, even where the setting does not change.
  const SepBusProbe t = manualRun(caseSA.l, caseSA.r, [](int64_t j) { return (j / kSecondHops) % 2 == 1; });

  // Gate 1: the replica replays the bus.
  const double rA = r1.replayMaxError(), rSA = mrF.replayWithSource, rT = t.replayMaxError();
  // Both states must have been recorded. A run stuck in one state could replay perfectly and yet
  // show nothing about the transitions.
  const bool toggled = std::find(t.hopOutside.begin(), t.hopOutside.end(), true) != t.hopOutside.end() &&
                       std::find(t.hopOutside.begin(), t.hopOutside.end(), false) != t.hopOutside.end();
  // The errors are tested as being within the bound inside a negation, so a NaN fails the gate.
  if (!(toggled && rA <= kABReplayBound && rSA <= kABReplayBound && rT <= kABReplayBound))
    failures.push_back(ReportText::format("fix-mode replica replay %.2e / %.2e / toggled %.2e (> 1e-5)%@", rA, rSA, rT,
                                          toggled ? "" : ", toggle run did not toggle"));

  // Gate 2: the switch holds on every hop.
  if (std::find(r1.hopOutside.begin(), r1.hopOutside.end(), false) != r1.hopOutside.end())
    failures.push_back("fix-mode probe latched off on some hop");

  // Gate 3: shadow identities of the fix-mode measures.
  const Figures fSA = evaluate(caseSA, true);
  const Figures fA = evaluate(SepCorpus::bedOnly(amb6, "ambience"), true);
  const AntiPhase apF = antiPhaseAfterCentre(proxy, 2, kABSeconds, true);
  // Reported in the summary as well, so it starts far below any expected identity.
  double worst = -300;
  bool allFinite = true;
  for (double id : {fSA.identityDB, fA.identityDB, mrF.identityDB, apF.identityDB}) {
    // The maximum leaves out a NaN to stay printable, while the next line makes that NaN, or an
    // infinity, fail the gate.
    if (!std::isnan(id)) worst = std::max(worst, id);
    if (!std::isfinite(id)) allFinite = false;
  }
  if (!allFinite || worst > kABIdentityBound)
    failures.push_back(ReportText::format("fix-mode shadow identity %.1f dB", worst));

  // Gate 4: hop alignment.
  if (!fSA.aligned || !fA.aligned) failures.push_back("fix-mode probe misaligned");

  // Gate 5: the replica's fix recursion falls to the floor.
  const std::optional<int> frames = detail::framesToFloor(true, 1.0f);
  // Checks a different thing from the search above: framesToFloor finds when the floor is first
  // reached, and this value shows that the mask is still there after 3000 frames.
  const float end = fixMask(kReplicaFrames, 0.0f, 1.0f, 1.0f);
  if (!frames || std::fabs(double(end) - double(kFloor)) > 0.001)
    failures.push_back(ReportText::format("fix-mode replica at w = 1, p = 0 from 1.0 ends at %.4f", end));

  // Gate 6: two fix-mode runs are identical.
  const SepBusProbe r2 = SepBusProbe::run(amb6.l, amb6.r, true);
  // The comparison is exact and includes the smoother state, so a difference inside the recursion
  // shows even where the outputs happen to agree. The lanes are compared from sample 0.
  const bool det = r2.mask == r1.mask && r2.maskSm == r1.maskSm && sameLanes(r2, r1, 0);
  if (!det) failures.push_back("fix mode non-deterministic");

  // Gate 7: on at 1 s, off at 3 s, against a bus never switched on.
  const SepBusProbe ref = SepBusProbe::run(caseSA.l, caseSA.r, false);
  // The return type is spelled out because the lambda returns both bool and nullopt. The setter is
  // called at two hops; in between the bus has to hold the setting by itself, which is what the
  // latch check below tests.
  const SepBusProbe o = manualRun(caseSA.l, caseSA.r, [](int64_t j) -> std::optional<bool> {
    if (j == kOnHop) return true;
    if (j == kOffHop) return false;
    return std::nullopt;
  });
  // The recorded state must be true for hops 187 to 560 and false elsewhere, so being one hop
  // early or late counts as a failure.
  bool latched = true;
  for (int64_t k = 0; k < o.hops && k < int64_t(o.hopOutside.size()); ++k)
    if (o.hopOutside[size_t(k)] != (k >= kOnHop && k < kOffHop)) latched = false;
  // Compared over the whole run, including the hops with the switch on: the shipped recursion must
  // carry on undisturbed in the meantime, or switching off could not return to the reference mask
  // at once.
  const bool shippedSame = o.maskShipped == ref.maskShipped;
  // With 513 bins a hop this is 561 * 513 = 287793, the first mask value of the off hop.
  const size_t maskFrom = size_t(kOffHop * SepBusProbe::kBins);
  // Requiring more hops than kOffHop makes sure there is something to compare, since sameFrom
  // accepts an empty range.
  const bool appliedSame = o.hops > kOffHop && o.hops == ref.hops && sameFrom(o.mask, ref.mask, maskFrom);
  // The outputs are allowed three hops more than the mask, because overlap-add still mixes in
  // blocks made while the switch was on. The comparison starts at sample 564 * 256 = 144384.
  const size_t laneFrom = size_t((kOffHop + kTailHops) * SepBusProbe::kHop);
  const bool csSame = o.outC.size() > laneFrom && sameLanes(o, ref, laneFrom);
  const double rO = o.replayMaxError();
  float dMax = 0;
  const size_t onFrom = size_t(kOnHop * SepBusProbe::kBins);
  // The end is limited by both sizes as well as by the off hop, so a run that stopped early cannot
  // be read past its end. If it never reached the on hop, the loop does not run and the figure
  // stays 0.
  const size_t onEnd = std::min({o.mask.size(), ref.mask.size(), maskFrom});
  for (size_t i = onFrom; i < onEnd; ++i) dMax = std::max(dMax, std::fabs(o.mask[i] - ref.mask[i]));
  // Printed next to the off hop to show how far the tail really reaches; no gate uses it.
  const int64_t lastDiff = lastDifferingHop(o, ref);
  if (!(latched && shippedSame && appliedSame && csSame && rO <= kABReplayBound))
    failures.push_back(ReportText::format(
        "on\u2192off: latched as scheduled %@, shipped recursion identical on every hop %@, applied mask identical from "
        "the off hop %@, C and sides identical from the off hop + %d %@, replay %.2e",
        yn(latched), yn(shippedSame), yn(appliedSame), kTailHops, yn(csSame), rO));

  // Gate 8: an explicit false equals the default.
  const SepBusProbe refA = SepBusProbe::run(amb6.l, amb6.r, false);
  // Calls the setter with false before every hop, so the check also shows that repeated calls
  // leave the result unchanged.
  const SepBusProbe x = manualRun(amb6.l, amb6.r, [](int64_t) { return false; });
  const bool same = x.mask == refA.mask && sameLanes(x, refA, 0);
  // Neither run may have a single hop recorded as outside the loop; equal outputs alone would also
  // occur if both were on.
  const bool off = std::find(refA.hopOutside.begin(), refA.hopOutside.end(), true) == refA.hopOutside.end() &&
                   std::find(x.hopOutside.begin(), x.hopOutside.end(), true) == x.hopOutside.end();
  const double rS = refA.replayMaxError();
  if (!(off && same && rS <= kABReplayBound))
    failures.push_back(ReportText::format("explicit false equals default (determinism) %@, latched off %@, shipped replay %.2e",
                                          yn(same), yn(off), rS));

  // Shipped counterparts, printed only.
  const Figures fSAs = evaluate(caseSA, false);
  // Uses the same arguments as the fix-mode run apart from the switch, so each shipped/fix pair in
  // the summary differs in that setting alone.
  const MaskRelease mrS = maskRelease(proxy, amb6, 0, 2, kABSeconds, false);
  const AntiPhase apS = antiPhaseAfterCentre(proxy, 2, kABSeconds, false);
  const std::vector<MaskPoint> tlS = maskTimeline(refA, {1, 3, 6}), tlF = maskTimeline(r1, {1, 3, 6});

  // The arguments must follow the order of the placeholders. Frames become milliseconds by
  // dividing by 187.5 hops a second, so 75 frames would print as 400 ms.
  const std::string summary = ReportText::format(
      "fix mode (switch on), bus level, synthetic proxies, 6 s: B31 replica replay max |replayed \u2212 bus mask| %.1e "
      "ambience-only, %.1e speech-then-ambience, %.1e with the switch toggled every second on speech + ambience (%d "
      "hops \u00d7 513 bins each, floor 1e-5); shadow identity worst %.0f dB (floor \u221260); replica at w = 1, p = 0 "
      "from start 1.0: within 1e-3 of the floor %.4f after %@ frames (%@ ms), %.4f after 3000; two fix-mode runs "
      "bit-identical (mask, smoother state, C, sides) %@; on at 1 s then off at 3 s (hops %d\u2013%d) on speech + "
      "ambience vs a bus never switched on: shipped recursion bit-identical on every hop %@, applied mask bit-identical "
      "from the off hop %@, C and sides bit-identical from the off hop + %d (OLA tail) %@, replay %.1e; printed, not "
      "asserted: largest |\u0394mask| while on %.2f, last delivered hop with C or sides differing %d (off hop %d); "
      "explicit false equals default (determinism) %@, every hop latched off %@, shipped replica replay %.1e; printed, "
      "not asserted (shipped/fix): ambience-only LF mask at 1/3/6 s %.2f/%.2f/%.2f vs %.2f/%.2f/%.2f, ambience in C "
      "after a centred source stops (at 2 s) %@ dB (ambience-only %@), anti-phase noise in C after a centred source %@ "
      "dB re per channel (fresh bus %@), speech over equal ambience: capture %@ dB, sel %@ dB (sel0 %@), ambience in C "
      "%@ dB re its mono sum",
      rA, rSA, rT, r1.hops - 1, worst, kFloor, frames ? std::to_string(*frames) : std::string("never"),
      frames ? ReportText::format("%.0f", *frames / 187.5 * 1000) : std::string("\u2014"), end, yn(det), kOnHop,
      kOffHop - 1, yn(shippedSame), yn(appliedSame), kTailHops, yn(csSame), rO, dMax, lastDiff, kOffHop, yn(same),
      yn(off), rS, tlS[0].mean, tlS[1].mean, tlS[2].mean, tlF[0].mean, tlF[1].mean, tlF[2].mean,
      ab(mrS.afterStopDB, mrF.afterStopDB, "%+.1f", 0), ab(mrS.bedOnlyDB, mrF.bedOnlyDB, "%+.1f", 0),
      ab(apS.afterDB, apF.afterDB, "%+.1f", 0), ab(apS.freshDB, apF.freshDB, "%+.1f", 0),
      ab(fSAs.captureDB, fSA.captureDB, "%+.1f", 0), ab(fSAs.selectivityDB, fSA.selectivityDB, "%+.1f", 0),
      ab(fSAs.selectivity0DB, fSA.selectivity0DB, "%+.1f", 0), ab(fSAs.rejectionDB, fSA.rejectionDB, "%+.1f", 0));

  return {failures.empty(), detail::harnessDetail(failures, summary)};
}

}  // namespace SepEval
