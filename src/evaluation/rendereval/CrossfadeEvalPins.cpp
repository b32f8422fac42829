// The crossfade's pins (e held at 0 and at 1 against the two compositions) and its allocation
// arms (the render callback through every kind of glide with the allocation probe armed).
#include <algorithm>

#include "evaluation/rendereval/CrossfadeEval.hpp"
#include "evaluation/common/EvalRate.hpp"
#include "evaluation/rendereval/LayoutRenderEvalContinuity.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "platform/ReportText.hpp"
#include "render/LayoutMallocProbe.hpp"

namespace CrossfadeEval {

namespace {

using HarnessSelfTest::kBlockEngaged;
using HarnessSelfTest::kBlockGliding;
using HarnessSelfTest::kBlockRampFull;
using HarnessSelfTest::kBlockSectorsReady;

// The first call that starts after the programme's first 96,000 samples.
constexpr int kPinFrom = 188;
// The live switch events of the arms: calls 329 and 357.
constexpr int kChangeCall = 329;
constexpr int kChange = kChangeCall * kCall;  // 168,448
// 357 × 512, which is 28 calls or 14,336 samples after kChange, so the second event also falls on
// a call's first sample.
constexpr int kFlipBack = 182784;
constexpr int kPinnedFrom = 260;

// Demands the whole mask: with two bits in `bits`, a call that sets just one of them fails.
bool has(uint8_t flags, uint8_t bits) { return (flags & bits) == bits; }

// Fixes every other argument of layoutRenderEx, so two renders compared here can differ only in
// devices, input, separation, skip and options.
HarnessSelfTest::LayoutRenderResult renderPinned(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                           double separation, int skip, const LayoutRenderOpts& o) {
  return HarnessSelfTest::layoutRenderEx(devs, input, separation, {}, 0, LayoutLeg::all, {}, skip, true, false, o);
}

// Whether every call from kPinFrom on has all of `need` and none of `without`.
bool windowHolds(const std::vector<uint8_t>& blocks, uint8_t need, uint8_t without) {
  // Indexes by call number from the start of the input, not by delivered sample.
  for (std::size_t i = kPinFrom; i < blocks.size(); ++i)
    if (!has(blocks[i], need) || (blocks[i] & without)) return false;
  return true;
}

LayoutEvent switchAt(int at, bool on) {
  LayoutEvent e;
  e.at = at;
  e.on = on;
  return e;
}

// L3 goes at the end, so the five devices keep their order and only the sixth entry depends on the
// azimuth.
std::vector<LayoutDev> withL3(double azimuth) {
  std::vector<LayoutDev> d = LayoutRenderEval::five().devs;
  d.push_back(LayoutRenderEval::dev("L3", Role::L, azimuth));
  return d;
}

}  // namespace

// Renders each case four ways: switch off, e frozen at 0, e frozen at 1, and e left to run. Frozen
// 0 is measured against switch off, frozen 1 is compared bit for bit with the free run, and the
// free run must differ from switch off, or the first two results would show nothing.
Pins pins() {
  struct PinCase {
    const char* name;
    std::vector<LayoutDev> devs;
    bool force;
    uint8_t step5;
  };
  const std::vector<PinCase> cases = {
      {"R5", LayoutRenderEval::five().devs, false, 0},
      {"R4 (no C: the phantom block carries S0)", LayoutRenderEval::four().devs, false, 0},
      {"T3 (forced)", LayoutRenderEval::three().devs, true, 0},
      {"R5 with every step-5 bit forced on", LayoutRenderEval::five().devs, false, 7},
  };
  const LayoutInput input = LayoutRenderEval::programme("dlg");
  Pins p;
  for (const PinCase& c : cases) {
    for (double sep : {1.0, 0.5}) {
      LayoutRenderOpts s, p0, p1, e;
      s.on = false;
      p0.on = p1.on = e.on = true;
      p0.force = p1.force = e.force = c.force;
      p0.rampFreeze = 0.0f;
      p1.rampFreeze = 1.0f;
      // The switch-off render gets the same step5 value, so a forced bit cannot be the cause of a
      // difference between the four.
      for (LayoutRenderOpts* o : {&s, &p0, &p1, &e}) o->step5 = c.step5;
      const auto rs = renderPinned(c.devs, input, sep, LayoutRenderEval::kSkip, s);
      const auto r0 = renderPinned(c.devs, input, sep, LayoutRenderEval::kSkip, p0);
      const auto r1 = renderPinned(c.devs, input, sep, LayoutRenderEval::kSkip, p1);
      const auto re = renderPinned(c.devs, input, sep, LayoutRenderEval::kSkip, e);

      // The frozen renders must report gliding even at e = 0 or 1. That proves they went through
      // the ramping calls and did not fall back to the path they are compared with.
      const bool holds = windowHolds(r0.blocks, kBlockEngaged | kBlockGliding, 0) &&
                         windowHolds(r1.blocks, kBlockEngaged | kBlockGliding, 0) &&
                         windowHolds(re.blocks, kBlockRampFull, kBlockGliding);
      const double d0 = LayoutRenderEval::maxAbsDiff(r0.lanes, rs.lanes);
      const LayoutRenderEval::BitDiff one = LayoutRenderEval::bitDiff(r1.lanes, re.lanes);
      const double dE = LayoutRenderEval::maxAbsDiff(re.lanes, rs.lanes);
      p.lines.push_back(ReportText::format(
          "%@, sep %.1f, dlg: e pinned at 0 against the shipped path max |Δ| %.2e (≤ 1e-6, every lane, every "
          "delivered sample); e pinned at 1 against the engaged plan %@ (max |Δ| %.2e); the engaged plan against the "
          "shipped path %.3e (> 0: two compositions); the pinned calls ramping and the engaged plan at e = 1 through "
          "the window: %@",
          c.name, sep, d0,
          one.first ? ReportText::format("DIFFERS from delivered %d", *one.first) : std::string("bit for bit"),
          one.max, dE, yesNo(holds)));
      p.worst0 = std::max(p.worst0, d0);
      // worst1 grows only when the bits differ, so it stays untouched while frozen 1 and the free
      // run agree.
      if (one.first) {
        p.oneBits = false;
        p.worst1 = std::max(p.worst1, one.max);
      }
      if (!holds) p.taken = false;
      // Written as a negation so that a NaN difference also clears the flag.
      if (!(dE > 0)) p.differs = false;
      ++p.cases;
    }
  }
  return p;
}

// Each arm is one full render whose allocations and frees are counted from a chosen call onward.
// Arms that need the glide's position first make an uncounted render to find it.
Alloc allocArms() {
  const int n = glideLength();
  // The control shows that the probe does see allocations; without it a count of zero in the arms
  // would prove nothing.
  const LayoutMallocProbe::Control control = LayoutMallocProbe::control();
  const std::vector<LayoutDev> r5 = LayoutRenderEval::five().devs;
  const std::vector<LayoutDev> r4 = LayoutRenderEval::four().devs;
  const LayoutInput prog = LayoutRenderEval::programme("dlg");
  // Cuts the lead from every channel so the cold start meets the programme at once; a channel
  // shorter than the lead becomes empty.
  LayoutInput noLead = prog;
  for (std::vector<float>& ch : noLead.chans)
    ch.erase(ch.begin(), ch.begin() + std::min<std::ptrdiff_t>(LayoutRenderEval::kLeadSamples, std::ptrdiff_t(ch.size())));

  struct Arm {
    std::string name;
    HarnessSelfTest::LayoutMallocs counted;
  };
  std::vector<Arm> arms;
  // Takes the options by value, so switching the count on here does not leak into the option sets
  // that later arms copy.
  auto counted = [&](const std::string& name, const std::vector<LayoutDev>& devs, const LayoutInput& input, int skip,
                     LayoutRenderOpts o, int from) {
    o.mallocCount = true;
    o.mallocFrom = from;
    arms.push_back({name, renderPinned(devs, input, 1.0, skip, o).mallocs});
  };

  LayoutRenderOpts on;
  on.on = true;
  const auto engage = renderPinned(r5, noLead, 1.0, 0, on);
  // lfBlock is an input sample and mallocFrom a call number, hence the division: sample 1,024
  // gives call 2. With no glide found, counting starts at call 0.
  const int engageFrom = engage.lfBlock ? *engage.lfBlock / kCall : 0;
  counted("the engage glide (R5, cold start, from its first call; then engaged)", r5, noLead, 0, on, engageFrom);

  LayoutRenderOpts off = on;
  off.events = {switchAt(kChange, false)};
  counted("the disengage glide (R5, the switch off live, from that call; then shipped)", r5, prog,
          LayoutRenderEval::kSkip, off, kChangeCall);
  LayoutRenderOpts flip = on;
  flip.events = {switchAt(kChange, false), switchAt(kFlipBack, true)};
  counted("a flip mid-glide (R5, Ze's sequence: the switch off live, on again 28 calls later; from the switch-off "
          "call)",
          r5, prog, LayoutRenderEval::kSkip, flip, kChangeCall);

  // Zg's drag lands on the call boundary nearest past half the glide.
  LayoutRenderOpts gain;
  gain.events = {switchAt(kChange, true)};
  // A dry run without the drag: the drag's place depends on the call where the glide starts, which
  // is known only after a render.
  const auto probe = renderPinned(withL3(-70), prog, 1.0, LayoutRenderEval::kSkip, gain);
  std::optional<int> first;
  for (int i = kChangeCall; i < int(probe.blocks.size()); ++i)
    if (has(probe.blocks[std::size_t(i)], kBlockEngaged | kBlockSectorsReady)) {
      first = i;
      break;
    }
  Alloc a;
  if (!first) {
    a.lines.push_back("Zg's allocation arm: the glide never started");
  } else {
    // Rounds up to a multiple of 512: a sum of 1,000 gives 1,024, and a sum of 1,024 stays there.
    const int d = (kCall * *first + n / 2 + kCall - 1) / kCall * kCall;
    LayoutEvent drag;
    drag.at = d;
    drag.devs = withL3(-45);
    gain.events.push_back(drag);
    counted("a lane gaining its row mid-glide (R5 + L3, Zg's sequence: the switch on live, L3 −70° → −45° at e ≈ "
            "0.5; from the switch-on call)",
            withL3(-70), prog, LayoutRenderEval::kSkip, gain, kChangeCall);
  }
  LayoutRenderOpts pinned = on;
  // With e held at 0.5 neither composition drops out, so the counted calls keep ramping without
  // any switch event.
  pinned.rampFreeze = 0.5f;
  counted("ramping, e pinned at 0.5 (R5)", r5, prog, LayoutRenderEval::kSkip, pinned, kPinnedFrom);
  LayoutRenderOpts pinned7 = pinned;
  pinned7.step5 = 7;
  counted("ramping, e pinned at 0.5, every step-5 bit forced on (R5)", r5, prog, LayoutRenderEval::kSkip, pinned7,
          kPinnedFrom);
  counted("ramping, e pinned at 0.5 (R4: the phantom block)", r4, prog, LayoutRenderEval::kSkip, pinned, kPinnedFrom);

  a.hooked = control.hooked && control.allocs > 0;
  a.control = int(control.allocs);
  // Without Zg's glide its arm is not in the list, so the loop below could not fail it; the
  // missing start has to fail the result here.
  a.ok = a.hooked && first.has_value();
  for (const Arm& arm : arms) {
    const HarnessSelfTest::LayoutMallocs& m = arm.counted;
    a.lines.push_back(ReportText::format("%@: %d allocations, %d frees in %d calls", arm.name, m.allocs, m.frees,
                                         m.calls));
    // Requires at least one counted call, because an arm whose first counted call lies past the
    // end of the render would also report zero allocations.
    a.ok = a.ok && m.hooked && m.calls >= 1 && m.allocs == 0 && m.frees == 0;
  }
  return a;
}

}  // namespace CrossfadeEval
