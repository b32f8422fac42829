/*
 * Builds the rooms, join cases and stereo inputs the layout evaluations share, and prints the
 * renderer's timing constants and thresholds. Rooms are plain device lists made by two small
 * device builders, so a caller can pass one straight to a render. Inputs are made or looked up as
 * two-channel programmes, put behind a silent lead that render() then skips together with half a
 * second of programme. The constants section mostly recomputes its figures by iterating the core's
 * own recurrences in Float32, then checks the cold-start glide against one real offline render.
 */
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "platform/MathConstants.hpp"
#include "evaluation/common/EvalRate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "platform/ReportText.hpp"
#include "render/ExtractionBus.hpp"
#include "render/LayoutDecision.hpp"
#include "render/LayoutEngageRamp.hpp"
#include "render/LayoutRenderKernel.hpp"

namespace LayoutRenderEval {

namespace {


// Each inner list of chans is one channel's roles, so {{L}, {R}} is a two-channel device while
// {{L, R}} would be a single channel holding both. All channels share the one azimuth, and nullopt
// means the device is not placed.
LayoutDev multi(const std::string& uid, std::vector<std::vector<Role>> chans, double tuneFLo,
                std::optional<double> az) {
  return LayoutDev{uid, std::move(chans), tuneFLo, false, az};
}

// The minus signs are typed into the text and a16 is printed unsigned, so the label has to be
// changed by hand whenever the angles in fiveDevs change.
std::string fiveName(bool centre) {
  return centre ? ReportText::format("{L −30°, L2 −%.2f°, C 0°, R2 +%.2f°, R +30°}", a16, a16)
                : ReportText::format("{L −30°, L2 −%.2f°, R2 +%.2f°, R +30°} (no C)", a16, a16);
}

// The list runs from left to right, with C inserted in the middle when asked for. Lanes follow
// device order, so in the four R2 and R each sit one lane earlier than in the five.
std::vector<LayoutDev> fiveDevs(bool centre) {
  std::vector<LayoutDev> d = {dev("L", Role::L, -30), dev("L2", Role::L, -a16)};
  if (centre) d.push_back(dev("C", Role::C, 0));
  d.push_back(dev("R2", Role::R, a16));
  d.push_back(dev("R", Role::R, 30));
  return d;
}

// Seconds of a sample count at 48 kHz.
double secs(double samples) { return samples / kRate; }

}  // namespace

// Without a role the device still gets one channel, whose role list is empty. That is different
// from having no channels: it still counts as a lane wherever channels are counted, as J5 needs.
LayoutDev dev(const std::string& uid, std::optional<Role> role, std::optional<double> azimuthDeg) {
  std::vector<Role> roles;
  if (role) roles.push_back(*role);
  return LayoutDev{uid, {roles}, 30, false, azimuthDeg};
}

Fix five() { return Fix{"R5", fiveName(true), fiveDevs(true)}; }
Fix four() { return Fix{"R4", fiveName(false), fiveDevs(false)}; }

Fix three() {
  return Fix{"T3", "{L −40°, C 0°, R +40°}",
             {dev("L", Role::L, -40), dev("C", Role::C, 0), dev("R", Role::R, 40)}};
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The other room functions build a fresh value on each call.
const std::vector<Fix>& pairs() {
  static const std::vector<Fix> list = {
      {"P1", "{L −30°, R +30°} drawn at ITU", {dev("L", Role::L, -30), dev("R", Role::R, 30)}},
      {"P2", "{L −40°, R +40°}", {dev("L", Role::L, -40), dev("R", Role::R, 40)}},
      {"P3", "{L −20°, R +20°}", {dev("L", Role::L, -20), dev("R", Role::R, 20)}},
      {"P4", "{L −30°, R +45°}", {dev("L", Role::L, -30), dev("R", Role::R, 45)}},
      {"P5", "{L −30°, C 0°}", {dev("L", Role::L, -30), dev("C", Role::C, 0)}},
      {"P6", "one stereo device [L][R] drawn at 0°", {multi("S", {{Role::L}, {Role::R}}, 30, 0.0)}},
  };
  return list;
}

// The drawn angles miss ±30° by 1.5° and 1.0°, inside the 2° that a drawn twin may stray from its
// canonical angles. F2d comes closest to that limit with R at +31.9°.
Fix f1d() {
  return Fix{"F1d", "{L,R} drawn at −31.5° / +29.0°", {dev("L", Role::L, -31.5), dev("R", Role::R, 29.0)}};
}

Fix f2d() {
  return Fix{"F2d", "{L,R,C} drawn at −30.0° / +31.9° / +1.5°",
             {dev("L", Role::L, -30.0), dev("R", Role::R, 31.9), dev("C", Role::C, 1.5)}};
}

// The bar's three channels all sit at its single drawn angle, 1.2°. The box and the phone have no
// azimuth at all, which is not the same as being drawn at 0°.
Fix f6d() {
  return Fix{"F6d", "owner-like, the bar drawn at +1.2° (box, phone unplaced)",
             {multi("bar", {{Role::L}, {Role::C}, {Role::R}}, 50, 1.2),
              multi("box", {{Role::RL}, {Role::RR}}, 60, std::nullopt),
              multi("phone", {{Role::TL}, {Role::TR}}, 120, std::nullopt)}};
}

std::vector<DrawnTwin> canonDrawn() { return {{f1d(), "F1"}, {f2d(), "F2"}, {f6d(), "F6"}}; }

// A joined room lists the base devices first, so J2 ends with the same devices as R5 but in the
// order L, C, R, L2, R2. Comparing it lane by lane with R5 needs a mapping by uid. J1 likewise
// puts C last instead of in the middle.
std::vector<Join> joins() {
  const std::vector<LayoutDev> r5 = fiveDevs(true), r4 = fiveDevs(false);
  const std::vector<LayoutDev> inner = {dev("L2", Role::L, -a16), dev("R2", Role::R, a16)};
  return {
      {"J1", "C 0° joins the no-C four (the stereo phantom retires on the inner pair)", r4,
       {dev("C", Role::C, 0)}, false},
      {"J2", "inner fronts ±16.10° join {L −30°, C 0°, R +30°} (canonical base)",
       {dev("L", Role::L, -30), dev("C", Role::C, 0), dev("R", Role::R, 30)}, inner, false},
      {"J3", "a 6th front L3 −45° joins the five", r5, {dev("L3", Role::L, -45)}, false},
      {"J4", "rears RL −110°, RR +110° join the five", r5,
       {dev("RL", Role::RL, -110), dev("RR", Role::RR, 110)}, false},
      {"J5", "a role-less device drawn at +8° joins the five (derived role C)", r5,
       {dev("X", std::nullopt, 8)}, false},
      {"J6", "a 5th front L3 −45° joins the no-C four", r4, {dev("L3", Role::L, -45)}, false},
      {"J7", "inner fronts ±16.10° join the canonical pair {L −30°, R +30°} (no C) → R4",
       {dev("L", Role::L, -30), dev("R", Role::R, 30)}, inner, false},
  };
}

LayoutInput sineInput(double seconds, double offsetDeg) {
  // A negative duration is clamped to zero samples, which gives two empty channels and not an
  // input without channels.
  const int n = std::max(0, int(seconds * kRate));
  // A constant-power pan: the squares of the two gains sum to 1. An offset of 10 gives theta 35°,
  // so gl is about 0.819 and gr about 0.574; offset 0 gives 45° and equal gains. The upper clamp
  // holds theta at 0, wholly L, and at −45 the formula already reaches the 90° used below it.
  const double theta = offsetDeg >= -45 ? 45 - std::min(offsetDeg, 45.0) : 90;
  const float gl = float(std::cos(theta * kDeg));
  const float gr = float(std::sin(theta * kDeg));
  LayoutInput in;
  in.chans.assign(2, std::vector<float>(size_t(n)));
  for (int i = 0; i < n; ++i) {
    // The phase is computed from the sample index instead of being accumulated, so rounding does
    // not build up over a long input.
    const float s = float(0.25 * std::sin(2.0 * M_PI * 440.0 * double(i) / kRate));
    in.chans[0][size_t(i)] = gl * s;
    in.chans[1][size_t(i)] = gr * s;
  }
  return in;
}

// Sample j of the programme lands at j + 72000, equally in every channel, so the timing between
// channels is kept.
LayoutInput withLead(const LayoutInput& input) {
  LayoutInput out;
  for (const auto& ch : input.chans) {
    std::vector<float> c(size_t(kLeadSamples), 0.0f);
    c.insert(c.end(), ch.begin(), ch.end());
    out.chans.push_back(std::move(c));
  }
  return out;
}

// The id must match exactly. An unknown id gives an input with no channels instead of an error, so
// a mistyped id shows up only in what the caller does with the empty input.
LayoutInput programme(std::string_view id) {
  for (const LayoutGolden::Programme& p : LayoutGolden::programmes()) {
    if (p.id == id) return withLead(p.input);
  }
  return {};
}

BitDiff bitDiff(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  BitDiff d;
  for (size_t c = 0; c < a.size() && c < b.size(); ++c) {
    const size_t n = std::min(a[c].size(), b[c].size());
    for (size_t j = 0; j < n; ++j) {
      const float x = a[c][j], y = b[c][j];
      // Comparing bits and not values makes +0 and −0 differ, and lets two NaNs of the same
      // pattern count as equal. A sign-of-zero difference therefore sets first while max stays 0.
      if (std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y)) continue;
      // Lanes are scanned one after another, so a later lane may still differ at an earlier
      // sample; the minimum is taken over all of them.
      if (!d.first || int(j) < *d.first) d.first = int(j);
      d.max = std::max(d.max, double(std::fabs(x - y)));  // a NaN difference leaves it
    }
  }
  // A missing lane overrides any index found above, while max still describes the lanes both sets
  // have. Lanes of unequal length are not reported here, since only their common samples are
  // compared.
  if (a.size() != b.size()) d.first = 0;
  return d;
}

// The format must take exactly one double, as it is applied to each value in turn: {1, 0.5} with
// %.2f gives (1.00, 0.50).
std::string fmtV(const std::vector<double>& values, std::string_view fmt) {
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += ReportText::format(fmt, values[i]);
  }
  return out + ")";
}

HarnessSelfTest::LayoutRenderResult render(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                           double separation, LayoutLeg leg, const LayoutRenderOpts& opts) {
  // Skipping 96000 input samples passes the 72000 of silent lead and the first 24000 of the
  // programme, so delivered sample 0 is programme time 0.5 s. Indices into these lanes must be
  // read with that offset.
  return HarnessSelfTest::layoutRenderEx(devs, input, separation, {}, 0, leg, {}, kSkip, true, false, opts);
}

std::vector<std::string> constantsLines() {
  using namespace LayoutLaw;
  const int hop = ExtractionBus::kHop;
  // Read from a built plan and kept as a float, so the loops below step with the renderer's own
  // coefficient. The time constant follows from −1 / (ln g × rate): a g of about 0.995842 at 48
  // kHz gives 240 samples, or 5 ms.
  const float g = HarnessSelfTest::layoutPlanGainA();
  std::vector<std::string> lines;

  // 1. The plan's one-pole.
  const double tauMs = -1.0 / (std::log(double(g)) * kRate) * 1000.0;
  lines.push_back(ReportText::format(
      "5 ms one-pole: a built plan's gainA %.9f at %.0f Hz (τ = %.3f ms); its first step for a unit "
      "change 1 − gainA = %.6f (H71's glide floor uses it)",
      double(g), kRate, tauMs, 1.0 - double(g)));

  // 2. The engage glide: the bus's sector fade-in, counted in hops.
  const int hIn = LayoutRamp::fadeHops();
  // The glide lasts a whole number of bus hops, so its length follows the fade-in count and its
  // slope is 1/n per sample.
  const int n = hop * hIn;
  lines.push_back(ReportText::format(
      "the engage / disengage glide (the crossfade): e linear over %d samples = %d hops × %d = %.3f s "
      "at %.0f Hz (the bus's sector fade-in, iterated in Float32 as the bus does), e per sample 1/N = "
      "%.3e; one constant for engage and disengage; e holds at 0 after an engage until the bus's "
      "sector lanes are complete, and a flip reverses it from where it is",
      n, hIn, hop, secs(n), kRate, 1.0 / double(n)));

  // 3. A lane's own entry mix.
  int rampLen = 0;
  {
    float v = 0;
    // Counts the steps of the one-pole from 0 towards 1 until the snap is passed. The cap ends the
    // loop if the snap were set above the level where Float32 stops rising.
    while (rampLen < 1000000) {
      v = g * (v - 1.0f) + 1.0f;
      ++rampLen;
      if (v > kLayoutEntrySnap) break;
    }
  }
  float stall = 0;
  // 200000 steps are over 800 time constants, so what remains is the Float32 fixed point: close to
  // 1 the step g·(v − 1) + 1 rounds back to v and the value stops short of 1.
  for (int i = 0; i < 200000; ++i) stall = g * (stall - 1.0f) + 1.0f;
  lines.push_back(ReportText::format(
      "a lane's own entry mix lfE (only a lane entering inside an engaged call: a device joining an "
      "engaged room, a lane gaining a row; a lane entering at a glide's start follows e from its first "
      "sample, one gaining its row mid-glide ramps in on its own entry mix): snaps to 1 above %.5f (ramp in from 0: %d samples = %.2f ms, part 2's hand-off); since "
      "the crossfade it never ramps out (a lane leaves the layout path only with the plan's e); without "
      "a snap Float32 stalls at 1 − %.2e",
      double(kLayoutEntrySnap), rampLen, secs(rampLen) * 1000.0, double(1.0f - stall)));

  // 4. Weight and routing glides.
  int up = 0, down = 0;
  {
    float e = -1;
    while (!(std::fabs(e) < kLayoutRowSnap) && up < 1000000) {
      // Here e is the distance from a target of 1. Adding and subtracting 1 rounds it to the float
      // spacing near 1, as happens to a value stored there; g·e alone would shrink more smoothly
      // than the real glide.
      e = (g * e + 1.0f) - 1.0f;
      ++up;
    }
    float v = 2;
    // With a target of 0 the value is its own distance, so the detour through 1 is not needed.
    while (!(std::fabs(v) < kLayoutRowSnap) && down < 1000000) {
      v = g * v;
      ++down;
    }
  }
  lines.push_back(ReportText::format(
      "weights and routing glides: snap within %.0e of the target (a unit step settles in %d samples = "
      "%.2f ms; 2 → 0 in %d = %.2f ms)",
      double(kLayoutRowSnap), up, secs(up) * 1000.0, down, secs(down) * 1000.0));

  // 5. The bus.
  int hOut = 0;
  {
    float f = 1;
    // The snap sets f to exactly 0, which is what ends the loop. Without it the fade would only
    // shrink by a fixed ratio per hop.
    while (f != 0.0f && hOut < 100000) {
      f = f + ExtractionBus::kSectorFadeStep * (0.0f - f);
      if (f < ExtractionBus::kSectorFadeSnapDown) f = 0;
      ++hOut;
    }
  }
  // The minus one counts the hop that completes the fade as the first of the whole hops as well. A
  // 10-hop fade with 3 ready hops, for example, would wait 12 hops and not 13.
  const int wait = hIn + kLayoutReadyHops - 1;
  lines.push_back(ReportText::format(
      "bus: hop %d samples (%.3f ms); sector fade step %.3f per hop, snapped to 1 above %.3f: fade-in "
      "%d hops = %.3f s, fade-out (to below %.3f) %d hops = %.3f s; sectorsReady after %d whole hops; "
      "bus wait from a cold start = %d + %d − 1 = %d hops = %.3f s",
      hop, secs(hop) * 1000.0, double(ExtractionBus::kSectorFadeStep),
      double(ExtractionBus::kSectorFadeSnapUp), hIn, secs(hIn * hop),
      double(ExtractionBus::kSectorFadeSnapDown), hOut, secs(hOut * hop), kLayoutReadyHops, hIn,
      kLayoutReadyHops, wait, secs(wait * hop)));

  // 6. What the bus does when its lanes stop being live: it keeps no hold, its fade starts down on
  // the next hop (line 5's fade-out), and the lanes count as complete again only after the fade is
  // back at 1 and the whole hops have passed once more.
  lines.push_back(ReportText::format(
      "bus hold: none (the sector fade starts toward 0 on the first hop after the lanes stop being live; "
      "since the crossfade a disengage keeps the lanes LIVE through the kernel's own hold until e = 0, so "
      "the fade-out acts only after it, or under discrete input); a heal climbs the fade back from where "
      "it is to 1, then waits the %d whole hops = %.3f s",
      kLayoutReadyHops, secs(kLayoutReadyHops * hop)));

  // 7. Measured: R5 from a cold start.
  LayoutRenderOpts opts;
  opts.on = true;
  // Calls the harness directly because render() would skip the first two seconds, where the glide
  // happens. With no lead and no skip, block i starts at input sample i × kCall.
  const auto r = HarnessSelfTest::layoutRenderEx(five().devs, sineInput(2, 10), 1, {}, 0, LayoutLeg::all,
                                                 {}, 0, true, false, opts);
  std::optional<int> k, p;
  for (size_t i = 0; i < r.blocks.size(); ++i) {
    const uint8_t b = r.blocks[i];
    // Both low bits must be set in the same block, whereas the next test needs only its one bit.
    // Each index is stored once, so later blocks cannot move it.
    if (!k && (b & 0x03) == 0x03) k = int(i);
    if (!p && (b & 0x10)) p = int(i);
  }
  std::string measured =
      "measured (R5 from a cold start, no lead, 512-frame calls): the glide's first block (the plan "
      "engaged, the bus's lanes complete) starts at input sample ";
  measured += k ? ReportText::format("%d (%.3f s; the bus readies inside the call that ends at %.3f s)",
                                     kCall * *k, secs(kCall * *k), secs(kCall * *k + kCall))
                : std::string("never");
  measured += "; e = 1 after the call that starts at ";
  measured += p ? ReportText::format("%d (%.3f s)", kCall * *p, secs(kCall * *p)) : std::string("never");
  lines.push_back(measured);

  // 8. The silent lead against the glide's end.
  const double glideEnd = k ? secs(kCall * *k + n) : std::nan("");
  // If no block qualified, glideEnd is NaN and prints as such, so no false time appears. The 0.5
  // is typed in and equals (kSkip − kLeadSamples) at 48 kHz; changing either constant means
  // changing it too.
  lines.push_back(ReportText::format(
      "RENDER_EVAL's silent lead: %d samples = %.2f s; an engaged render's glide ends at %.3f s, %.3f s "
      "into the programme, before every delivered window (the delivered window drops lead + %.2f s)",
      kLeadSamples, secs(kLeadSamples), glideEnd, glideEnd - secs(kLeadSamples), 0.5));

  // 9 – 12. The decision's thresholds.
  const double tan30 = std::tan(30 * kDeg);
  // Inverts t = tan φ / tan 30°, so t = 1 gives 30° and t = 0.5 gives 16.10°.
  auto angleOfT = [&](double t) { return std::atan(t * tan30) / kDeg; };
  // Solves cover = 2(1 − t) for t. A cover of 0.5, for instance, is reached at t = 0.75, which is
  // about 23.41°.
  const double tOpen = 1 - kGateOpen / 2, tClose = 1 - kGateClose / 2;
  lines.push_back(ReportText::format(
      "coverage gate: opens at min_k cover ≥ %.2f; once open closes below %.2f (a lone C device's "
      "cover_0 = 2(1 − |t|) reaches %.2f at |t| = %.3f, %.2f°, and %.2f at |t| = %.3f, %.2f°)",
      kGateOpen, kGateClose, kGateOpen, tOpen, angleOfT(tOpen), kGateClose, tClose, angleOfT(tClose)));
  lines.push_back(ReportText::format(
      "canonical rule: in when every sounding front lane is within %.1f° of 0°/±30°; once canonical, out "
      "only beyond %.1f°",
      kCanonicalInDeg, kCanonicalOutDeg));
  lines.push_back(ReportText::format(
      "centre band (Q9's centre device, S0 only at 2): in at |t| < %.2f (%.3f°); once in, out at |t| ≥ "
      "%.2f (%.3f°)",
      kCentreIn, angleOfT(kCentreIn), kCentreOut, angleOfT(kCentreOut)));
  // The law's a16 is a function and has to be qualified: a plain a16 finds this namespace's
  // constant first, even with the using directive above.
  lines.push_back(ReportText::format(
      "front lane: |φ| ≤ %.0f°; sector directions t_k = k/2 (θ = 0°, ±%.2f°, ±30°)", kFrontLimitDeg,
      LayoutLaw::a16()));

  // 13. The store's figures (the drag coalescing and the listener points).
  lines.push_back(ReportText::format(
      "the Store: a drag reaches the engine %.0f ms after it stops (trailing-edge coalescing); default "
      "YOU (%.2f, %.2f), autoPlace's reserved listener point (%.2f, %.2f)",
      60.0, 0.50, 0.68, 0.50, 0.72));
  // The Store figures in the last line are typed in and not read from the Store, so they must be
  // updated by hand when it changes.
  return lines;
}

}  // namespace LayoutRenderEval
