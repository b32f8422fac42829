// The separation case of the consolidated self-test: a fixed synthetic programme of separation
// measurements on real extraction buses (6 s, the expander inside the mask loop), its gates and
// its one-line summary.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <string>
#include <vector>

#include "evaluation/metrics/Peaq2f.hpp"
#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/ReportText.hpp"
#include "platform/Text.hpp"

namespace SepEval {

namespace {

using detail::kAmbienceSeed;
using detail::kApplauseSeed;
using detail::dBtext;

// Length in seconds of each proxy and bed built below; at 48 kHz it makes 288000 samples, or 1125
// hops of 256.
constexpr double kSeconds = 6;
constexpr uint64_t kSanityNoiseSeed = 12079;
// Upper limit in dB for the worst shadow identity, so -65 passes and -55 fails.
constexpr double kIdentityBound = -60;
constexpr double kReplayBound = 1e-5;
// Just under two float steps for values between 0.5 and 1, where one step is about 5.96e-8. A
// table entry near 1 may therefore be one rounding step off, but not two.
constexpr double kAuthorityBound = 1e-7;

// NaN and both infinities become a dash, so the caller places the result in a text slot (%@)
// rather than a numeric one.
std::string fixedOrDash(double v, const char* fmt) {
  return std::isfinite(v) ? ReportText::format(fmt, v) : std::string("\u2014");
}

// The values joined with "/", each in fmt or "—".
std::string sl4(const std::vector<double>& values, const char* fmt) {
  // The separator goes before each value except the first, so {20, 10} with "%.0f" gives "20/10"
  // and an empty list gives an empty string.
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "/" : "") + fixedOrDash(values[i], fmt);
  return out;
}

// Uniform noise in -1 ... 1 from a 64-bit xorshift, in single precision.
std::vector<float> sanityNoise(size_t n) {
  std::vector<float> out(n);
  // The state must not start at zero: xorshift maps zero to zero and the noise would be constant.
  // The fixed seed gives the same sequence on each run, which keeps the figures of step 6
  // repeatable.
  uint64_t state = kSanityNoiseSeed;
  for (float& v : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The shift keeps the top 53 bits, which a double holds exactly. Dividing by 2^52 maps them to
    // 0 up to just under 2, and subtracting 1 centres the range on zero.
    v = float(double(state >> 11) / 4503599627370496.0 - 1);
  }
  return out;
}

// The estimate before it is limited to 0 ... 100. With both inputs at 0, q is -0.8628 and the
// result is about 32.2 + 86.4 = 118.5, so an identical signal lies above the upper limit. Each
// unit of adb takes off about 27.1.
double unclippedOf(double amd1, double adb) {
  const double q = -0.0282 * amd1 - 0.8628;
  return 56.1345 / (1 + q * q) - 27.1451 * adb + 86.3515;
}

}  // namespace

namespace detail {

double authorityError(const std::vector<float>& a) {
  double maxErr = 0;
  for (size_t k = 0; k < std::min<size_t>(a.size(), 513); ++k) {
    // Bin 0 would be 0 Hz and its logarithm minus infinity, hence the raise to 1 Hz.
    const double f = std::max(double(k) * 46.875, 1.0);
    // The divisor is log2(5), so x falls from 1 at 1200 Hz to 0 at 6000 Hz, linearly in octaves.
    // With the limits below, bins up to 25 (1171.9 Hz) expect exactly 1 and bins from 128 (6000
    // Hz) on expect 0.
    double x = 1 - std::log2(f / 1200) / 2.321928094887362;
    if (x > 1) x = 1;
    if (x <= 0) x = 0;
    // A smoothstep of x: x = 0.5 gives 0.25 * 2 = 0.5. The rounding to float comes before the
    // comparison because the table holds floats; comparing the double would add rounding error to
    // the difference.
    const float expected = float(x * x * (3 - 2 * x));
    maxErr = std::max(maxErr, std::fabs(double(expected) - double(a[k])));
  }
  return maxErr;
}

std::string harnessDetail(const std::vector<std::string>& failures, const std::string& summary) {
  // A passing case returns the bare summary, so a " | " placed here marks a failure. Failures "a"
  // and "b" with summary "s" give "a; b | s".
  if (failures.empty()) return summary;
  std::string out;
  for (size_t i = 0; i < failures.size(); ++i) out += (i ? "; " : "") + failures[i];
  return out + " | " + summary;
}

}  // namespace detail

std::string twoFText(const TwoF& q) {
  return ReportText::format("%@ (unclipped %@, AvgModDiff1 %@, ADB %@, LS gain %@ dB)", fixedOrDash(q.mms, "%.0f"),
                            fixedOrDash(q.unclipped, "%.1f"), fixedOrDash(q.amd1, "%.2f"), fixedOrDash(q.adb, "%.3f"),
                            dBtext(q.gainDB));
}

// Runs the steps in order and collects failures instead of stopping at the first, so the summary
// can print figures from every step. The gates are written as a negated comparison where a NaN
// could occur, because NaN fails each comparison and must count as a failure.
std::pair<bool, std::string> harnessCase() {
  const SepCorpus::Source speech{"speech proxy", SepCorpus::speechProxy(kSeconds, 6024900, 115), "synthetic"};
  const SepCorpus::Source sung{"sung proxy", SepCorpus::sungProxy(kSeconds, 5310181, 220), "synthetic"};
  const SepCorpus::Bed ambience = SepCorpus::ambience(kSeconds, kAmbienceSeed);
  const SepCorpus::Bed applause = SepCorpus::applause(kSeconds, kApplauseSeed);
  const SepCorpus::Bed score = SepCorpus::scoreBed(kSeconds, 23566);

  std::vector<std::string> failures;
  // Starts far below the bound so that the first real identity replaces it.
  double worst = -300;
  auto raise = [&worst](double id) {
    // A NaN is kept out of the running maximum; the finiteness checks beside the calls report it
    // instead.
    if (!std::isnan(id)) worst = std::max(worst, id);
  };

  // 1. Pan sweep: a hard-panned source must leave the centre.
  const PanSweep pan = panSweep(speech, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45}, std::nullopt, 0, false);
  for (const PanRow& r : pan.rows) {
    // Needed in addition to the gate in step 4: raise drops a NaN, and a minus infinity cannot
    // lift the maximum, so neither would show up there.
    if (!std::isfinite(r.identityDB))
      failures.push_back("non-finite shadow identity: " + ReportText::format("pan %.0f°", r.deg));
    raise(r.identityDB);
  }
  // The rows are picked by position in the angle list above: indices 3, 6 and 9 are 15, 30 and 45
  // degrees. Changing that list means changing these indices.
  const double rel15 = pan.rows[3].cRelDB, rel30 = pan.rows[6].cRelDB, rel45 = pan.rows[9].cRelDB;
  const double farICC30 = pan.rows[6].farICC, side30 = pan.rows[6].oopDB;
  if (!(rel45 <= -10)) failures.push_back(ReportText::format("hard pan only %.1f dB out of C", rel45));

  // 2. Delay sweep: reported only.
  const std::vector<DelayRow> delays = delaySweep(speech, {0, 0.25, 0.5, 1, 3}, std::nullopt, 0, false);
  // Row 0 is the run without delay. The summary subtracts its capture from that of rows 1 to 4, so
  // 0 ms has to stay first in the list.
  for (const DelayRow& r : delays) {
    if (!std::isfinite(r.identityDB))
      failures.push_back("non-finite shadow identity: " + ReportText::format("delay %.2f ms", r.ms));
    raise(r.identityDB);
  }

  // 3. The eight evaluated cases.
  const SepCorpus::Case case3 = SepCorpus::panned(speech, 0, ambience, 0, "speech");
  // The order is part of the contract: the determinism check and the summary address these results
  // by index, for example F[2] for speech over ambience and F[7] for speech alone. Inserting a
  // case anywhere but at the end would attach figures to the wrong labels.
  const std::vector<Figures> F = {
      evaluate(SepCorpus::bedOnly(ambience, "ambience"), false),
      evaluate(SepCorpus::bedOnly(applause, "applause"), false),
      evaluate(case3, false),
      evaluate(SepCorpus::panned(speech, 0, applause, 0, "speech"), false),
      evaluate(SepCorpus::reverberant(speech, "speech"), false),
      evaluate(SepCorpus::panned(speech, 0, score, -6, "speech"), false),
      evaluate(SepCorpus::panned(sung, 0, std::nullopt, 0, "sung"), false),
      evaluate(SepCorpus::panned(speech, 0, std::nullopt, 0, "speech"), false),
  };
  for (const Figures& f : F) {
    if (!std::isfinite(f.identityDB)) failures.push_back("non-finite shadow identity: " + f.name);
    raise(f.identityDB);
    if (!f.aligned) failures.push_back("probe misaligned: " + f.name);
    // Values that are checked here include those the summary prints with plain numeric formats,
    // such as onsetWon, which have no dash for a missing figure.
    for (double v : {f.identityDB, f.onsetOpen, f.onsetWon, f.maskLF, f.maskMF, f.maskHF})
      if (!std::isfinite(v)) {
        failures.push_back("non-finite: " + f.name);
        // One entry per case is enough, however many of its figures are not finite.
        break;
      }
  }

  // 4. Identity gate over the sweeps and the cases.
  if (!(worst <= kIdentityBound)) failures.push_back(ReportText::format("shadow identity %.1f dB", worst));

  // 5. Determinism: the same case again gives the same doubles.
  const Figures again = evaluate(SepCorpus::panned(speech, 0, ambience, 0, "speech"), false);
  // The case is mixed afresh from the same stems, so the check covers the mixing as well as the
  // evaluation. The doubles are compared exactly, without a tolerance, and a NaN in either figure
  // also fails because it never equals itself.
  if (!(again.captureDB == F[2].captureDB && again.rejectionDB == F[2].rejectionDB))
    failures.push_back("non-deterministic");

  // 6. 2f-model sanity: identity scores zero distortion, the estimate falls as noise grows.
  std::vector<double> mms, unclipped, amd1, adb;
  {
    const std::vector<float>& s = speech.samples;
    const std::vector<float> noise = sanityNoise(s.size());
    // The lower limit on the noise energy keeps the division in the gain below from being by zero.
    const double es = SepMetrics::energy(s), en = std::max(SepMetrics::energy(noise), 1e-20);
    // The unchanged signal goes first, so index 0 is the identity and indices 1, 2 and 3 are 20,
    // 10 and 0 dB SNR. The gate below and the printed lists rely on this order.
    std::vector<std::vector<float>> tests = {s};
    for (double snr : {20.0, 10.0, 0.0}) {
      // Scales the noise energy to es * 10^(-snr / 10): a hundredth of the speech energy at 20 dB,
      // a tenth at 10 dB and the same energy at 0 dB. The square root turns the energy ratio into
      // an amplitude gain.
      const float g = float(std::sqrt(es / en * std::pow(10.0, -snr / 10)));
      std::vector<float> t(s.size());
      for (size_t i = 0; i < s.size(); ++i) t[i] = s[i] + g * noise[i];
      tests.push_back(std::move(t));
    }
    for (const auto& t : tests) {
      const Peaq2f::Detail d = Peaq2f::detail({s}, {t}, false, 0);
      const double a = d.movs.avgModDiff1, b = d.movs.adb, u = unclippedOf(a, b);
      amd1.push_back(a);
      adb.push_back(b);
      unclipped.push_back(u);
      // Both inputs are tested, not the score: an infinite avgModDiff1 makes the first term of the
      // estimate vanish and would still give a finite number. The NaN is printed as a dash.
      mms.push_back(std::isfinite(a) && std::isfinite(b) ? std::min(std::max(u, 0.0), 100.0)
                                                         : std::numeric_limits<double>::quiet_NaN());
    }
    // Compares the values before limiting, since two limited scores could both sit at 100 or 0 and
    // hide the order. The identity must give exactly zero for both measures.
    if (!(amd1[0] == 0 && adb[0] == 0 && unclipped[2] < unclipped[1] && unclipped[3] < unclipped[2]))
      failures.push_back(ReportText::format("2f-model sanity: identity MOVs %g/%g, unclipped 20/10/0 dB %.1f/%.1f/%.1f",
                                            amd1[0], adb[0], unclipped[1], unclipped[2], unclipped[3]));
  }

  // 7. Entrance (reported only).
  const Entrance entry = entrance(speech, ambience, 0, kSeconds, false);

  // 8. Mask release after a centred source stops at 2 s.
  const MaskRelease release = maskRelease(speech, ambience, 0, 2, kSeconds, false);
  // The source plays for the first 2 s of this run and the bed for the whole of it.
  if (!std::isfinite(release.identityDB)) failures.push_back("non-finite shadow identity: mask release");
  raise(release.identityDB);

  // 9. Ambience alone: mask memory and a replay of the mask recursion.
  const SepBusProbe probe = SepBusProbe::run(ambience.l, ambience.r, false);
  // The three points are read by index in the summary, in this order. The same probe also supplies
  // the replay error and the authority table of the next step, so ambience alone is run once for
  // all three.
  const std::vector<MaskPoint> timeline = maskTimeline(probe, {1, 3, 6});
  const double replayA = probe.replayMaxError();
  // The second figure comes from the run of step 8, so the replay is tested on a bed alone and on
  // a bed that follows a source.
  if (!(replayA <= kReplayBound && release.replayWithSource <= kReplayBound))
    failures.push_back(
        ReportText::format("B31 replica replay max error %.2e / %.2e (> 1e-5)", replayA, release.replayWithSource));

  // 10. The bus's expander-authority table against its closed formula.
  const double maxErr = detail::authorityError(probe.authority);
  // The size test is needed because authorityError compares the entries that exist and returns 0
  // for an empty table, which would otherwise pass.
  if (!(probe.authority.size() == 513 && maxErr <= kAuthorityBound))
    failures.push_back(ReportText::format("B31 authority formula vs the bus's table %.2e", maxErr));

  // 11. Anti-phase noise after a centred source.
  const AntiPhase anti = antiPhaseAfterCentre(speech, 2, kSeconds, false);
  // The finiteness test stands apart from raise, which would drop a NaN silently.
  if (!std::isfinite(anti.identityDB)) failures.push_back("non-finite shadow identity: anti-phase");
  raise(anti.identityDB);

  // 12. The summary.
  const std::string summary = ReportText::format(
      "bus level, synthetic proxies, 6 s: pan C re centre 15°/30°/45° %@/%@/%@ dB, half-power %@ interpolated (5° "
      "grid), M/S side energy at 30° %@ dB (farICC %.2f); delay capture 0.25/0.5/1/3 ms %@/%@/%@/%@ dB re 0 ms (comb "
      "%@/%@/%@/%@ dB); ambience in C %@ dB re its mono sum, applause %@; speech over equal ambience: capture %@, sel "
      "%@ (sel0 %@), ESR_P %@ dB; over equal applause: sel %@; reverberant speech: direct capture %@, reverb in C %@ re "
      "mono sum; speech over score bed \u22126 dB: pause leak %@ dB, \u0394kurt_C %@; onset won "
      "speech/sung/ambience/applause from 1 s %.3f/%.3f/%.3f/%.3f (whole excerpt incl. start-up %.3f/%.3f/%.3f/%.3f); "
      "speech entrance attack (shadow capture ratio) %@ ms; mask memory: ambience-only LF mask %.2f/%.2f/%.2f at 1/3/6 "
      "s (6 s excerpt, seed 0x%llX), ambience in C after a centred source stops (at 2 s) %@ dB vs ambience-only %@ dB; "
      "B31 replica replay max |replayed \u2212 bus mask| %.1e ambience-only, %.1e speech-then-ambience (%d hops \u00d7 "
      "513 bins each, floor 1e-5), authority formula vs bus table %.1e; anti-phase noise in C after a centred source "
      "(stops at 2 s) %@ dB re per channel vs fresh bus %@ dB; 2f-model (unvalidated) identity/20/10/0 dB SNR %@ "
      "(unclipped %@; AvgModDiff1 %@; ADB %@), C lane of speech over equal ambience %@; shadow identity worst %.0f dB",
      dBtext(rel15), dBtext(rel30), dBtext(rel45),
      pan.halfPowerDeg ? ReportText::format("%.1f°", *pan.halfPowerDeg) : std::string(">45°"), dBtext(side30),
      farICC30, dBtext(delays[1].captureDB - delays[0].captureDB), dBtext(delays[2].captureDB - delays[0].captureDB),
      dBtext(delays[3].captureDB - delays[0].captureDB), dBtext(delays[4].captureDB - delays[0].captureDB),
      dBtext(delays[1].combDepthDB), dBtext(delays[2].combDepthDB), dBtext(delays[3].combDepthDB),
      dBtext(delays[4].combDepthDB), dBtext(F[0].rejectionDB), dBtext(F[1].rejectionDB), dBtext(F[2].captureDB),
      dBtext(F[2].selectivityDB), dBtext(F[2].selectivity0DB), dBtext(F[2].esrPdB), dBtext(F[3].selectivityDB),
      dBtext(F[4].captureDB), dBtext(F[4].rejectionDB), dBtext(F[5].pauseLeakDB), fixedOrDash(F[5].dKurtC, "%.3f"),
      F[7].onsetWon, F[6].onsetWon, F[0].onsetWon, F[1].onsetWon, F[7].onsetWonAll, F[6].onsetWonAll,
      F[0].onsetWonAll, F[1].onsetWonAll, entry.shadowMs ? Text::format("%.0f", *entry.shadowMs) : std::string("never"),
      timeline[0].mean, timeline[1].mean, timeline[2].mean, kAmbienceSeed, dBtext(release.afterStopDB),
      dBtext(release.bedOnlyDB), replayA, release.replayWithSource, probe.hops - 1, maxErr, dBtext(anti.afterDB),
      dBtext(anti.freshDB), sl4(mms, "%.0f"), sl4(unclipped, "%.1f"), sl4(amd1, "%.2f"), sl4(adb, "%.3f"),
      twoFText(F[2].q2f), worst);

  // The verdict depends on the failure list alone; the detail text carries the summary in both
  // outcomes.
  return {failures.empty(), detail::harnessDetail(failures, summary)};
}

}  // namespace SepEval
