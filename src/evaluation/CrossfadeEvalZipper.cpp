// The zipper run: transition cases rendered through the offline driver with a 440 Hz sine.
#include <algorithm>
#include <cmath>

#include "evaluation/CrossfadeEval.hpp"
#include "evaluation/LayoutRenderEvalFixtures.hpp"
#include "platform/Text.hpp"

namespace CrossfadeEval {

namespace {

using HarnessSelfTest::kBlockGliding;
using HarnessSelfTest::kBlockRampFull;
using HarnessSelfTest::kBlockRampStarted;
using HarnessSelfTest::kBlockSectorRan;
using HarnessSelfTest::kBlockSectorsReady;

constexpr int kCall = 512;
// Every case after Za switches at the first sample of call 329.
constexpr int kChangeCall = 329;
// Events are timed in input samples, and 329 × 512 puts this one exactly on a call boundary, so
// call 329 is the first one rendered under the new setting.
constexpr int kChange = kChangeCall * kCall;  // 168,448
// Lanes rendered with this skip start at input sample 96,000, so the change at 168,448 falls at
// lane sample 72,448, which the windows below are laid around.
constexpr int kSkip = 96000;

// Lane windows around the change (lane sample = input sample − kSkip).
constexpr Window kBefore{48448, 71968};
// Opens 480 samples before lane sample 72,448 and runs 36,000 past it.
constexpr Window kChangeWin{71968, 108448};
constexpr Window kAfter{131008, 155008};

const char* kOwnLane = "the joining device's own lane";

// True only when every requested bit is set, so a combined mask asks for all its conditions in the
// same call.
bool has(uint8_t flags, uint8_t bits) { return (flags & bits) == bits; }

LayoutRenderOpts opts(bool on, std::vector<LayoutEvent> events = {}) {
  LayoutRenderOpts o;
  o.on = on;
  o.events = std::move(events);
  return o;
}

X render(const LayoutInput& input, int skip, const LayoutRenderOpts& o) {
  return X(HarnessSelfTest::layoutRenderEx(LayoutRenderEval::five().devs, input, 1.0, {}, 0,
                                           LayoutLeg::all, {}, skip, true, false, o));
}

LayoutEvent switchOff() {
  LayoutEvent e;
  e.at = kChange;
  e.on = false;
  return e;
}

// The fallback text stands in for an empty list only.
std::string joined(const std::vector<std::string>& v, const char* empty) {
  if (v.empty()) return empty;
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

std::string diffText(const LayoutRenderEval::BitDiff& d) {
  return d.first ? Text::format("DIFFERS from delivered %d", *d.first) : std::string("bit for bit");
}

}  // namespace

// Renders with skip 0, so lane samples equal input samples and Q can index the lanes, the e trace
// and, divided by 512, the calls. The second render, with the switch off, is the reference for the
// rows.
void caseZa(Zip& zip) {
  const int n = glideLength();
  ZCase c{"Za", "engage from a cold start (R5, no lead; e held at 0 until the bus's lanes are complete, then the glide)", {}, {}, true, ""};
  const LayoutInput input = LayoutRenderEval::sineInput(4, 10);
  LayoutRenderOpts traced = opts(true);
  traced.traceRamp = true;
  X x1 = render(input, 0, traced);
  X x2 = render(input, 0, opts(false));
  zip.cold = x1;

  const std::optional<int> q = x1.lfBlock;
  // The level windows reach from Q − 24000 to Q + n + 48000; these bounds keep both inside the
  // lane, and a missing glide ends the case before Q is used.
  if (!q || *q < 24001 || x1.lanes.empty() || x1.lanes[0].size() <= std::size_t(*q + n + 48000)) {
    c.valid = false;
    c.note = "the glide was not measurable";
    zip.engageOK = false;
    zip.cases.push_back(std::move(c));
    return;
  }
  const int Q = *q;
  c.window = {Q - 480, Q + n + 1440};
  c.rows = rows(x1, &x2, c.window, amps(x1, {Q - 24000, Q - 480}),
                amps(x1, {Q + n + 24000, Q + n + 48000}), {}, kOwnLane, everyLane);
  zip.cases.push_back(std::move(c));

  // Searches for an exact 1.0, so a glide that stops just short leaves this empty and the engage
  // check fails.
  std::optional<int> s1;
  for (std::size_t j = std::size_t(Q); j < x1.eTrace.size(); ++j)
    if (x1.eTrace[j] == 1.0f) {
      s1 = int(j);
      break;
    }
  const int calls = int(x1.blocks.size());
  // Rounds the glide up to whole calls so that it is covered wherever Q lies in its call: Q =
  // 25,000 is in call 48 and n = 1,000 adds 2, so calls from 51 on must be fully engaged.
  const int last = Q / kCall + (n + 511) / kCall;
  // Demands at least one call after the glide; otherwise the loop would check nothing and pass.
  bool allAfter = calls > last + 1;
  for (int i = last + 1; allAfter && i < calls; ++i)
    allAfter = has(x1.blocks[std::size_t(i)], kBlockRampFull) && !(x1.blocks[std::size_t(i)] & kBlockGliding);
  const TraceResult t = traceCheck(x1.eTrace, {Q, Q + n + 1024});
  // NAN compares unequal to 0, so a trace that ends before Q fails the check.
  const float eQ = std::size_t(Q) < x1.eTrace.size() ? x1.eTrace[std::size_t(Q)] : NAN;
  zip.engageOK = s1 && *s1 - Q == n && allAfter && t.cont && t.mono && eQ == 0.0f;
  zip.engageLine = Text::format(
      "engage: e = %.1f at the glide's first sample (input %d), e = 1 first at input %s — %s samples after it "
      "(N = %d); every call after it engaged (e = 1, not ramping): %s; e continuous (|Δe| ≤ 1/N + 1e-7, worst "
      "%.3e) and monotone within every call: %s",
      double(eQ), Q, s1 ? std::to_string(*s1).c_str() : "never", s1 ? std::to_string(*s1 - Q).c_str() : "—", n,
      yesNo(allAfter), t.maxStep, yesNo(t.cont && t.mono));
}

// Compares a render switched off at call 329 with one left on. The hold check comes first because
// it finds the call where e reaches 0, and the shipped and settle checks time their rebuild from
// that call.
void caseZb(Zip& zip) {
  const int n = glideLength();
  const LayoutInput input = LayoutRenderEval::withLead(LayoutRenderEval::sineInput(6, 10));
  X d = render(input, kSkip, opts(true, {switchOff()}));
  X e = render(input, kSkip, opts(true));

  ZCase c{"Zb", "disengage: the switch turns off live (R5; the glide out, the bus held on until e = 0)", kChangeWin, {}, true, ""};
  // The levels with the layout off are passed first and the engaged ones second, as in Za, so here
  // the later window precedes the earlier one.
  c.rows = rows(d, &e, kChangeWin, amps(d, kAfter), amps(d, kBefore), {}, kOwnLane, everyLane);
  zip.cases.push_back(std::move(c));

  // The hold check: e stays above 0 through the glide with the bus's sectors live, then the
  // bus's lanes fall away and nothing ramps.
  const int calls = int(d.blocks.size());
  std::optional<int> zeroFrom;
  for (int i = kChangeCall; i < calls; ++i)
    if (!(d.blocks[std::size_t(i)] & kBlockRampStarted)) {
      zeroFrom = i;
      break;
    }
  if (!zeroFrom) {
    // Without that call there is nowhere to place the rebuild, so all three checks fail together.
    zip.holdLine = "disengage: e never reached 0";
    zip.holdOK = zip.shippedOK = zip.settleOK = false;
    return;
  }
  const int a = *zeroFrom;
  auto flags = [&](int i) { return d.blocks[std::size_t(i)]; };
  bool live = true;
  for (int i = kChangeCall; i < a; ++i)
    live = live && has(flags(i), kBlockSectorRan | kBlockGliding | kBlockSectorsReady);
  // Only calls a + 1 and a + 2 are looked at, and one of them without the sectors is enough; from
  // a + 3 on, no call may run them or glide.
  bool fall = false;
  for (int i = a + 1; i < std::min(a + 3, calls); ++i) fall = fall || !(flags(i) & kBlockSectorRan);
  bool quiet = true;
  for (int i = a + 3; i < calls; ++i) quiet = quiet && !(flags(i) & (kBlockSectorRan | kBlockGliding));
  // If a were the change call itself, the loop over live would have no calls to test and stay
  // true, so that case is ruled out here.
  zip.holdOK = live && fall && quiet && a != kChangeCall;
  zip.holdLine = Text::format(
      "disengage: e > 0 for %d calls after the switch-off (%.3f s; the glide is %d samples = %.3f s); in every one "
      "the bus's sectors live and complete: %s; the lanes fall within 2 calls of e = 0: %s (the bus's fade then runs "
      "out on its own) and no call ramps after: %s",
      a - kChangeCall, double((a - kChangeCall) * kCall) / 48000, n, double(n) / 48000, yesNo(live), yesNo(fall),
      yesNo(quiet));

  // The shipped check: a plan rebuilt two calls after e = 0 drops the fade-out rows without
  // changing a sample.
  const int r = kCall * a + 1024;
  // Two calls past a is again a call boundary: a = 400 gives sample 205,824, the start of call
  // 402.
  LayoutEvent rebuild;
  rebuild.at = r;
  LayoutEvent cleared;
  cleared.at = r;
  cleared.clear = std::set<std::string>{"*"};
  X p = render(input, kSkip, opts(true, {switchOff(), rebuild}));
  X h = render(input, kSkip, opts(true, {switchOff(), cleared}));
  // One entry is expected per event. A missing first entry reads as empty and a missing second as
  // "?", and both make the shipped check fail.
  const std::vector<std::string> first = p.dirtyAt.empty() ? std::vector<std::string>{} : p.dirtyAt[0];
  const std::vector<std::string> second = p.dirtyAt.size() >= 2 ? p.dirtyAt[1] : std::vector<std::string>{"?"};
  const auto dP = LayoutRenderEval::bitDiff(p.lanes, d.lanes);
  const auto dH = LayoutRenderEval::bitDiff(p.lanes, h.lanes);
  // The first list must not be empty: had no lane held state at the switch-off, finding none later
  // would prove nothing.
  zip.shippedOK = !first.empty() && second.empty() && !dP.first && !dH.first;
  zip.shippedLine = "after the disengage glide (a plan rebuilt 2 calls after e = 0): lanes holding layout state at "
                    "the switch-off " +
                    joined(first, "none (VACUOUS)") + ", after the glide " + joined(second, "none") +
                    "; the rebuilt plan (no fade-out rows) against the plan carrying them: " + diffText(dP) +
                    "; against a reference hand-cleared there: " + diffText(dH);

  // The settle check: generation 1 engaged, 2 from the switch-off, 3 from the rebuild, each
  // echoed by the kernel; the fade-out rows carried until the rebuild.
  const int nr = r / kCall;
  // The shortest of the three records bounds the loop. If the render ends before the rebuild call,
  // all four results start false and stay so.
  const int m = int(std::min({p.planGens.size(), p.planRows.size(), p.kernelGens.size()}));
  bool gens = nr < m, echo = nr < m, carried = nr < m, gone = nr < m;
  for (int i = 0; i < m && nr < m; ++i) {
    // With the rebuild at call 402, calls 0 to 328 expect 1, calls 329 to 401 expect 2 and later
    // ones 3.
    const uint64_t want = i < kChangeCall ? 1 : i < nr ? 2 : 3;
    gens = gens && p.planGens[std::size_t(i)] == want;
    echo = echo && p.kernelGens[std::size_t(i)] == p.planGens[std::size_t(i)];
    if (i < nr)
      carried = carried && p.planRows[std::size_t(i)];
    else
      gone = gone && !p.planRows[std::size_t(i)];
  }
  zip.settleOK = gens && echo && carried && gone;
  const unsigned long long read = std::size_t(nr) < p.planGens.size() ? p.planGens[std::size_t(nr)] : 0;
  zip.settleLine = Text::format(
      "the generation handshake settles (that render): plan generations 1 (engaged) / 2 (the switch-off plan, from "
      "call %d) / 3 (the rebuild at call %d; it read %llu): %s; the kernel's report echoes the rendered plan's "
      "generation in every one of %d calls: %s; the fade-out rows carried through call %d: %s, and gone from the "
      "rebuild on: %s",
      kChangeCall, nr, read, yesNo(gens), m, yesNo(echo), nr - 1, yesNo(carried), yesNo(gone));
}

Zip zipper() {
  Zip zip;
  caseZa(zip);
  caseZb(zip);
  return zip;
}

}  // namespace CrossfadeEval
