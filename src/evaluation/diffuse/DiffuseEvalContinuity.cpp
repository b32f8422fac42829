// DiffuseEval section H: where the step-5 additions must leave the layout renderer continuous.
// The c = 0 rail with the app's own bits; separation 0 with every bit and the floor forced;
// determinism and finiteness; and, for the report, what the bits do at c = 0 when forced on,
// the decorrelated D's onset weight, the engage hand-off's level dip, and the pair-step lines.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/diffuse/DiffuseEvalDetail.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/rendereval/LayoutRenderEvalContinuity.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/ReportText.hpp"
#include "render/LayoutDiffuse.hpp"
#include "render/RenderFrontEnd.hpp"

namespace DiffuseEval {

namespace {

using detail::join;
using Lanes = std::vector<std::vector<float>>;
using ReportText::format;

// 10·log10(5): the floor forced to ρ = 5.
constexpr double kFloorUpDB = 6.989700043360188;

// One offline render's settings, copied field by field into LayoutRenderOpts by render below. The
// defaults are the engaged path at ceiling 1 with no step-5 bits and no forced floor. The modes
// are built positionally, so the order of the fields matters.
struct Mode {
  bool on = true;
  // Only rail's T3 fixture sets this; the other renders here leave it false.
  bool force = false;
  // The c = 0 cases pass 0 here; the other modes keep 1.
  float ceiling = 1;
  // Zero and an empty optional differ: 0 asks for no bits, 7 sets all three low bits, and nullopt
  // is what rail passes to get the app's default bits.
  std::optional<uint8_t> step5 = uint8_t(0);
  // Left empty, no floor is forced; the separation-0 check passes kFloorUpDB.
  std::optional<double> floorDB;
};

// The baseline the other renders are measured against: the layout switch off and no step-5 bits.
const Mode kShipped{false, false, 1, uint8_t(0), std::nullopt};

// The default skip drops the lead from the delivered lanes. handOff passes 0 instead, so that
// delivered positions count from the very start of the render.
HarnessSelfTest::LayoutRenderResult render(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                           double separation, const Mode& m, int skip = LayoutRenderEval::kSkip) {
  LayoutRenderOpts opts;
  opts.on = m.on;
  opts.force = m.force;
  opts.ceiling = m.ceiling;
  opts.step5 = m.step5;
  opts.floorDB = m.floorDB;
  return HarnessSelfTest::layoutRenderEx(devs, input, separation, {}, 0, LayoutLeg::all, {}, skip, true, false,
                                         opts);
}

// Reads the bits rather than comparing floats, so the answer does not depend on how the compiler
// treats NaN. An empty set of lanes counts as finite.
bool finiteBits(const Lanes& lanes) {
  for (const auto& lane : lanes) {
    for (float v : lane) {
      uint32_t u = 0;
      std::memcpy(&u, &v, sizeof u);
      // An exponent field of all ones means infinity or NaN. 1.0f is 0x3f800000, which the mask
      // leaves unequal to 0x7f800000, so it passes.
      if ((u & 0x7f800000u) == 0x7f800000u) return false;
    }
  }
  return true;
}

// The empty case has to return first, because the search starts from lanes[0].
size_t shortest(const Lanes& lanes) {
  if (lanes.empty()) return 0;
  size_t n = lanes[0].size();
  for (const auto& l : lanes) n = std::min(n, l.size());
  return n;
}

// c = 0 with every step-5 bit forced on against the shipped path, at one separation.
void c0Block(double s, const LayoutInput& input, const LayoutGolden::Programme& dlg, std::vector<std::string>& lines) {
  const LayoutRenderEval::Fix r5 = LayoutRenderEval::five();
  // Three renders of one room: S is the shipped path, F is ceiling 0 with every bit, W is ceiling
  // 0 without bits. W serves only the first figure of the summary line, which shows how far the
  // engaged path alone strays from S.
  const Lanes S = render(r5.devs, input, s, kShipped).lanes;
  const Lanes F = render(r5.devs, input, s, {true, false, 0, uint8_t(7), std::nullopt}).lanes;
  const Lanes W = render(r5.devs, input, s, {true, false, 0, uint8_t(0), std::nullopt}).lanes;
  // The length asked of each reference, kept to the shortest lane of F or S.
  const int count = int(std::min(shortest(F), shortest(S)));
  const std::vector<std::string> names = LayoutGolden::laneNames(r5.devs);
  const std::vector<Role> roles = LayoutGolden::laneRoles(r5.devs);

  int total = 0, beyond = 0;
  double worst = 0;
  std::vector<std::string> laneTexts, details;
  // Bounded by the names and both renders. roles is indexed with the same i, so laneRoles must
  // return a role for each lane that laneNames lists.
  for (size_t i = 0; i < names.size() && i < F.size() && i < S.size(); ++i) {
    const std::vector<double> lf = LayoutGolden::bandLevels(F[i]);
    const std::vector<double> ls = LayoutGolden::bandLevels(S[i]);
    std::vector<double> cells;
    for (size_t j = 0; j < std::min(lf.size(), ls.size()); ++j) {
      const double c = lf[j] - ls[j];
      // Stored before the finite test so that index j still matches the third-octave centre j in
      // the details below; a non-finite cell is only left out of the counts and the worst value.
      cells.push_back(c);
      if (!std::isfinite(c)) continue;
      ++total;
      // The limit itself passes: a cell of -0.25 dB is not counted, one of -0.30 dB is.
      if (std::fabs(c) > 0.25) ++beyond;
      worst = std::max(worst, std::fabs(c));
    }
    std::string kurt = "—";
    // A role without a reference keeps the dash. Otherwise both renders are scored against the
    // same reference spectrogram, and the text shows forced minus shipped.
    if (const auto ref = LayoutGolden::reference(roles[i], dlg, count)) {
      const Harness::Spectrogram r = Harness::stft(*ref);
      kurt = format("%+.4f", Harness::deltaKurtPI(r, Harness::stft(F[i]), 48000) -
                                 Harness::deltaKurtPI(r, Harness::stft(S[i]), 48000));
    }
    const double m = LayoutRenderEval::maxAbsDiff({F[i]}, {S[i]});
    // The 1e-30 floors keep the logarithm finite for a silent lane, and two silent lanes read 0
    // dB. Twice the shipped energy reads +3.01 dB.
    const double energy = 10.0 * std::log10(std::max(SepMetrics::energy(F[i]), 1e-30) / std::max(SepMetrics::energy(S[i]), 1e-30));
    // Each lane is measured alone as a single channel, so this is a change per lane and not of the
    // whole room.
    const double lufs = Harness::integratedLUFS({F[i]}, std::nullopt, 48000) -
                        Harness::integratedLUFS({S[i]}, std::nullopt, 48000);
    laneTexts.push_back(format(
        "%@ max |Δ| %.2e, energy %+.2f dB, ΔLUFS %+.2f, Δkurt_PI change %@, per third octave %@ dB", names[i], m,
        energy, lufs, kurt, mmm(cells, "%+.2f")));
    // The full band list is kept for separation 1 and the two left lanes, to hold the report's
    // length down. The exact comparison works because continuity passes the literal 1.0.
    if (s == 1.0 && (names[i] == "L" || names[i] == "L2")) {
      const std::vector<double>& centres = SepMetrics::thirds();
      std::vector<std::string> pairs;
      for (size_t j = 0; j < std::min(centres.size(), cells.size()); ++j) {
        pairs.push_back(format("%.0f %+.2f", centres[j], cells[j]));
      }
      details.push_back("  " + names[i] + " per third octave re shipped (sep 1): " + join(pairs, ", "));
    }
  }

  std::vector<std::string> dld;
  const auto refL = LayoutGolden::reference(Role::L, dlg, count);
  const auto refR = LayoutGolden::reference(Role::R, dlg, count);
  // The DLD compares a left and right lane with both references, so if either is absent the list
  // stays empty.
  if (refL && refR) {
    for (const auto& [a, b] : {std::pair<std::string, std::string>{"L", "R"}, {"L2", "R2"}}) {
      const auto l = std::find(names.begin(), names.end(), a);
      const auto k = std::find(names.begin(), names.end(), b);
      if (l == names.end() || k == names.end()) continue;
      const size_t li = size_t(l - names.begin()), ki = size_t(k - names.begin());
      // The names can outnumber the rendered lanes, so both indexes are checked against F and S
      // before they are used.
      if (std::max(li, ki) >= std::min(F.size(), S.size())) continue;
      // Despite its letter, sW comes from F, the render with the bits forced, and not from W.
      const double sW = Harness::dld(*refL, *refR, F[li], F[ki]);
      const double sS = Harness::dld(*refL, *refR, S[li], S[ki]);
      // The percentage is relative to shipped: 0.45 with the bits against 0.50 shipped prints
      // -10.0 %.
      dld.push_back(format("(%@, %@) %.4f / %.4f (%+.1f %%)", a, b, sW, sS, (sW / sS - 1) * 100));
    }
  }

  lines.push_back(format(
      "c = 0 (ceiling 0), R5, sep %.1f, dlg, every step-5 bit FORCED on (not the app's default): without step 5 against "
      "the shipped path max |Δ| %.1e (part 2's floor); WITH step 5 against the shipped path, per lane: %@; per-third "
      "cells beyond G-REG's 0.25 dB %d of %d (worst %.2f dB; G-REG's design value, no printed gate evaluates it here); "
      "DLD with / shipped %@ — at c = 0 D = SL and the bits decorrelate it, so the bits break the c = 0 rail (owner "
      "question Q13)",
      s, LayoutRenderEval::maxAbsDiff(W, S), join(laneTexts, "; "), beyond, total, worst, join(dld, ", ")));
  lines.insert(lines.end(), details.begin(), details.end());
}

std::string gDLine() {
  // The glide is 34560 samples, or 0.720 s, so the first moving step is about 2.89e-5. Under the
  // law printed at the end of the line, gD there is about √(2e) = 0.0076, or roughly -42.4 dB.
  const int n = rampSamples();
  const float e = 1.0f / float(n);
  const float gD = LayoutDiffuse::sepGain(e);
  return format(
      "the decorrelated D's engage weight gD(sepC·e) at sep 1 (built): e is linear over the glide (%d samples, %.3f "
      "s), so the first moving sample e = 1/N = %.3e → gD %.4f (%.1f dB re D, a printed onset step: √ has infinite "
      "slope at 0), and the last sample of a disengage glide before e = 0 reads the same; (1 − x)² + gD(x)² = 1 at "
      "every x (the law)",
      n, double(n) / 48000.0, double(e), double(gD), 20.0 * std::log10(double(gD)));
}

// The level dip of each lane during the engage glide, with the bits and without; nothing when
// the glide starts too early or its steady window runs past the lanes.
void handOff(const std::string& name, const LayoutInput& x, std::vector<std::string>& lines) {
  const LayoutRenderEval::Fix r5 = LayoutRenderEval::five();
  // H has the bits and K does not; otherwise the two renders are the same. Skip 0 drops nothing,
  // so lfFrom can be used directly as an index into the lanes.
  const auto H = render(r5.devs, x, 1, {true, false, 1, uint8_t(7), std::nullopt}, 0);
  const auto K = render(r5.devs, x, 1, {true, false, 1, uint8_t(0), std::nullopt}, 0);
  // The first window opens 960 samples before the glide, so a start beyond 9600 (0.2 s) keeps it
  // well inside the lane, with programme ahead of it.
  if (!H.lfFrom || *H.lfFrom <= 9600 || H.lanes.empty()) return;
  const long fI = *H.lfFrom;
  const long end = fI + rampSamples();
  // The steady window ends 24000 samples after the glide. With a glide from 10000 to 44560, the
  // lanes must be longer than 68560 samples or no line is written.
  if (end + 24000 >= long(H.lanes[0].size())) return;

  const std::vector<std::string> names = LayoutGolden::laneNames(r5.devs);
  std::vector<std::string> texts;
  for (size_t m = 0; m < names.size() && m < H.lanes.size() && m < K.lanes.size(); ++m) {
    if (m == 2) continue;  // the C lane
    const auto& h = H.lanes[m];
    const auto& k = K.lanes[m];
    // The steady level of each render is the RMS from 0.2 s to 0.5 s after the glide's end, clear
    // of the glide itself.
    const double V = SepMetrics::windowRMS(h, end + 9600, end + 24000);
    const double U = SepMetrics::windowRMS(k, end + 9600, end + 24000);
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Starting from infinity lets the first measured window set each minimum. fS stays infinite if
    // no window of K rises above the 1e-9 threshold.
    double fU = inf, fT = inf, fS = inf;
    // The windows are 240 samples (5 ms) long and do not overlap. For a 34560-sample glide with
    // 960 samples on either side, that makes 152 of them.
    for (long t = fI - 960; t + 240 <= end + 960; t += 240) {
      const double w = SepMetrics::windowRMS(h, t, t + 240), v = SepMetrics::windowRMS(k, t, t + 240);
      // fU and fT each relate a render to its own steady level, so they include dips of the
      // programme itself. fS divides the two renders window by window, which cancels the programme
      // and leaves the effect of the bits.
      fU = std::min(fU, w / V);
      fT = std::min(fT, v / U);
      // Near-silent windows are passed over, since dividing by almost nothing would give a
      // meaningless ratio.
      if (v > 1e-9) fS = std::min(fS, w / v);
    }
    texts.push_back(format("%@ lowest 5 ms RMS re its steady level %.2f dB (without %.2f dB), lowest with / without "
                           "%.2f dB",
                           names[m], 20.0 * std::log10(fU), 20.0 * std::log10(fT), 20.0 * std::log10(fS)));
  }
  lines.push_back(format("the engage hand-off on %@ (R5, sep 1, no lead; the glide from delivered %d; 5 ms windows "
                         "from −20 ms to the glide's end + 20 ms; part 2's 5 ms hand-off printed −1.19 / −0.50 / "
                         "−0.67 / −0.65 dB on noise at 0555442 over −20…+100 ms, and the 58498ce build's e-weighted "
                         "law −2.36 / −2.45 / −1.93 / −1.91 dB): ",
                         name, fI) +
                  join(texts, "; "));
}

}  // namespace

// Counts the blocks of a smoother that closes 5 % of the remaining gap per block. The gap after k
// blocks is 0.95^k, which first falls below 0.001 at k = 135, giving 135 · 256 = 34560 samples.
// gDLine and handOff both take the glide's length from here.
int rampSamples() {
  float a = 0;
  int blocks = 0;
  // The block cap guarantees an end even if the constants are changed so that a can no longer
  // reach 1.
  while (a < 1.0f && blocks < 100000) {
    a = a + 0.05f * (1.0f - a);
    // Without this snap the loop would not reach 1: close to it, 0.05 of the gap is too small to
    // change a float, and a would stall just below.
    if (a > 0.999f) a = 1.0f;
    ++blocks;
  }
  return 256 * blocks;
}

Rail rail() {
  Rail r;
  // Read from a fresh front end for the report only; the renders get an empty step5 instead of
  // this value.
  r.defaultBits = RenderFrontEnd(48000).layoutStep5;
  // Two fixtures at two separations. This is a literal, so it must change along with either list,
  // as bitForBit is counted up against it.
  r.cases = 4;
  const LayoutInput input = LayoutRenderEval::withLead(prog("dlg").input);
  // The flag beside each fixture is force: T3 is rendered with it and R5 without.
  const std::vector<std::pair<LayoutRenderEval::Fix, bool>> fixtures = {
      {{"T3", "{L −40°, C 0°, R +40°}", threeFront()}, true}, {LayoutRenderEval::five(), false}};
  for (const auto& [fix, force] : fixtures) {
    for (double s : {1.0, 0.5}) {
      // Three renders per case: the app's bits and no bits, both engaged at ceiling 0, then the
      // shipped path. The first pair is compared bit for bit, while the shipped path is compared
      // by largest difference.
      const auto bitsDefault = render(fix.devs, input, s, {true, force, 0, std::nullopt, std::nullopt});
      const auto bitsNone = render(fix.devs, input, s, {true, force, 0, uint8_t(0), std::nullopt});
      const auto shipped = render(fix.devs, input, s, kShipped);
      const LayoutRenderEval::BitDiff diff = LayoutRenderEval::bitDiff(bitsDefault.lanes, bitsNone.lanes);
      // first holds the earliest differing position, so an empty one means the lanes are
      // identical.
      if (!diff.first) ++r.bitForBit;
      const double d = LayoutRenderEval::maxAbsDiff(bitsDefault.lanes, shipped.lanes);
      r.shippedWorst = std::max(r.shippedWorst, d);
      // A render that never engaged would match its partner without testing anything, so that is
      // recorded separately.
      if (!bitsDefault.lfFrom) r.engagedAll = false;
      r.lines.push_back(format(
          "c = 0 rail, the app's default bits (%d), %@%@ sep %.1f, dlg: engaged from delivered %@ (negative: inside "
          "the dropped silent lead); against part 2's engaged path (bits none) %@; against the shipped path max |Δ| "
          "%.2e",
          int(r.defaultBits), fix.id, force ? " forced" : "", s,
          bitsDefault.lfFrom ? std::to_string(*bitsDefault.lfFrom) : std::string("never"),
          diff.first ? "DIFFERS from delivered " + std::to_string(*diff.first) : std::string("bit for bit"), d));
    }
  }
  return r;
}

// The separation-0, determinism and finiteness checks run on each call; full adds only report
// lines and changes none of the verdict fields.
Cont continuity(bool full) {
  Cont c;
  const LayoutGolden::Programme dlg = prog("dlg");
  const LayoutInput input = LayoutRenderEval::withLead(dlg.input);
  const Mode forcedUp{true, false, 1, uint8_t(7), kFloorUpDB};
  const Mode noBits{true, false, 1, uint8_t(0), std::nullopt};
  const Mode forced{true, false, 1, uint8_t(7), std::nullopt};

  // At separation 0 neither the bits nor a raised floor should be audible, so each room is
  // rendered with everything forced up and again with nothing.
  for (const LayoutRenderEval::Fix& fix :
       {LayoutRenderEval::five(), LayoutRenderEval::four(), closePair(), rears()}) {
    const auto up = render(fix.devs, input, 0, forcedUp);
    const auto none = render(fix.devs, input, 0, noBits);
    const auto shipped = render(fix.devs, input, 0, kShipped);
    const double d1 = LayoutRenderEval::maxAbsDiff(up.lanes, none.lanes);
    const double d2 = LayoutRenderEval::maxAbsDiff(up.lanes, shipped.lanes);
    // Only the difference from the engaged path without bits feeds the verdict; the difference
    // from the shipped path is just printed.
    c.sep0Worst = std::max(c.sep0Worst, d1);
    if (!up.lfFrom) c.engagedAll = false;
    c.lines.push_back(format(
        "separation 0, %@ (dlg; the floor forced to +6.99 dB): with step 5 against without max |Δ| %.1e, against the "
        "shipped path %.1e; the layout path taken: %@",
        fix.id, d1, d2, up.lfFrom ? "yes" : "NO"));
  }

  const std::vector<LayoutDev> r5 = LayoutRenderEval::five().devs, r5c = closePair().devs;
  // Each room is rendered twice from identical arguments, so state carried over between renders or
  // read uninitialised would show as a bit difference.
  const Lanes a5 = render(r5, input, 1, forced).lanes;
  const Lanes b5 = render(r5, input, 1, forced).lanes;
  const Lanes a5c = render(r5c, input, 1, forced).lanes;
  const Lanes b5c = render(r5c, input, 1, forced).lanes;
  c.deterministic = !LayoutRenderEval::bitDiff(a5, b5).first && !LayoutRenderEval::bitDiff(a5c, b5c).first;
  // One render per room is enough here, since deterministic already says whether the second is
  // identical.
  c.finite = finiteBits(a5) && finiteBits(a5c);
  if (!full) return c;

  for (double s : {1.0, 0.5}) c0Block(s, input, dlg, c.lines);
  c.lines.push_back(gDLine());
  handOff("uncorrelated noise", noise(3, 220196958), c.lines);
  // Gets the programme without the added lead, unlike the checks above. handOff writes nothing if
  // its range conditions fail, so this line can be absent from the report.
  handOff("dlg", dlg.input, c.lines);
  for (std::string& line : pairStepLines()) c.lines.push_back(std::move(line));
  return c;
}

}  // namespace DiffuseEval
