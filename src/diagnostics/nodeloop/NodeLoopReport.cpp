// Judging and report texts of the closed-loop node instrument.
#include "diagnostics/nodeloop/NodeLoopReport.hpp"

namespace NodeLoopReport {

namespace {

std::string dec(int64_t v) { return std::to_string(v); }
const char* boolText(bool b) { return b ? "true" : "false"; }
// Unsigned |v|, defined even for the lowest 64-bit value, whose plain negation would overflow.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(-(v + 1)) + 1u : uint64_t(v); }

std::string fillRange(const Fill& f) { return dec(f.min) + "…" + dec(f.max); }

// Differences of two 64-bit fills are taken in 128 bits, so an unsampled fill cannot overflow.
std::string text(__int128 x) {
  // Handled apart because the loop below would leave zero without digits.
  if (x == 0) return "0";
  const bool negative = x < 0;
  std::string digits;
  while (x != 0) {
    // The remainder takes the sign of x, so each digit is negated rather than x, which also works
    // for the lowest 128-bit value. For -120 the digits arrive as 0, 2, 1 and each goes in front,
    // giving "120" before the sign.
    const int d = int(x % 10);
    digits.insert(digits.begin(), char('0' + (d < 0 ? -d : d)));
    x /= 10;
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

const std::vector<std::string>& counterKeys() {
  static const std::vector<std::string> keys = {"underruns", "drops", "dups",      "slams",
                                                "resets",    "gaps",  "concealed", "healed"};
  return keys;
}

std::string counterChange(const std::string& key, int64_t now, int64_t base) {
  const std::string label = key == "drops" ? "servo skips (frames)" : key;
  return label + " +" + dec(now - base);
}

std::string gradeTimeline(const std::vector<LifeState::Item>& items, int64_t lastHold) {
  if (items.empty()) return "(no samples)";
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    // An item ends one second before the next begins, so the items must be in rising order of t.
    // With starts at 1 and 10 and lastHold 12, the ranges are 1…9 and 10…12.
    const int64_t end = k + 1 < items.size() ? items[k + 1].t - 1 : lastHold;
    if (k) out += ", ";
    out += items[k].cls + " " + dec(items[k].t) + "…" + dec(end) + " s";
  }
  return out;
}

std::string scenarioSuffix(const std::optional<std::string>& scenario) {
  return scenario ? " (scenario " + *scenario + ")" : std::string();
}

std::optional<std::string> holdCheck(const HoldSample& s, int64_t second, int64_t boundUs, bool keyed,
                                     int64_t authBaseline) {
  const NetNodeTelemetry& t = s.telemetry;
  // The sign test comes first because a negative bound cast to unsigned would turn huge and admit
  // nearly any error. The comparison is strict: 300 µs fails a bound of 300.
  const bool inBound = boundUs > 0 && magnitude(t.derrUs) < uint64_t(boundUs);
  // Signing must match the run both ways, so a signed node fails a run without a key. The
  // rejection count must equal its baseline exactly, so earlier rejections do not count against
  // the node.
  const bool ok = t.mode == 2 && inBound && s.clockLocked && s.isSigned == keyed && t.rejAuth == authBaseline;
  if (ok) return std::nullopt;
  return "FAIL: " + s.uid + " at +" + dec(second) + " s: mode " + dec(t.mode) + ", derr " + dec(t.derrUs) +
         " µs, locked " + boolText(s.clockLocked) + ", signed " + boolText(s.isSigned) + ", rej_auth " +
         dec(t.rejAuth) + " — " + s.statusLine;
}

// The same lock test as holdCheck, without the signing and rejection conditions but requiring that
// the node was seen.
bool endsLocked(bool seen, const NetNodeTelemetry& t, int64_t boundUs, bool clockLocked) {
  return seen && t.mode == 2 && boundUs > 0 && magnitude(t.derrUs) < uint64_t(boundUs) && clockLocked;
}

// Needs a non-null life. The checks do not stop at the first failure: each adds its own line, so
// one verdict can list several.
Verdict impairedVerdict(const NodeEnd& n) {
  Verdict v;
  const LifeState& s = *n.life;
  const NetNodeTelemetry& t = n.telemetry;
  const bool locked = endsLocked(n.seen, t, n.boundUs, n.clockLocked);
  v.lines.push_back("  " + n.uid + ": " + (n.impaired ? "OBSERVED (impaired)" : "judged (unimpaired)") +
                    " — grade over the hold: " + gradeTimeline(s.timeline, n.secondsHeld) + "; mode 2 in " +
                    dec(s.mode2Samples) + "/" + dec(s.samples) + " s, asleep " + dec(s.asleepS) + " s, worst |derr| " +
                    dec(s.worstDerr) + " µs; presence transitions " + dec(s.presenceChanges) + ", lock flips " +
                    dec(s.lockFlips) + ", lifecycle notices " + dec(s.notices) + ", sender notices " +
                    dec(s.senderNotices) + "; grade honest: " + (s.honest ? "yes" : "NO") +
                    "; ends locked: " + (locked ? "yes" : "no") + " (streaming " + boolText(n.streaming) + ")");
  auto fail = [&v](std::string line) {
    v.lines.push_back(std::move(line));
    v.pass = false;
  };
  // Applies to impaired nodes too: impairment excuses a lost lock, not a false claim.
  if (!s.honest) fail("FAIL: " + n.uid + " claimed array while not deadline-locked");
  // Holes are reported for any node but fail only an unimpaired one.
  if (t.deliveryHoles >= 1) {
    v.lines.push_back("  " + n.uid + ": delivery holes " + dec(t.deliveryHoles) + ", last ≈ " + dec(t.lastHoleMs) +
                      " ms (" + dec(t.lastHoleUnderruns) + " underruns)");
    if (!n.impaired) fail("FAIL: " + n.uid + " is unimpaired but saw " + dec(t.deliveryHoles) + " delivery hole(s)");
  }
  // Both counts come from the hold alone, so changes during acquisition do not fail an unimpaired
  // node here.
  const int64_t transitions = s.presenceChanges + s.lockFlips;
  if (!n.impaired && transitions >= 1)
    fail("FAIL: " + n.uid + " is unimpaired but its presence or lock verdict moved (" + dec(s.presenceChanges) +
         " / " + dec(s.lockFlips) + ") — a storm or a wedge");
  // LifeTick::step raises notices once with each presence change or lock flip, so one presence
  // change and two flips require three notices. This holds for impaired nodes as well. Any new
  // transition kind must be added to both sides.
  if (s.notices != transitions)
    fail("FAIL: " + n.uid + ": " + dec(s.notices) + " notices for " + dec(transitions) + " transitions");
  // Judged on the final readings only; a node may lose its lock during the hold and still meet
  // this.
  if (n.mustEndLocked && !locked)
    fail("FAIL: " + n.uid + " must end locked (the return law) but is seen " + boolText(n.seen) + " mode " +
         dec(t.mode) + " derr " + dec(t.derrUs) + " locked " + boolText(n.clockLocked));
  return v;
}

// Needs at least one node, and a fill for each uid at the same index; with no uids the last index
// would wrap.
Verdict zoneFillCheck(const std::vector<std::string>& uids, const std::vector<Fill>& fills, int64_t lag) {
  Verdict v;
  const std::size_t z = uids.size() - 1;
  for (std::size_t i = 0; i < uids.size(); ++i)
    v.lines.push_back("  " + uids[i] + ": fill over the hold " + fillRange(fills[i]) + " ms" +
                      (i == z ? " (zone, lag " + dec(lag) + " ms)" : std::string(" (array)")));
  // Pairing opposite extremes gives the widest difference the two ranges allow. A zone at
  // 2010…2040 ms and node 0 at 20…50 ms give 1960…2020 ms, which holds a lag of 2000 ms because it
  // lies within 1900…2100.
  const __int128 lo = __int128(fills[z].min) - fills[0].max;
  const __int128 hi = __int128(fills[z].max) - fills[0].min;
  const bool holds = lo >= lag - 100 && hi <= lag + 100;
  v.lines.push_back("  zone fill − array fill: " + text(lo) + "…" + text(hi) + " ms (lag " + dec(lag) + " ms) — " +
                    (holds ? "holds the lag" : "NOT the lag"));
  v.pass = holds;
  return v;
}

// With fewer than two nodes there is nothing to compare, so the fill lines are given and the
// verdict stays a pass.
Verdict jitterFillCheck(const std::vector<JitterNode>& nodes, bool zone) {
  Verdict v;
  for (const auto& n : nodes) {
    std::string line = "  " + n.uid + ": fill over the hold " + fillRange(n.fill) + " ms (margin " + dec(n.marginMs) + " ms";
    if (n.zoneLagMs) line += ", zone lag " + dec(*n.zoneLagMs) + " ms";
    v.lines.push_back(line + ")");
  }
  if (nodes.size() >= 2) {
    const JitterNode& last = nodes.back();
    const JitterNode& first = nodes.front();
    // The last node's own margin, plus its lag in a zone run; an absent lag counts as 0. A margin
    // of 200 ms and a lag of 2000 ms expect 2200 ms, accepting 2100…2300. Node 0's margin is not
    // subtracted.
    const int64_t expected = last.marginMs + (zone ? last.zoneLagMs.value_or(0) : 0);
    const __int128 lo = __int128(last.fill.min) - first.fill.max;
    const __int128 hi = __int128(last.fill.max) - first.fill.min;
    const bool holds = lo >= expected - 100 && hi <= expected + 100;
    v.lines.push_back("  last fill − first fill: " + text(lo) + "…" + text(hi) + " ms (margin " + dec(last.marginMs) +
                      " ms" + (zone ? " + lag" : "") + ") — " + (holds ? "holds the margin" : "NOT the margin"));
    v.pass = holds;
  }
  return v;
}

// A failure gives only the scenario as a suffix; a pass lists its facts inside the parentheses in
// a fixed order, for example "RESULT: NODE_LOOP PASS (2 nodes, signed, jitter +200 ms)".
std::string resultLine(const ResultFacts& f) {
  if (!f.pass) return "RESULT: NODE_LOOP FAIL" + scenarioSuffix(f.scenario);
  std::string line = "RESULT: NODE_LOOP PASS (" + std::to_string(f.nodes) + " nodes";
  if (f.keyed) line += ", signed";
  if (f.zoneLagMs) line += ", zone +" + dec(*f.zoneLagMs) + " ms";
  if (f.jitterPinned) {
    // A pin of 0 is still a pin and is named, while an unpinned run says nothing about jitter. For
    // 1 or more, the figure printed is the last node's margin, not the pinned value.
    if (*f.jitterPinned >= 1)
      line += ", jitter +" + dec(f.lastJitterMarginMs) + " ms";
    else
      line += ", jitter pinned 0";
  }
  if (f.impaired > 0) line += ", " + std::to_string(f.impaired) + " impaired observed";
  if (f.scenario) line += ", scenario " + *f.scenario;
  return line + ")";
}

}  // namespace NodeLoopReport
