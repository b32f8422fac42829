// The zipper run: transition cases rendered through the offline driver with a 440 Hz sine.
#include <algorithm>
#include <bit>
#include <cmath>

#include "evaluation/rendereval/CrossfadeEval.hpp"
#include "evaluation/common/EvalRate.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "platform/Text.hpp"

namespace CrossfadeEval {

namespace {

using HarnessSelfTest::kBlockGliding;
using HarnessSelfTest::kBlockRampFull;
using HarnessSelfTest::kBlockRampStarted;
using HarnessSelfTest::kBlockSectorRan;
using HarnessSelfTest::kBlockSectorsReady;

// Every case after Za switches at the first sample of call 329.
constexpr int kZipperChangeCall = 329;
// Has to remain a multiple of 512: the cases use the call number for flags and the sample position
// for traces and events, and divide by kCall to get from one to the other.
constexpr int kZipperChange = kZipperChangeCall * kCall;  // 168,448
constexpr int kZipperSkip = 96000;

// Lane windows around the change (lane sample = input sample − kZipperSkip).
constexpr Window kBefore{48448, 71968};
// The change sits at lane sample 168,448 − 96,000 = 72,448, so this window opens 480 samples (10
// ms) before it and closes 36,000 samples after it. kBefore ends where this one begins, which
// keeps the steady measurement clear of the change.
constexpr Window kChangeWin{71968, 108448};
// Opens 58,560 samples (1.22 s) after the change and lasts 24,000 samples, for amplitudes measured
// once the transition is over.
constexpr Window kAfter{131008, 155008};

const char* kOwnLane = "the joining device's own lane";

bool hasBits(uint8_t flags, uint8_t bits) { return (flags & bits) == bits; }

LayoutRenderOpts opts(bool on, std::vector<LayoutEvent> events = {}) {
  LayoutRenderOpts o;
  o.on = on;
  o.events = std::move(events);
  return o;
}

// Separation 1 and all legs for every zipper render; only devices, input, skip and options vary.
X render(const std::vector<LayoutDev>& devs, const LayoutInput& input, int skip, const LayoutRenderOpts& o) {
  return X(HarnessSelfTest::layoutRenderEx(devs, input, 1.0, {}, 0, LayoutLeg::all, {}, skip, true, false, o));
}

X render(const LayoutInput& input, int skip, const LayoutRenderOpts& o) {
  return render(LayoutRenderEval::five().devs, input, skip, o);
}

// 6 s of the sine behind the silent lead.
LayoutInput leadIn() { return LayoutRenderEval::withLead(LayoutRenderEval::sineInput(6, 10)); }

// The flip comes 28 calls (0.299 s) into a glide.
constexpr int kFlip = 14336;

// Callers pass c_str() of the result straight into Text::format; the temporary string lives until
// that whole expression ends, so the pointer stays valid for the call.
std::string decimalOr(const std::optional<int>& v, const char* none) {
  return v ? std::to_string(*v) : std::string(none);
}

// Also the template for the other switch events: switchOn() and Ze copy it and change `on` or
// `at`.
LayoutEvent switchOff() {
  LayoutEvent e;
  e.at = kZipperChange;
  e.on = false;
  return e;
}

// `empty` is printed in place of an empty list, which lets a report line say that a check had
// nothing to look at.
std::string joined(const std::vector<std::string>& v, const char* empty) {
  if (v.empty()) return empty;
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// The index counts delivered samples, so the input position is that number plus the render's skip.
std::string diffText(const LayoutRenderEval::BitDiff& d) {
  return d.first ? Text::format("DIFFERS from delivered %d", *d.first) : std::string("bit for bit");
}

}  // namespace

// Renders with skip 0, so lane indices equal input samples here, unlike in the later cases. It
// stores the cold-start render for the report, measures the lanes around the glide, then checks
// the e trace and the call flags separately.
void caseZa(Zip& zip) {
  const int n = glideLength();
  ZCase c{"Za", "engage from a cold start (R5, no lead; e held at 0 until the bus's lanes are complete, then the glide)", {}, {}, true, ""};
  const LayoutInput input = LayoutRenderEval::sineInput(4, 10);
  LayoutRenderOpts traced = opts(true);
  traced.traceRamp = true;
  X x1 = render(input, 0, traced);
  // The same input with the switch never on: it shows how large the sample steps are when nothing
  // changes.
  X x2 = render(input, 0, opts(false));
  // Stored before the validity test, so the report's timeline has its render even when the case
  // itself cannot be measured.
  zip.cold = x1;

  const std::optional<int> q = x1.lfBlock;
  // The earliest window used below starts at Q − 24,000 and the last ends at Q + n + 48,000, so Q
  // must be past 24,000 and the lanes longer than that end.
  if (!q || *q < 24001 || x1.lanes.empty() || x1.lanes[0].size() <= std::size_t(*q + n + 48000)) {
    c.valid = false;
    c.note = "the glide was not measurable";
    zip.engageOK = false;
    zip.cases.push_back(std::move(c));
    return;
  }
  const int Q = *q;
  // From 10 ms before the glide's first sample to 30 ms after its last.
  c.window = {Q - 480, Q + n + 1440};
  // Both amplitudes come from this one render: shipped from the half second before the glide,
  // while e is still 0, and engaged from a half second that begins 24,000 samples after the
  // glide's end.
  c.rows = rows(x1, &x2, c.window, amps(x1, {Q - 24000, Q - 480}),
                amps(x1, {Q + n + 24000, Q + n + 48000}), {}, kOwnLane, everyLane);
  zip.cases.push_back(std::move(c));

  std::optional<int> s1;
  for (std::size_t j = std::size_t(Q); j < x1.eTrace.size(); ++j)
    if (x1.eTrace[j] == 1.0f) {
      s1 = int(j);
      break;
    }
  const int calls = int(x1.blocks.size());
  // (n + 511) / 512 rounds the glide up to whole calls. With Q = 51,200 and n = 1,000 the glide
  // covers calls 100 and 101, `last` is 102, and the check below starts at 103.
  const int last = Q / kCall + (n + 511) / kCall;
  // At least one call must follow, otherwise the loop would have nothing to test and the result
  // would pass unchecked.
  bool allAfter = calls > last + 1;
  for (int i = last + 1; allAfter && i < calls; ++i)
    allAfter = hasBits(x1.blocks[std::size_t(i)], kBlockRampFull) && !(x1.blocks[std::size_t(i)] & kBlockGliding);
  const TraceResult t = traceCheck(x1.eTrace, {Q, Q + n + 1024});
  const float eQ = std::size_t(Q) < x1.eTrace.size() ? x1.eTrace[std::size_t(Q)] : NAN;
  // e must be exactly 0 at the glide's first sample and reach exactly 1 precisely n samples later.
  // A missing trace leaves eQ as NAN, which fails the comparison.
  zip.engageOK = s1 && *s1 - Q == n && allAfter && t.cont && t.mono && eQ == 0.0f;
  zip.engageLine = Text::format(
      "engage: e = %.1f at the glide's first sample (input %d), e = 1 first at input %s — %s samples after it "
      "(N = %d); every call after it engaged (e = 1, not ramping): %s; e continuous (|Δe| ≤ 1/N + 1e-7, worst "
      "%.3e) and monotone within every call: %s",
      double(eQ), Q, decimalOr(s1, "never").c_str(),
      decimalOr(s1 ? std::optional<int>(*s1 - Q) : std::nullopt, "—").c_str(), n,
      yesNo(allAfter), t.maxStep, yesNo(t.cont && t.mono));
}

// The two steady R5 renders, engaged first and shipped second. They are made once and shared by
// the cases that need an unchanged reference or a steady amplitude.
Stills stills() {
  const LayoutInput input = leadIn();
  return {render(input, kZipperSkip, opts(true)), render(input, kZipperSkip, opts(false))};
}

// Makes the switch-off render once and draws four results from it: the lane steps, the hold of the
// bus, the removal of the fade-out rows and the generation handshake. The last three are placed
// relative to the call where e reaches 0.
void caseZb(Zip& zip, const Stills& st) {
  const int n = glideLength();
  const LayoutInput input = leadIn();
  X d = render(input, kZipperSkip, opts(true, {switchOff()}));
  const X& e = st.engaged;

  ZCase c{"Zb", "disengage: the switch turns off live (R5; the glide out, the bus held on until e = 0)", kChangeWin, {}, true, ""};
  // The roles are reversed against Za: this render is shipped after the change and engaged before
  // it, so the amplitude windows swap.
  c.rows = rows(d, &e, kChangeWin, amps(d, kAfter), amps(d, kBefore), {}, kOwnLane, everyLane);
  zip.cases.push_back(std::move(c));

  // The hold check: e stays above 0 through the glide with the bus's sectors live, then the
  // bus's lanes fall away and nothing ramps.
  const int calls = int(d.blocks.size());
  // The first call from the switch-off on that no longer reports a started ramp; the checks below
  // take it as the point where e is 0.
  std::optional<int> zeroFrom;
  for (int i = kZipperChangeCall; i < calls; ++i)
    if (!(d.blocks[std::size_t(i)] & kBlockRampStarted)) {
      zeroFrom = i;
      break;
    }
  if (!zeroFrom) {
    zip.holdLine = "disengage: e never reached 0";
    // Without that call there is no place for the rebuild, so all three dependent checks fail
    // together.
    zip.holdOK = zip.shippedOK = zip.settleOK = false;
    return;
  }
  const int a = *zeroFrom;
  auto flags = [&](int i) { return d.blocks[std::size_t(i)]; };
  bool live = true;
  // Covers each call from the switch-off up to but not including `a`. If the bus dropped its
  // sectors while e was above 0, the engaged part would fade with missing lanes.
  for (int i = kZipperChangeCall; i < a; ++i)
    live = live && hasBits(flags(i), kBlockSectorRan | kBlockGliding | kBlockSectorsReady);
  bool fall = false;
  // One of the two calls after `a` must already be without live sectors.
  for (int i = a + 1; i < std::min(a + 3, calls); ++i) fall = fall || !(flags(i) & kBlockSectorRan);
  bool quiet = true;
  // From the third call after `a` neither live sectors nor ramping may appear again.
  for (int i = a + 3; i < calls; ++i) quiet = quiet && !(flags(i) & (kBlockSectorRan | kBlockGliding));
  // If `a` were the switch-off call itself, the loop for `live` would not have run, so that case
  // is excluded here.
  zip.holdOK = live && fall && quiet && a != kZipperChangeCall;
  zip.holdLine = Text::format(
      "disengage: e > 0 for %d calls after the switch-off (%.3f s; the glide is %d samples = %.3f s); in every one "
      "the bus's sectors live and complete: %s; the lanes fall within 2 calls of e = 0: %s (the bus's fade then runs "
      "out on its own) and no call ramps after: %s",
      a - kZipperChangeCall, double((a - kZipperChangeCall) * kCall) / 48000, n, double(n) / 48000, yesNo(live), yesNo(fall),
      yesNo(quiet));

  // The shipped check: a plan rebuilt two calls after e = 0 drops the fade-out rows without
  // changing a sample.
  const int r = kCall * a + 1024;
  // Only the position is set: the plan is rebuilt with the same devices and switch, so the
  // fade-out rows are all that should go.
  LayoutEvent rebuild;
  rebuild.at = r;
  LayoutEvent cleared;
  cleared.at = r;
  cleared.clear = std::set<std::string>{"*"};
  X p = render(input, kZipperSkip, opts(true, {switchOff(), rebuild}));
  X h = render(input, kZipperSkip, opts(true, {switchOff(), cleared}));
  const std::vector<std::string> first = p.dirtyAt.empty() ? std::vector<std::string>{} : p.dirtyAt[0];
  // dirtyAt holds one entry per event in order: the switch-off, then the rebuild. The "?" entry
  // makes a missing second record fail the emptiness test instead of passing it.
  const std::vector<std::string> second = p.dirtyAt.size() >= 2 ? p.dirtyAt[1] : std::vector<std::string>{"?"};
  const auto dP = LayoutRenderEval::bitDiff(p.lanes, d.lanes);
  const auto dH = LayoutRenderEval::bitDiff(p.lanes, h.lanes);
  // `first` must not be empty: if no lane held layout state at the switch-off, finding none after
  // the glide would prove nothing. The rebuilt render must also match, bit for bit, both the one
  // that keeps the rows and the hand-cleared one.
  zip.shippedOK = !first.empty() && second.empty() && !dP.first && !dH.first;
  zip.shippedLine = "after the disengage glide (a plan rebuilt 2 calls after e = 0): lanes holding layout state at "
                    "the switch-off " +
                    joined(first, "none (VACUOUS)") + ", after the glide " + joined(second, "none") +
                    "; the rebuilt plan (no fade-out rows) against the plan carrying them: " + diffText(dP) +
                    "; against a reference hand-cleared there: " + diffText(dH);

  // The settle check: generation 1 engaged, 2 from the switch-off, 3 from the rebuild, each
  // echoed by the kernel; the fade-out rows carried until the rebuild.
  const int nr = r / kCall;
  // The shortest of the three records bounds the loop, so each index below is valid in all of
  // them.
  const int m = int(std::min({p.planGens.size(), p.planRows.size(), p.kernelGens.size()}));
  // Starting from nr < m makes every one of these checks fail when the render ends before the
  // rebuild call.
  bool gens = nr < m, echo = nr < m, carried = nr < m, gone = nr < m;
  for (int i = 0; i < m && nr < m; ++i) {
    // Calls 0 to 328 expect generation 1, calls 329 to nr − 1 expect 2, and nr onward expects 3.
    const uint64_t want = i < kZipperChangeCall ? 1 : i < nr ? 2 : 3;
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
      kZipperChangeCall, nr, read, yesNo(gens), m, yesNo(echo), nr - 1, yesNo(carried), yesNo(gone));
}

// Zc and Zf share J2's base render, the join event and Zc's engaged amplitudes, and Zf also needs
// the glide start that Zc finds, so Zc has to run first. Zd and Ze use R5 and the steady renders
// passed in.
void caseZcToZf(Zip& zip, const Stills& st) {
  const int n = glideLength();
  const LayoutInput input = leadIn();
  // joins() has to contain an entry with id J2; its base and joiners are used below without a
  // further test.
  std::optional<LayoutRenderEval::Join> j2;
  for (const auto& j : LayoutRenderEval::joins())
    if (j.id == "J2") j2 = j;
  std::vector<LayoutDev> joined = j2->base;
  joined.insert(joined.end(), j2->join.begin(), j2->join.end());
  std::vector<std::string> baseUids;
  for (const LayoutDev& d : j2->base) baseUids.push_back(d.uid);
  // Built from the base devices' uids and given to rows() in Zc and Zf, where the other cases pass
  // everyLane or L3's own rule.
  const auto baseSet = devicesOf(baseUids);

  // Zc: the join opens the gate.
  ZCase zc{"Zc", "J2: ±16.10° join the canonical {L, C, R} (the gate opens; the existing devices glide from the role map to the engaged path)", {0, 0}, {}, true, ""};
  const X a = render(j2->base, input, kZipperSkip, opts(true));
  LayoutEvent join;
  join.at = kZipperChange;
  join.devs = joined;
  const X b = render(j2->base, input, kZipperSkip, opts(true, {join}));
  std::optional<int> g;
  for (int i = kZipperChangeCall; i < int(b.blocks.size()); ++i)
    if (hasBits(b.blocks[std::size_t(i)], HarnessSelfTest::kBlockEngaged | kBlockSectorsReady)) {
      g = i;
      break;
    }
  // Declared outside the branch because Zf needs these values too: its glide turns back before it
  // ever reaches the engaged state.
  Amps zcEngaged;
  if (!g) {
    zc.valid = false;
    zc.note = "the glide never started";
  } else {
    const int start = kCall * *g;
    zip.j2Glide = start;
    // The glide's end as a lane index; the report window closes 30 ms after it and the engaged
    // amplitude is taken from 0.5 s to 1.0 s after it.
    const int e0 = start - kZipperSkip + n;
    zc.window = {71968, e0 + 1440};
    zcEngaged = amps(b, {e0 + 24000, e0 + 48000});
    zc.rows = rows(b, &a, zc.window, amps(b, kBefore), zcEngaged, {}, kOwnLane, baseSet);
    zc.note = Text::format("the glide from input %d (%.3f s after the join)", start, double(start - kZipperChange) / 48000);
  }
  zip.cases.push_back(std::move(zc));

  // Zd: a drag that closes the gate.
  std::vector<LayoutDev> r5d = LayoutRenderEval::five().devs;
  // Replaces L2 in place, so the order of the devices does not change with the drag.
  for (LayoutDev& d : r5d)
    if (d.uid == "L2") d = LayoutRenderEval::dev("L2", Role::L, -45);
  LayoutRenderOpts drag = opts(true);
  drag.moves = {LayoutMove{kZipperChange, r5d}};
  const X d1 = render(input, kZipperSkip, drag);
  // The moved layout with the switch off throughout: once the gate has closed, the dragged render
  // should play at these shipped amplitudes.
  const X d2 = render(r5d, input, kZipperSkip, opts(false));
  ZCase zd{"Zd", "a drag that closes the gate: L2 −16.10° → −45° (R5; the old rows fade out)", kChangeWin, {}, true, ""};
  zd.rows = rows(d1, &st.engaged, kChangeWin, amps(d2, kAfter), amps(d1, kBefore), {}, kOwnLane, everyLane);
  zip.cases.push_back(std::move(zd));

  // Ze: the switch off, then on again mid-glide.
  {
    LayoutEvent on = switchOff();
    on.at = kZipperChange + kFlip;
    on.on = true;
    LayoutRenderOpts o = opts(true, {switchOff(), on});
    o.traceRamp = true;
    const X f = render(input, kZipperSkip, o);
    ZCase ze{"Ze", "a flip mid-glide: the switch off, then on again 0.299 s later (R5; e reverses, no restart)", kChangeWin, {}, true, ""};
    // This render turns back before it settles on the shipped path, so both amplitudes come from
    // the steady renders.
    const Amps sAfter = amps(st.shipped, kAfter), eAfter = amps(st.engaged, kAfter);
    Amps aS, aE;
    for (const std::string& k : f.laneKeys) {
      // A lane that is missing from a steady render counts as silent, so each lane of `f` still
      // has an entry.
      aS[k] = sAfter.count(k) ? sAfter.at(k) : 0.0;
      aE[k] = eAfter.count(k) ? eAfter.at(k) : 0.0;
    }
    ze.rows = rows(f, &st.engaged, kChangeWin, aS, aE, {}, kOwnLane, everyLane);
    zip.cases.push_back(std::move(ze));

    const TraceResult t = traceCheck(f.eTrace, {kZipperChange - 1024, kZipperChange + 2 * n});
    const int flipAt = kZipperChange + kFlip;
    const float eFlip = std::size_t(flipAt) < f.eTrace.size() ? f.eTrace[std::size_t(flipAt)] : NAN;
    // The expected changes are given by call number: 329 for the switch-off and 182,784 / 512 =
    // 357 for the switch back on.
    const RecordResult rec = recordCheck(f, {kZipperChangeCall - 4, int(f.blocks.size())},
                                         {{kZipperChangeCall, true, false}, {flipAt / kCall, false, true}});
    const bool end1 = !f.blocks.empty() && (f.blocks.back() & kBlockRampFull);
    // Exactly one reversal at a value strictly between 0 and 1 shows that the glide turned where
    // it was and did not restart from an end. flipOK is only ever cleared here, so a failure in Ze
    // survives a good Zf.
    if (!(t.cont && t.mono && t.reversals.size() == 1 && eFlip > 0 && eFlip < 1 && rec.ok && end1))
      zip.flipOK = false;
    const std::optional<int> at = t.reversals.empty() ? std::nullopt : std::optional<int>(t.reversals[0].at);
    zip.flipLines.push_back(Text::format(
        "Ze: e continuous (worst |Δe| %.3e; 1/N = %.3e, + 1e-7 for Float32's rounding of position / N): %s; monotone "
        "within every call: %s; reversals %d, at input %s with e = %.4f (from the glide, not from 0 or 1); e = 1 "
        "again by the end: %s; %s",
        t.maxStep, 1.0 / n, yesNo(t.cont), yesNo(t.mono), int(t.reversals.size()), decimalOr(at, "—").c_str(),
        t.reversals.empty() ? double(NAN) : double(t.reversals[0].e), yesNo(end1), rec.line.c_str()));
  }

  // Zf: J2's joiners leave mid-glide.
  if (!zip.j2Glide) {
    zip.flipOK = false;
    zip.flipLines.push_back("Zf: J2's glide never started");
    return;
  }
  const int start = *zip.j2Glide;
  // The glide starts on a call boundary and kFlip is 28 whole calls, so the leave lands on one too
  // and leave / kCall is exact.
  const int leave = start + kFlip;
  LayoutEvent back;
  back.at = leave;
  // Going back to the base list is what removes the joiners; an event's list replaces the whole
  // layout.
  back.devs = j2->base;
  LayoutRenderOpts o = opts(true, {join, back});
  o.traceRamp = true;
  const X l = render(j2->base, input, kZipperSkip, o);
  ZCase zf{"Zf", "a flip mid-glide the other way: J2's joiners leave 0.299 s into the glide in (the gate closes; e reverses down)", {71968, leave - kZipperSkip + n + 1440}, {}, true, ""};
  const Amps aBefore = amps(a, kBefore);
  Amps aS;
  // The joiners have no lane in the base render and get a shipped amplitude of 0.
  for (const std::string& k : l.laneKeys) aS[k] = aBefore.count(k) ? aBefore.at(k) : 0.0;
  zf.rows = rows(l, &a, zf.window, aS, zcEngaged, {}, kOwnLane, baseSet);
  zip.cases.push_back(std::move(zf));

  const TraceResult t = traceCheck(l.eTrace, {start - 1024, leave + 2 * n});
  const RecordResult rec = recordCheck(l, {start / kCall - 4, int(l.blocks.size())},
                                       {{start / kCall, false, true}, {leave / kCall, true, false}});
  // Unlike Ze, which must end at e = 1, this must end with no ramp started and a plan that is no
  // longer engaged.
  const bool shippedEnd =
      !l.blocks.empty() && !(l.blocks.back() & (kBlockRampStarted | HarnessSelfTest::kBlockEngaged));
  const bool turned = t.reversals.size() == 1 && t.reversals[0].e > 0 && t.reversals[0].e < 1;
  if (!(t.cont && t.mono && turned && shippedEnd && rec.ok)) zip.flipOK = false;
  const std::optional<int> at = t.reversals.empty() ? std::nullopt : std::optional<int>(t.reversals[0].at);
  zip.flipLines.push_back(Text::format(
      "Zf: e continuous (worst |Δe| %.3e): %s; monotone within every call: %s; reversals %d, at input %s with e = "
      "%.4f; shipped (e = 0, plan not engaged) by the end: %s; %s",
      t.maxStep, yesNo(t.cont), yesNo(t.mono), int(t.reversals.size()), decimalOr(at, "—").c_str(),
      t.reversals.empty() ? double(NAN) : double(t.reversals[0].e), yesNo(shippedEnd), rec.line.c_str()));
}

namespace {

// The first call from the change on whose plan is engaged with the bus's lanes complete.
std::optional<int> glideCall(const X& x) {
  for (int i = kZipperChangeCall; i < int(x.blocks.size()); ++i)
    if (hasBits(x.blocks[std::size_t(i)], HarnessSelfTest::kBlockEngaged | kBlockSectorsReady)) return i;
  return std::nullopt;
}

float eAtInput(const X& x, int at) {
  return at >= 0 && std::size_t(at) < x.eTrace.size() ? x.eTrace[std::size_t(at)] : NAN;
}

LayoutEvent switchOn() {
  LayoutEvent e = switchOff();
  e.on = true;
  return e;
}

// Compares representations, so +0 and −0 count as different and two NaNs with the same bits as
// equal.
bool bitsEqual(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

}  // namespace

// Renders the same race twice, once with the generation respected and once with it ignored. The
// first must stay smooth; the second must match it up to the rebuilt call and then jump, which
// shows that the generation check is what prevents the step.
void caseZi(Zip& zip, const Stills& st) {
  const LayoutInput input = leadIn();
  const X r0 = render(input, kZipperSkip, opts(false, {switchOn()}));
  const std::optional<int> g = glideCall(r0);
  if (!g) {
    zip.raceOK = false;
    zip.raceLine = "the attach rule's race: the glide never started";
    return;
  }
  const int start = kCall * *g;
  // 8 calls of 512 samples into the glide, so e is then 4,096 / N.
  const int m = start + 4096;
  // Both events land on the same sample and read a kernel report from 8 calls back. The renders
  // differ only in whether the second event ignores the generation.
  auto race = [&](bool ignoreGen) {
    LayoutEvent off;
    off.at = m;
    off.on = false;
    off.kernelRead = LayoutKernelRead{8, false};
    LayoutEvent rebuild;
    rebuild.at = m;
    rebuild.kernelRead = LayoutKernelRead{8, ignoreGen};
    LayoutRenderOpts o = opts(false, {switchOn(), off, rebuild});
    o.traceRamp = true;
    return render(input, kZipperSkip, o);
  };
  const X r1 = race(false);
  const X r2 = race(true);

  ZCase c{"Zi", "the attach rule's race: the switch on live (R5); 8 calls into the glide two rebuilds land (the switch off, then any rebuild), both reading the kernel's report from before the glide's first call (e = 0)", {start - 96480, start - kZipperSkip + 13728}, {}, true, ""};
  const Amps aS = amps(r1, kBefore), aE = amps(st.engaged, kAfter);
  c.rows = rows(r1, &r0, c.window, aS, aE, {}, kOwnLane, everyLane);
  const float eAt = eAtInput(r1, m);
  const TraceResult t = traceCheck(r1.eTrace, {start - 1024, m + 8192});
  const int calls = int(r1.blocks.size());
  // e rose for 8 calls and falls at the same rate, so from the ninth call after the rebuilds
  // nothing may be ramping; up to 31 calls are looked at.
  bool ship9 = calls >= m / kCall + 9;
  for (int i = m / kCall + 9; ship9 && i < std::min(m / kCall + 40, calls); ++i)
    ship9 = !(r1.blocks[std::size_t(i)] & (kBlockRampStarted | kBlockGliding));
  // The bounds fit 4,096 / N for N between about 31,508 and 40,960 samples; a glide length outside
  // that range needs new bounds here.
  const bool handshake = eAt > 0.1f && eAt < 0.13f && t.cont && t.mono && t.reversals.size() == 1 && ship9;
  c.valid = handshake;
  c.note = Text::format(
      "the glide from input %d, the two rebuilds at input %d with e = %.4f there; e continuous and monotone within "
      "every call, one reversal, shipped 9 calls after: %s",
      start, m, double(eAt), yesNo(handshake));
  // Copied out because the case is moved into the Zip two lines below, while the rows are still
  // needed for the ratio and the floor test.
  const std::vector<ZRow> rows1 = c.rows;
  const bool valid = c.valid;
  zip.cases.push_back(std::move(c));

  // Measured in the same window with the same amplitudes, but used only for the printed ratio; it
  // does not enter raceOK.
  const std::vector<ZRow> rows2 = rows(r2, &r0, {start - 96480, start - kZipperSkip + 13728}, aS, aE, {}, kOwnLane, everyLane);
  const double ratio1 = worstRatio(rows1).value_or(NAN), ratio2 = worstRatio(rows2).value_or(NAN);
  // Lane index of the rebuilt call's first sample, the first place where the two renders may
  // differ.
  const int r = m - kZipperSkip;
  const int lo = start - 96480;
  bool sameUpTo = true;
  float jump = 0;
  std::string jumpLane;
  for (std::size_t i = 0; i < r2.laneKeys.size(); ++i) {
    const std::string& key = r2.laneKeys[i];
    const std::vector<float>& b = r2.lanes[i];
    const std::vector<float>* a = r1.lane(key);
    // A lane that is absent from the first render or too short to reach `r` leaves `equal` false
    // and so fails the comparison.
    const bool bothLong = a && a->size() > std::size_t(r) && b.size() > std::size_t(r);
    bool equal = bothLong;
    // The comparison begins 480 samples before the glide, not at the start of the lane, and stops
    // just before `r`.
    for (int k = std::max(lo, 0); equal && k < r; ++k) equal = bitsEqual((*a)[std::size_t(k)], b[std::size_t(k)]);
    sameUpTo = sameUpTo && equal;
    if (bothLong) {
      const float j = std::fabs(b[std::size_t(r)] - (*a)[std::size_t(r)]);
      // Keeps the largest difference over all lanes; on a tie the earlier lane is named.
      if (j > jump) {
        jump = j;
        jumpLane = key;
      }
    }
  }
  bool within = true;
  for (const ZRow& row : rows1) within = within && row.within();
  // A positive jump is required as well: if ignoring the generation changed nothing, the smooth
  // first render would say nothing about the handshake.
  zip.raceOK = valid && within && jump > 0 && sameUpTo;
  zip.raceLine = Text::format(
      "the attach rule's race (Zi): with the generation handshake every lane within its floor (worst step / floor "
      "%.3f); the same race with the generation ignored (the rule on e alone, as 752119c built it): bit for bit the "
      "handshake's render up to the rebuilt call: %s, then the rows dropped — the difference jumps by %.5f on %s at "
      "the rebuilt call's first sample (e = %.4f: a step of e·(engaged − shipped)); its worst step / floor on this "
      "sine %.3f (at this e the inserted step is no larger than the 440 Hz sine's own per-sample slope, so the "
      "zipper floor alone does not separate the two renders: the jump does)",
      ratio1, yesNo(sameUpTo), double(jump), jumpLane.c_str(), double(eAt), ratio2);
}

// Runs one procedure in both directions. A render without the drag finds the glide's start, a
// second adds the drag near the middle, and steady renders at both azimuths give the amplitudes
// for the floor.
void caseZgZh(Zip& zip) {
  const int n = glideLength();
  const LayoutInput input = leadIn();
  auto withL3 = [](double az) {
    std::vector<LayoutDev> d = LayoutRenderEval::five().devs;
    d.push_back(LayoutRenderEval::dev("L3", Role::L, az));
    return d;
  };
  const std::vector<LayoutDev> at70 = withL3(-70), at45 = withL3(-45);
  const X v70 = render(at70, input, kZipperSkip, opts(true));
  const X v45 = render(at45, input, kZipperSkip, opts(true));
  struct Entry {
    const char* id;
    const char* name;
    const std::vector<LayoutDev>* before;
    const std::vector<LayoutDev>* after;
    const X* vb;
    const X* va;
    bool flag;
  };
  // `flag` says whether L3's own lane is held to its floor: yes when it gains a row, no when it
  // loses one, because that step is declared. The pointers refer to locals of this function.
  const Entry entries[] = {
      {"Zg", "a lane gains its row mid-glide: L3 −70° → −45° (inside ±60°) at e ≈ 0.5 of an engage glide (R5 + L3, the switch on live; L3 enters on its own 5 ms entry mix from 0)", &at70, &at45, &v70, &v45, true},
      {"Zh", "a lane loses its row mid-glide: L3 −45° → −70° at e ≈ 0.5 of an engage glide (R5 + L3, the switch on live; L3 plays the shipped path from its first sample, the declared row-loss step)", &at45, &at70, &v45, &v70, false},
  };
  for (const Entry& en : entries) {
    ZCase c{en.id, en.name, {0, 0}, {}, true, ""};
    LayoutRenderOpts o0 = opts(false, {switchOn()});
    o0.traceRamp = true;
    // Serves twice: it gives the call where the glide starts, and it is the unchanged reference
    // for the measured steps.
    const X g0 = render(*en.before, input, kZipperSkip, o0);
    const std::optional<int> g = glideCall(g0);
    if (!g) {
      c.valid = false;
      c.note = "the glide never started";
      zip.cases.push_back(std::move(c));
      continue;
    }
    const int start = kCall * *g;
    // Half the glide rounded up to a call boundary: a sum of 1,000 becomes 1,024, while 1,024
    // stays as it is.
    const int d = ((start + n / 2 + 511) / kCall) * kCall;
    LayoutEvent drag;
    drag.at = d;
    drag.devs = *en.after;
    LayoutRenderOpts o1 = opts(false, {switchOn(), drag});
    o1.traceRamp = true;
    const X g1 = render(*en.before, input, kZipperSkip, o1);
    const X g2 = render(*en.before, input, kZipperSkip, opts(false));
    c.window = {start - 96480, start - kZipperSkip + n + 1440};
    // From 0.5 s to 1.0 s after the glide's end, where the steady renders have long settled.
    const Window w2{start - kZipperSkip + n + 24000, start - kZipperSkip + n + 48000};
    const Amps ab = amps(*en.vb, w2), aa = amps(*en.va, w2);
    Amps aE, pole;
    for (const std::string& k : g1.laneKeys) {
      const bool l3 = k.rfind("L3#", 0) == 0;
      // The window spans the drag, so a lane may play at either azimuth's level; the larger of the
      // two gives a bound that holds on both sides.
      aE[k] = std::max(ab.count(k) ? ab.at(k) : 0.0, aa.count(k) ? aa.at(k) : 0.0);
      if (!en.flag && l3) continue;
      // When L3 gains its row it comes from the shipped path, so its reference is the switch-off
      // render; the other lanes move from one engaged layout to the other.
      const X& ref = en.flag && l3 ? g2 : *en.vb;
      // The factor is 1 − e^(−1/240), the per-sample coefficient of a 5 ms one-pole at 48 kHz (240
      // samples). Times the amplitude difference it gives the pole's first and largest step: a
      // difference of 0.1 allows about 0.00042.
      pole[k] = ampDiff(*en.va, ref, k, w2) * 0.004157998154890041;
    }
    c.rows = rows(g1, &g0, c.window, amps(g1, kBefore), aE, pole, "the declared row-loss step", l3Flag(en.flag));
    const float eD = eAtInput(g1, d);
    const bool e1 = eAtInput(g1, start + n) == 1.0f;
    // Enough calls must exist for the whole glide; n / kCall rounds down, so a last partial call
    // is not tested.
    bool glideCalls = int(g1.blocks.size()) >= *g + n / kCall;
    for (int i = *g; glideCalls && i < *g + n / kCall; ++i)
      glideCalls = hasBits(g1.blocks[std::size_t(i)], HarnessSelfTest::kBlockEngaged | kBlockGliding);
    // The case counts only if the drag really fell near the middle, the drag did not delay e = 1,
    // and the glide kept ramping throughout.
    c.valid = eD > 0.4f && eD < 0.6f && e1 && glideCalls;
    const std::vector<float>* l3 = g1.lane("L3#0");
    const int at = d - kZipperSkip;
    // Needs a sample before the drag to compare with, hence at > 0. The value is printed in the
    // note and does not affect `valid`.
    const float step = l3 && at > 0 && std::size_t(at) < l3->size()
                           ? std::fabs((*l3)[std::size_t(at)] - (*l3)[std::size_t(at - 1)])
                           : NAN;
    c.note = Text::format(
        "the glide from input %d, the drag at input %d with e = %.4f; L3's step into the drag's first sample %.5f; "
        "every call of the glide engaged and ramping: %s; e = 1 at input %d (N after the start): %s",
        start, d, double(eD), double(step), yesNo(glideCalls), start + n, yesNo(e1));
    zip.cases.push_back(std::move(c));
  }
}

// The steady renders come first because three of the case functions take them. The order of the
// calls is also the order in which the cases appear in the report.
Zip zipper() {
  Zip zip;
  const Stills st = stills();
  caseZa(zip);
  caseZb(zip, st);
  caseZcToZf(zip, st);
  caseZi(zip, st);
  caseZgZh(zip);
  return zip;
}

}  // namespace CrossfadeEval
