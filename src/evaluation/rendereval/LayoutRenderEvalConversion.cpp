/*
 * Checks the stage-to-angle rule, and checks that lane state carried over a transition leaves no
 * trace in the output. storeConversion probes a rule at chosen points and on a grid, gathers
 * failures as text and folds them into one verdict with the default-slot lines. carriedFloors
 * renders each scenario twice from the same events, the second time with state cleared at the
 * transition, and fills a Carried that passes() judges and carriedLine() prints. The two halves
 * share no state; prefix() shortens the programme for the second.
 */
#include "evaluation/rendereval/LayoutRenderEvalConversion.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "evaluation/layout/LayoutGPos.hpp"
#include "model/StageAzimuth.hpp"
#include "platform/ReportText.hpp"

namespace LayoutRenderEval {

namespace {

constexpr double kYouX = 0.50, kYouY = 0.68;       // the store's default listener point
constexpr double kReservedY = 0.72;                // autoPlace's reserved listener point (0.50, 0.72)
using HarnessSelfTest::kBlockEngagedPath;

// The shortest decimal text that reads back as the same double.
std::string shortest(double d) {
  // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so 64
  // suffice and the error code need not be read. to_chars writes no terminator, hence the string
  // is built up to r.ptr.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

struct Slot {
  const char* name;
  std::vector<Role> roles;
};

}  // namespace

std::vector<double> gridX() {
  std::vector<double> xs;
  for (int k = 0; k < 25; ++k) {
    const double x = std::fma(double(k), 0.04, 0.02);
    // k = 12 gives 0.5, straight ahead of the listener, where the sign of the angle would hang on
    // rounding. The tolerance catches it even if the sum is not exactly 0.5, and 24 columns
    // remain.
    if (std::fabs(x - 0.5) > 1e-9) xs.push_back(x);
  }
  return xs;
}

std::vector<double> gridY() {
  std::vector<double> ys;
  // The rows run from 0.04 to 0.64, all short of the listener's 0.68, so every grid point lies
  // ahead of the listener.
  for (int k = 0; k < 11; ++k) ys.push_back(std::fma(double(k), 0.06, 0.04));
  return ys;
}

Conv storeConversion() { return storeConversion(StageAzimuth::degrees); }

Conv storeConversion(const AzimuthRule& rule) {
  std::vector<std::string> errors;
  for (double d : {0.05, 0.2, 0.45}) {
    for (double w : {3.0, 8.0}) {
      // The negated form of the comparison makes a NaN from the rule count as an error; a plain
      // "greater than" test would let it through.
      if (!(std::fabs(rule(0.5 + d, kYouY, kYouX, kYouY, w) - 90) <= 1e-9)) errors.push_back("+90 at d " + shortest(d));
      if (!(std::fabs(rule(0.5 - d, kYouY, kYouX, kYouY, w) + 90) <= 1e-9)) errors.push_back("−90 at d " + shortest(d));
    }
    // The point shares the listener's x, so the lateral offset is exactly 0 and a much tighter
    // bound than for the abeam points can be asked.
    if (!(std::fabs(rule(0.5, kYouY - d, kYouX, kYouY, 5)) <= 1e-12)) errors.push_back("0° ahead at " + shortest(d));
  }
  bool grid = true;
  for (double x : gridX()) {
    for (double y : gridY()) {
      const double a5 = rule(x, y, kYouX, kYouY, 5), a9 = rule(x, y, kYouX, kYouY, 9);
      // Left of 0.5 must read negative and the rest must not, and widths 5 and 9 must give the
      // same angle. One failing point spoils the whole grid.
      if ((a5 < 0) != (x < 0.5) || !(std::fabs(a5 - a9) <= 1e-9)) grid = false;
    }
  }
  if (!grid) errors.push_back("sign or width");

  Conv c;
  c.ok = grid && errors.empty();
  std::string verdict = "yes";
  if (!c.ok) {
    verdict = "NO (";
    for (size_t i = 0; i < errors.size(); ++i) verdict += (i ? ", " : "") + errors[i];
    verdict += ")";
  }
  // The two slot angles are constants, not results of the rule passed in. They follow from the
  // offset (−0.30, 0.34) between the slot and the listener: atan(0.30 / 0.34) = 41.42°.
  c.headline = ReportText::format(
      "abeam ∓90° (3 offsets × 2 widths), 0° ahead, − = left and the room width cancelling on a %@ grid, the default "
      "L slot (0.20, 0.34) from YOU (0.50, %.2f) %+.2f° and its mirror %+.2f°, nil with the switch off / not dragged / "
      "a zone: %@",
      "25 × 11", kYouY, -41.42366562500265, 41.423665625002656, verdict);

  const Slot slots[] = {{"L", {Role::L}},   {"R", {Role::R}},   {"C", {Role::C}},
                        {"L+R", {Role::L, Role::R}}, {"L+C+R", {Role::L, Role::C, Role::R}},
                        {"RL", {Role::RL}}, {"RR", {Role::RR}}, {"SUB", {Role::SUB}}};
  for (const Slot& s : slots) {
    // The optional is dereferenced unchecked, so each role set in the table above must have a
    // place target.
    const LayoutGPos::Point p = *LayoutGPos::placeTarget({s.roles});
    c.lines.push_back(ReportText::format(
        "default slot %@ at (%.2f, %.2f): %+.2f° from the default YOU (0.50, %.2f), %+.2f° from autoPlace's reserved "
        "listener point (%.2f, %.2f)",
        s.name, p.x, p.y, rule(p.x, p.y, kYouX, kYouY, 5), kYouY, rule(p.x, p.y, kYouX, kReservedY, 5), kYouX,
        kReservedY));
  }
  return c;
}

LayoutInput prefix(const LayoutInput& input, int n) {
  LayoutInput out;
  for (const auto& ch : input.chans) {
    // A negative n counts as 0, and a channel shorter than n is kept whole.
    out.chans.emplace_back(ch.begin(), ch.begin() + long(std::min(ch.size(), size_t(std::max(0, n)))));
  }
  return out;
}

// The dirty test keeps a scenario from passing emptily: had the named device carried no state,
// clearing it would change nothing and the renders would agree anyway. An unset reengaged means
// the scenario does not check it and counts as a pass.
bool Carried::passes() const {
  return !first && max == 0 && engagedBefore && std::count(dirty.begin(), dirty.end(), mustBeDirty) > 0 &&
         reengaged.value_or(true);
}

bool lastCallsEngaged(const std::vector<uint8_t>& blocks) {
  const size_t n = std::min<size_t>(blocks.size(), 50);
  return std::all_of(blocks.end() - long(n), blocks.end(), [](uint8_t b) { return (b & kBlockEngagedPath) == kBlockEngagedPath; });
}

std::vector<Carried> carriedFloors() {
  // 298,496 samples are 583 calls of 512, long enough to leave many calls after the last event at
  // 144,896.
  const LayoutInput input = prefix(programme("dlg"), 298496);
  const std::vector<LayoutDev> r5 = five().devs;
  // Rebuilds R5 with one device swapped in place, so the order of the others holds; without a
  // replacement the device is dropped.
  auto replaced = [&](const std::string& uid, std::optional<LayoutDev> by) {
    std::vector<LayoutDev> out;
    for (const LayoutDev& d : r5) {
      if (d.uid != uid) out.push_back(d);
      else if (by) out.push_back(*by);
    }
    return out;
  };
  std::vector<LayoutDev> canonical = replaced("L2", dev("L2", Role::L, -30));
  for (LayoutDev& d : canonical) {
    if (d.uid == "R2") d = dev("R2", Role::R, 30);
  }
  const std::vector<LayoutDev> withoutL2 = replaced("L2", std::nullopt);
  std::vector<LayoutDev> plusL3 = r5;
  plusL3.push_back(dev("L3", Role::L, -45));
  const std::vector<LayoutDev> movedL2 = replaced("L2", dev("L2", Role::L, -10));

  auto ev = [](int at) {
    LayoutEvent e;
    e.at = at;
    return e;
  };
  auto off = [&](int at, bool restart) {
    LayoutEvent e = ev(at);
    e.on = false;
    e.restart = restart;
    return e;
  };
  auto devs = [&](int at, const std::vector<LayoutDev>& list, bool restart) {
    LayoutEvent e = ev(at);
    e.devs = list;
    e.restart = restart;
    return e;
  };
  auto failed = [&](int at, std::set<std::string> set) {
    LayoutEvent e = ev(at);
    e.failed = std::move(set);
    return e;
  };
  // Scenario F needs both changes in one event: L2 moves and the switch, off since 120,320, comes
  // back on. The gap is 24,576 samples, or 48 calls.
  LayoutEvent back = devs(144896, movedL2, false);
  back.on = true;

  // transition indexes events and marks where the reference render clears state; it is used
  // unchecked and must be in range. at is the sample position printed for that event.
  struct Scenario {
    const char* id;
    const char* name;
    std::vector<LayoutDev> devs;
    std::vector<LayoutEvent> events;
    size_t transition;
    std::set<std::string> cleared;
    const char* mustBeDirty;
    int at;
    bool reengage;
  };
  // Event positions are multiples of the 512-frame call: 120,320 = 235 × 512, and 121,344 comes
  // two calls later, which is the "absent for two calls" of D and E.
  const std::vector<Scenario> scenarios = {
      {"A", "engaged → switch off, live (same front end, no gap)", r5, {off(120320, false)}, 0, {"*"}, "C", 120320, false},
      {"B", "engaged → Stop/Start → switch off", r5, {off(120320, true)}, 0, {"*"}, "C", 120320, false},
      {"C", "engaged → Stop/Start → a canonical plan (switch on; L2/R2 drawn at ∓30°)", r5,
       {devs(120320, canonical, true)}, 0, {"*"}, "C", 120320, false},
      {"D", "engaged → L2 absent for two calls → returns in a canonical plan", r5,
       {devs(120320, withoutL2, false), devs(121344, canonical, false)}, 1, {"L2"}, "L2", 121344, false},
      {"E", "engaged J3 (R5 + L3 −45°) → L3 absent for two calls (R5 stays engaged) → L3 returns engaged", plusL3,
       {devs(120320, r5, false), devs(121344, plusL3, false)}, 1, {"L3"}, "L3", 121344, true},
      {"F", "engaged → switch off → switch on with L2 moved to −10° (re-engages: no stale weights)", r5,
       {off(120320, false), back}, 0, {"*"}, "L2", 120320, true},
      {"G", "engaged → L2 fails over (the gate closes) → switch off → L2 heals", r5,
       {failed(120320, {"L2"}), off(121344, false), failed(122368, {})}, 0, {"*"}, "C", 120320, false},
  };

  std::vector<Carried> out;
  for (const Scenario& s : scenarios) {
    LayoutRenderOpts test;
    test.on = true;
    test.events = s.events;
    // The reference is copied after the events are set and differs from the test in the cleared
    // set alone, so a difference in output can come from nothing but carried state.
    LayoutRenderOpts reference = test;
    reference.events[s.transition].clear = s.cleared;
    const auto t = HarnessSelfTest::layoutRenderEx(s.devs, input, 1, {}, 0, LayoutLeg::all, {}, 0, true, false, test);
    const auto r =
        HarnessSelfTest::layoutRenderEx(s.devs, input, 1, {}, 0, LayoutLeg::all, {}, 0, true, false, reference);
    const BitDiff d = bitDiff(t.lanes, r.lanes);
    Carried c;
    c.id = s.id;
    c.name = s.name;
    c.max = d.max;
    c.first = d.first;
    c.at = s.at;
    // The dirty list comes from the uncleared render. If the transition was not recorded the list
    // stays empty and passes() fails.
    if (s.transition < t.dirtyAt.size()) c.dirty = t.dirtyAt[s.transition];
    c.mustBeDirty = s.mustBeDirty;
    // Call 234 is the last one before the first event at call 235; requiring 236 entries makes
    // sure the render got past that event.
    c.engagedBefore = t.blocks.size() >= 236 && (t.blocks[234] & kBlockEngagedPath) == kBlockEngagedPath;
    if (s.reengage) c.reengaged = lastCallsEngaged(t.blocks);
    out.push_back(std::move(c));
  }
  return out;
}

std::string carriedLine(const Carried& c) {
  std::string dirty;
  for (size_t i = 0; i < c.dirty.size(); ++i) dirty += (i ? "," : "") + c.dirty[i];
  // The last clause appears just for scenarios that check re-engagement, E and F; for the others
  // reengaged is unset and prints nothing.
  return ReportText::format(
      "%@ %@: test vs hand-cleared reference %@ (max |Δ| %.2e); carried engaged state at the transition (sample %d) on "
      "%@; kernel on the engaged path before it: %@%@",
      c.id, c.name, c.first ? "DIFFER from delivered sample " + std::to_string(*c.first) : "bit for bit from the first sample",
      c.max, c.at, dirty.empty() ? "none" : dirty, c.engagedBefore ? "yes" : "NO",
      !c.reengaged ? "" : *c.reengaged ? "; back on the engaged path by the end: yes" : "; back on the engaged path by the end: NO");
}

}  // namespace LayoutRenderEval
