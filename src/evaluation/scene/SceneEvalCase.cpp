// The scene harness case: stage 1 proves the lanes untouched by the statistics and the snapshot
// protocol kept; stage 2, on a clean stage 1, checks the published values on signals with a
// known answer and prints a few ungated figures.
#include <algorithm>
#include <bit>
#include <cmath>

#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/scene/SceneEvalDetail.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/JsonText.hpp"
#include "platform/ReportText.hpp"

namespace SceneEval {

namespace {

// Runs the scene statistics on synthetic stereo signals and turns broken rules into failure
// strings; the case passes when that list stays empty. harnessCase drives the rest: it checks
// lanes and snapshot counts first, returns early if they are wrong, and otherwise goes on to
// measured values. audit, floors and stateSceneFailures are its helpers, feeding a shared failure
// list, a non-finite counter or a Floors tally that grows across runs. panTruth supplies the
// reference angle for the printed pan sweep and for the report. The length below, 144000 samples,
// holds 562 whole hops of 256.
constexpr int kSamples = 144000;

using detail::fmtOr;
using detail::hasEnergy;
using detail::join;

}  // namespace

// Converts a pan offset in degrees to the tangent-law angle, negative toward left, by first
// forming the two constant-power gains as floats. Offsets clamp at ±45. For d = 30, phi is 15°,
// the gains are 0.9659 and 0.2588, their difference over sum is 0.577, and the result is −18.43°.
double panTruth(double d) {
  const double phi = d >= -45 ? (45 - std::min(d, 45.0)) * M_PI / 180 : M_PI / 2;
  const double c = double(float(std::cos(phi))), s = double(float(std::sin(phi)));
  return c + s > 0 ? -std::atan((c - s) * tan30 / (c + s)) * 180 / M_PI : 0.0;
}

std::vector<std::string> stateSceneFailures(const Snapshots& twoSource, const Snapshots& silent) {
  std::vector<std::string> failures;
  // Valid: an object whose numbers are all finite; a thrown error while writing counts as not
  // serialising.
  auto serialises = [](const nlohmann::json& object) {
    if (!object.is_object() || !JsonText::numbersFinite(object)) return false;
    try {
      return !JsonText::compact(object).empty();
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  };
  std::vector<std::pair<std::string, SceneSnapshot>> named;
  if (!twoSource.empty()) named.emplace_back("two-source", twoSource.back());
  if (!silent.empty()) named.emplace_back("silent", silent.back());
  if (!twoSource.empty()) {
    SceneSnapshot s = twoSource.back();
    // Poisons two band entries and both summaries of a copy, so the writer has to cope with NaN
    // inside the arrays as well as in scalars. theta[1] needs at least two bands.
    s.pi[0] = s.theta[1] = s.thetaMean = s.icMean = NAN;
    named.emplace_back("NaN", s);
  }
  for (const auto& [name, snapshot] : named) {
    if (!serialises(stateObject(snapshot))) failures.push_back("/state.scene does not serialise (" + name + ")");
  }

  // The key must be present and null; an absent key counts as a failure, so dropping the field
  // does not pass for an undefined value.
  auto isNull = [](const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_null();
  };
  if (!silent.empty()) {
    const nlohmann::json object = stateObject(silent.back());
    // A missing or mistyped "bands" or "valid" counts as one valid band.
    bool anyValid = true;
    if (auto bands = object.find("bands"); bands != object.end() && bands->is_object()) {
      if (auto valid = bands->find("valid"); valid != bands->end() && valid->is_array() &&
                                             std::all_of(valid->begin(), valid->end(),
                                                         [](const nlohmann::json& v) { return v.is_boolean(); })) {
        anyValid = std::any_of(valid->begin(), valid->end(), [](const nlohmann::json& v) { return v.get<bool>(); });
      }
    }
    // anyValid starts true, so a malformed object fails here, while an empty "valid" array leaves
    // no valid band and passes that part.
    if (!(isNull(object, "thetaMean") && isNull(object, "icMean") && !anyValid))
      failures.push_back("/state.scene: a silent snapshot must read thetaMean/icMean null and no band valid");
  }
  if (!twoSource.empty()) {
    // The serialising test above accepts an object without thetaMean; this one pins the field down
    // to an explicit null.
    SceneSnapshot s = twoSource.back();
    s.thetaMean = NAN;
    if (!isNull(stateObject(s), "thetaMean")) failures.push_back("/state.scene: NaN thetaMean does not read null");
  }
  return failures;
}

// Checks the publishing protocol of one run: one snapshot per whole hop, numbered from 1 without
// gaps. Non-finite values are added to the caller's counter, not reported here, so the caller must
// test the counter after its last audit.
void audit(const Snapshots& snaps, const std::string& label, int64_t samples, std::vector<std::string>& failures,
           int64_t& nonFinite) {
  // Integer division drops a partial last hop: 144000 / 256 is 562.5, so 562 snapshots are
  // expected.
  const int64_t expected = samples / 256;
  if (int64_t(snaps.size()) != expected)
    failures.push_back(label + ": " + std::to_string(snaps.size()) + " snapshots for " + std::to_string(expected) +
                       " hops");
  for (size_t k = 1; k <= snaps.size(); ++k) {
    if (snaps[k - 1].hop != int(k)) {
      failures.push_back(label + ": hop counter " + std::to_string(snaps[k - 1].hop) + " at call " +
                         std::to_string(k));
      // One lost hop shifts the later numbers too, so the first mismatch is enough.
      break;
    }
  }
  for (const auto& s : snaps) {
    for (float v : s.allValues()) {
      if (!std::isfinite(v)) ++nonFinite;
    }
  }
}

// Adds one run to the tally in c, counting violations per rule text. It starts at the first
// snapshot, with no settling time skipped, so the limits must hold from hop 1.
void floors(const Snapshots& snaps, Floors& c) {
  const float gate = 0.9f, maskFloor = 0.0316f;
  // The conditions are written as what must be true, so a NaN makes the comparison false and
  // counts as a violation.
  auto check = [&c](bool ok, const char* text) {
    if (!ok) ++c.violations[text];
  };
  for (const auto& s : snaps) {
    ++c.snapshots;
    check(std::fabs(s.thetaMean) <= 30.001f, "|thetaMean| > 30°");
    check(s.icMean >= 0.0f && s.icMean <= 1.00001f, "icMean outside [0, 1]");
    for (size_t k = 0; k < s.pi.size(); ++k) {
      ++c.bandHops;
      const float pi = s.pi[k];
      // Compares bit patterns, not values: a gated band must hold +0.0, and −0.0 would be
      // reported. The comparison is strict, so a |PI| of exactly 0.9f still passes diffuse
      // through.
      const uint32_t want = std::fabs(pi) > gate ? std::bit_cast<uint32_t>(0.0f) : std::bit_cast<uint32_t>(s.diffuse[k]);
      // A NaN |PI| takes the pass-through branch and must then match diffuse; the |PI| floor
      // below reports it either way.
      check(std::bit_cast<uint32_t>(s.diffuseGated[k]) == want, "diffuseGated ≠ (|PI| > 0.9 ? 0 : diffuse)");
      check(std::fabs(pi) <= 1.0f, "|PI| > 1");
      check(s.energy[k] >= 0.0f, "energy < 0");
      check(s.piSpread[k] >= 0.0f, "piSpread < 0");
      // The limits below apply to bands with energy; a band without it is held to the gate, PI,
      // energy and spread rules above.
      if (!hasEnergy(s, k)) continue;
      ++c.energyHops;
      check(s.ic[k] >= 0.0f && s.ic[k] <= 1.0f, "IC outside [0, 1]");
      check(std::bit_cast<uint32_t>(s.diffuse[k]) == std::bit_cast<uint32_t>(1.0f - s.ic[k]), "diffuse ≠ 1 − IC");
      check(std::fabs(s.theta[k]) <= 30.001f, "|θ| > 30°");
      check(s.centreShare[k] >= maskFloor - 1e-6f && s.centreShare[k] <= 1.0001f,
            "centreShare outside [mask floor, 1]");
    }
  }
}

std::vector<std::string> floorEntries(const Floors& c) {
  // std::map orders by byte; UTF-8 byte order is code-point order.
  std::vector<std::string> out;
  // The map key is the rule text, so a rule broken 500 times gives one entry ending in "in 500",
  // and an unbroken rule gives none.
  for (const auto& [text, count] : c.violations) out.push_back(text + " in " + std::to_string(count));
  return out;
}

// Returns the verdict and its text. Stage 2 is reached with an empty failure list, so its later
// entries concern values, not lanes or hop counts. Printed figures come after the checks and add
// nothing to the list, so they cannot change the verdict.
std::pair<bool, std::string> harnessCase() {
  std::vector<std::string> failures;
  int64_t nonFinite = 0;

  // Stage 1: lanes and protocol.
  const GoldenResult gOn = goldenCheck(true), gOff = goldenCheck(false);
  const std::string label = goldenLabel;
  if (gOn.matched != 12 || !gOn.differing.empty())
    failures.push_back("lanes differ from " + label + " (statistics on): " + join(gOn.lines, "; "));
  if (gOff.matched != 12 || !gOff.differing.empty())
    failures.push_back("lanes differ from " + label + " (statistics off): " + join(gOff.lines, "; "));
  if (gOn.hop <= 0) failures.push_back("golden run published no snapshot with statistics on");
  if (gOff.hop != -1) failures.push_back("statistics off still published");
  const OnOff onOff = onOffCheck();
  if (!onOff.equal) failures.push_back("lanes differ between statistics on and " + join(onOff.differing, ", "));
  // Without one toggle, the toggled run would be a plain run and its equality with the others
  // would prove nothing.
  if (onOff.toggles == 0) failures.push_back("the toggled run never toggled");
  const Withdraw wd = withdrawCheck();
  if (wd.bad >= 1) failures.push_back("withdraw / hold protocol broken at " + std::to_string(wd.bad) + " hops");

  // A and N differ in the second argument alone; they have to be different noise, or the
  // uncorrelated run would repeat the L=R run.
  const auto A = noise(kSamples, 6088673, 0.1f), N = noise(kSamples, 6088674, 0.1f);
  const std::vector<float> Z(kSamples, 0.0f);
  const Snapshots same = run(A, A), left = run(A, Z), right = run(Z, A), uncorr = run(A, N);
  audit(same, "L=R", kSamples, failures, nonFinite);
  audit(left, "hard-left", kSamples, failures, nonFinite);
  audit(right, "hard-right", kSamples, failures, nonFinite);
  audit(uncorr, "uncorrelated", kSamples, failures, nonFinite);
  // Stops before the value checks, which would be misleading on broken lanes. Non-finite values
  // counted so far do not stop the case here; they are carried into stage 2.
  if (!failures.empty())
    return {false, join(failures, "; ") + ReportText::format(" | fingerprints %d/12 on, %d/12 off", gOn.matched,
                                                             gOff.matched)};

  // Stage 2: published values.
  const size_t B = same.empty() ? 0 : same.front().diffuseGated.size();
  // std::max and std::min keep the first argument when the second is NaN, so a NaN band leaves
  // these worst values unchanged; the counter filled by audit catches it instead.
  double worstPI = 0, worstIC = 1;
  for (size_t i = kFrom; i < same.size(); ++i) {
    for (size_t k = 0; k < same[i].pi.size(); ++k) {
      if (!hasEnergy(same[i], k)) continue;
      worstPI = std::max(worstPI, std::fabs(double(same[i].pi[k])));
      worstIC = std::min(worstIC, double(same[i].ic[k]));
    }
  }
  if (!(worstPI <= 1e-5)) failures.push_back(ReportText::format("L=R |PI| %.2e > 1e-5", worstPI));
  if (!(worstIC >= 0.999)) failures.push_back(ReportText::format("L=R IC %.4f < 0.999", worstIC));

  int64_t hardHops = 0, signErrors = 0, gateErrors = 0;
  for (int side = 0; side < 2; ++side) {
    const Snapshots& snaps = side == 0 ? left : right;
    for (size_t i = kFrom; i < snaps.size(); ++i) {
      for (size_t k = 0; k < snaps[i].pi.size(); ++k) {
        if (!hasEnergy(snaps[i], k)) continue;
        ++hardHops;
        const float pi = snaps[i].pi[k], th = snaps[i].theta[k];
        // Left-only input must give positive PI and negative θ, right-only the reverse. Zero or
        // NaN in either value counts as a sign error.
        const bool ok = side == 0 ? (pi > 0 && th < 0) : (pi < 0 && th > 0);
        if (!ok) ++signErrors;
        if (snaps[i].diffuseGated[k] != 0.0f) ++gateErrors;
      }
    }
  }
  if (signErrors > 0) failures.push_back("hard-pan PI/θ sign wrong in " + std::to_string(signErrors) + " band-hops");
  if (gateErrors > 0)
    failures.push_back("hard-panned diffuseGated ≠ 0 in " + std::to_string(gateErrors) + " band-hops");

  const auto piL = bandMean(left, &SceneSnapshot::pi, kFrom), piC = bandMean(same, &SceneSnapshot::pi, kFrom),
             piR = bandMean(right, &SceneSnapshot::pi, kFrom), icSame = bandMean(same, &SceneSnapshot::ic, kFrom),
             icUnc = bandMean(uncorr, &SceneSnapshot::ic, kFrom);
  int piFails = 0, icFails = 0, badBands = 0;
  for (size_t b = 0; b < B; ++b) {
    // A band missing from a mean list reads as NaN, and the negated comparisons below then count
    // it as failed instead of skipping it.
    auto at = [b](const std::vector<double>& v) { return b < v.size() ? v[b] : NAN; };
    const bool piBad = !(at(piL) > at(piC) && at(piC) > at(piR));
    const bool icBad = !(at(icSame) > at(icUnc));
    piFails += piBad;
    icFails += icBad;
    // A band failing both orderings is counted once here, though it raises both piFails and
    // icFails.
    badBands += piBad || icBad;
  }
  if (piFails > 0)
    failures.push_back("PI(left) > PI(centred) > PI(right) fails in " + std::to_string(piFails) + " bands");
  if (icFails > 0) failures.push_back("IC(identical) > IC(uncorrelated) fails in " + std::to_string(icFails) + " bands");

  const auto S = SepCorpus::speechProxy(4, 6024900, 115), U = SepCorpus::sungProxy(4, 5310181, 220);
  const Stereo two = twoSource(S, U, 0);
  const Snapshots T1 = run(two.l, two.r), T2 = run(two.l, two.r);
  // The sizes are compared first because the loop indexes T2 by T1's length; a mismatch stops the
  // loop at once.
  bool identical = T1.size() == T2.size();
  for (size_t i = 0; identical && i < T1.size(); ++i) {
    const auto a = T1[i].allValues(), b = T2[i].allValues();
    identical = T1[i].hop == T2[i].hop && T1[i].thetaBands == T2[i].thetaBands &&
                std::equal(a.begin(), a.end(), b.begin(), b.end(),
                           [](float x, float y) { return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); });
  }
  if (!identical) failures.push_back("two runs not bit-identical");
  audit(T1, "two-source", int64_t(std::min(two.l.size(), two.r.size())), failures, nonFinite);

  const Snapshots D = run(Z, Z);
  audit(D, "digital zero", kSamples, failures, nonFinite);

  Floors fl;
  // One tally covers all six runs, so a floor message gives a total without naming the run it came
  // from.
  for (const Snapshots* list : {&same, &left, &right, &uncorr, &T1, &D}) floors(*list, fl);
  for (auto& e : floorEntries(fl)) failures.push_back(std::move(e));

  int zeroBad = 0;
  for (const auto& s : D) {
    const auto v = s.allValues();
    // Written as !(x == 0.0f) so that NaN counts as nonzero; −0.0 passes.
    if (s.thetaBands != 0 || std::any_of(v.begin(), v.end(), [](float x) { return !(x == 0.0f); })) ++zeroBad;
  }
  if (zeroBad > 0) failures.push_back("digital zero: " + std::to_string(zeroBad) + " snapshots with a nonzero field");

  // Shows that the gate does let nonzero diffuse through. Without such a band-hop the floors could
  // hold on zeros alone.
  int64_t passThrough = 0;
  for (const auto& s : uncorr) {
    for (size_t k = 0; k < s.pi.size(); ++k) {
      if (hasEnergy(s, k) && std::fabs(s.pi[k]) <= 0.9f && s.diffuseGated[k] > 0) ++passThrough;
    }
  }
  if (passThrough == 0) failures.push_back("diffuseGated's pass-through branch never reached on uncorrelated noise");
  // Tested after the last audit, so the total covers the four noise runs of stage 1, the
  // two-source run and digital zero.
  if (nonFinite > 0) failures.push_back(std::to_string(nonFinite) + " non-finite published values");
  for (auto& f : stateSceneFailures(T1, D)) failures.push_back(std::move(f));

  // Printed figures (never gated).
  const SepCorpus::Source P{"speech proxy", S, "synthetic"};
  // maxErr starts as NaN and the update uses !(|err| <= maxErr), so the first finite error is
  // taken. Errors of 0.1 then 0.3 give 0.3; if none is finite, NaN prints as a dash.
  double maxErr = NAN, err45 = NAN, worstBand = 0;
  bool sweepRan = false;
  for (int d = 0; d <= 45; d += 5) {
    const auto c = SepCorpus::panned(P, d, std::nullopt, 0, "speech");
    const Snapshots snaps = run(c.l, c.r);
    const double truth = panTruth(d);
    const double err = summaryTheta(snaps, kFrom).first - truth;
    sweepRan = true;
    // Overwritten at each offset, so after the loop it holds the error at 45°, the last step.
    err45 = err;
    if (std::isfinite(err) && !(std::fabs(err) <= maxErr)) maxErr = std::fabs(err);
    for (double th : bandMean(snaps, &SceneSnapshot::theta, kFrom)) {
      if (std::isfinite(th)) worstBand = std::max(worstBand, std::fabs(th - truth));
    }
  }
  const SepCorpus::Bed amb = SepCorpus::ambience(4, 670494);
  double ambErr[3];
  for (int i = 0; i < 3; ++i) {
    const double d = 15.0 * (i + 1);
    const auto c = SepCorpus::panned(P, d, amb, -10, "speech");
    ambErr[i] = summaryTheta(run(c.l, c.r), kFrom).first - panTruth(d);
  }
  const Jitter J = jitterFigures(left, std::nullopt, kFrom, int(left.size()));
  const auto [twoMean, twoHops] = summaryTheta(T1, kFrom);
  const double twoIC = summaryIC(T1, kFrom);

  // Arguments pair with placeholders by position, so a figure added to the text must be added at
  // the same place in the list.
  const std::string detail = ReportText::format(
      "%d bands; read-only fingerprint check: %d/12 lanes equal the %@ fingerprints with statistics on (last "
      "snapshot hop %d) and %d/12 off; constants-free: lanes with statistics on, off and toggled (%d toggles) "
      "bit-identical; withdraw / hold: nil on %d/60 off hops and the first %d hops after resume, a fresh snapshot "
      "again from hop %d; L=R worst |PI| %.1e, worst IC %.6f; hard-pan sign and gate hold in %d band-hops; "
      "orderings hold in %d/%d bands; two runs bit-identical; value floors hold on %d snapshots from hop 1 of six "
      "runs incl. digital zero (%d band-hops, %d with energy: diffuseGated = gate(diffuse) and diffuse = 1 − IC "
      "bit-exact, |PI| ≤ 1, |θ| ≤ 30°, IC in [0, 1], centreShare in [mask floor, 1]); digital zero publishes 0 in "
      "every field; the gate's pass-through branch reached in %d uncorrelated band-hops; /state.scene serialises "
      "(live, silent with null summaries, hand-built NaN). Printed, 4 s excerpts: speech proxy dry pan sweep 0–45° "
      "(summary θ − true tangent-law θ) max |err| %@° (identity) (45° has no band with IC > 0.5: %@), worst band "
      "|err| %.2e°; over ambience −10 dB at 15/30/45° err %@/%@/%@°; θ jitter per 101 ms on static hard-left "
      "noise (degenerate: R = 0): summary %@, band median %@°; two-source (speech 30° L, sung 30° R, equal): "
      "summary θ %@° over %d hops, IC %@",
      int64_t(B), gOn.matched, label, gOn.hop, gOff.matched, onOff.toggles, wd.offNil, wd.holdNil, wd.resumedAt,
      worstPI, worstIC, hardHops, int64_t(B) - badBands, int64_t(B), fl.snapshots, fl.bandHops, fl.energyHops,
      passThrough, fmtOr(maxErr, "%.2f", "—"),
      sweepRan ? fmtOr(err45, "%+.2f", "summary undefined") : std::string("—"), worstBand,
      fmtOr(ambErr[0], "%+.1f", "—"), fmtOr(ambErr[1], "%+.1f", "—"), fmtOr(ambErr[2], "%+.1f", "—"),
      fmtOr(J.rms, "%.3f", "undefined (IC 0, no band qualifies)"), fmtOr(J.bandMedian, "%.3f", "—"),
      fmtOr(twoMean, "%+.2f", "—"), twoHops, fmtOr(twoIC, "%.3f", "—"));
  if (failures.empty()) return {true, detail};
  return {false, join(failures, "; ") + " | " + detail};
}

}  // namespace SceneEval
