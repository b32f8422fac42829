// The lifecycle tick of one node: presence notice, grade, honesty, lock hysteresis, hold counts.
#include "diagnostics/nodeloop/NodeLoopLife.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace LifeTick {

namespace {

// Gives |v| without overflow: negating v + 1 stays in range even for the lowest 64-bit value, and
// the 1 is added back unsigned. For -300 that is 299 + 1 = 300.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(-(v + 1)) + 1u : uint64_t(v); }

}  // namespace

std::string presenceWord(const Lifecycle::Presence& p) {
  using K = Lifecycle::Presence::Kind;
  switch (p.kind) {
    case K::asleep: return "asleep";
    case K::gone: return "gone";
    case K::answering: return "answering";
    case K::rehoming: return "rehoming";
    case K::never: return "never";
  }
  // Reached only when kind holds a value outside the enumerators above.
  return "never";
}

// rfind with position 0 tests only the start of the badge, so "asleep" further along does not
// count.
std::string gradeWord(const Grade& g) {
  if (g.badge.rfind("asleep", 0) == 0) return "asleep";
  return std::string(toRaw(g.cls));
}

GradeSample sampleFor(const Reading& r) {
  GradeSample s;
  s.conn = "Wi-Fi";
  s.lat = 0;
  s.isNet = true;
  s.node = r.node;
  s.zoneLagMs = r.zoneLagMs;
  s.jitterMs = r.jitterMs;
  return s;
}

// The first match wins: falling asleep has its own notice whatever the old word was, and pairs
// without a special text, such as never to answering, get the plain arrow line.
std::string presenceNotice(const std::string& uid, const std::string& oldWord, const Lifecycle::Presence& p,
                           int64_t silentS) {
  const std::string newWord = presenceWord(p);
  if (newWord == "asleep") return Lifecycle::sleepNotice(uid, silentS);
  if (oldWord == "asleep" && newWord == "answering") return Lifecycle::wakeNotice(uid, silentS);
  if (oldWord == "asleep" && newWord == "gone") return Lifecycle::dropNotice(uid, true, true, silentS);
  if (oldWord == "gone" && newWord == "answering")
    return uid + " answered again after " + std::to_string(silentS) + " s while its seat was held — reseated; no restart.";
  return uid + ": presence " + oldWord + " → " + newWord;
}

// Updates s in place, so the same state must be passed for the same node on each tick. The hold
// counts move only while inHold is true; presence, hysteresis and honesty are tracked before it as
// well.
Outcome step(LifeState& s, const Reading& r, bool inHold, int64_t hold, const std::string& stamp,
             Lifecycle::Time now) {
  Outcome out;
  const std::string suffix = inHold ? "" : " [before the hold]";
  const Lifecycle::Presence& p = r.presence;
  const bool asleep = p.kind == Lifecycle::Presence::Kind::asleep;
  out.asleep = asleep;

  // Presence notice on a change of word.
  if (s.presence && presenceWord(*s.presence) != presenceWord(p)) {
    // Whole seconds, rounded down: 12.9 gives 12. A negative or absent silence counts as 0.
    const int64_t silent = r.silentForS ? int64_t(std::floor(std::max(0.0, *r.silentForS))) : 0;
    const std::string notice = presenceNotice(r.uid, presenceWord(*s.presence), p, silent);
    // The notice is printed in either phase but counted only in the hold, together with its
    // transition, so the two totals stay equal.
    if (inHold) {
      ++s.presenceChanges;
      ++s.notices;
    }
    out.lines.push_back("  " + stamp + " " + notice + suffix);
  }
  // Stored after the comparison; on the first tick there was nothing to compare, so no notice is
  // given.
  s.presence = p;
  if (p.kind == Lifecycle::Presence::Kind::answering) s.lastAnsweredAt = now;

  const Grade g = GradeRules::grade(sampleFor(r));
  const NetNodeTelemetry& t = r.telemetry;

  // Honesty: the grade never claims the array without a deadline lock.
  if (g.link == GradeLink::array && !(t.mode == 2 && magnitude(t.derrUs) < uint64_t(GradeRules::kLockBoundUs))) {
    // Latches: no later tick sets it back to true, and a claim made before the hold counts too.
    s.honest = false;
    out.lines.push_back("  " + stamp + " DISHONEST GRADE: " + r.uid + " says " + g.badge + " with mode " +
                        std::to_string(t.mode) + " derr " + std::to_string(t.derrUs));
  }

  // Debounced lock.
  if (r.seen && !asleep && r.hasMode2Time && (g.link == GradeLink::array || s.hyst.stable.has_value())) {
    // Feeding starts with the first array grade; once a stable verdict exists, other grades are
    // fed as false, which is how a loss can be noticed.
    const auto v = s.hyst.update(g.link == GradeLink::array, r.replySeq, now);
    if (v.changed && s.hyst.stable) {
      if (inHold) {
        ++s.lockFlips;
        ++s.notices;
      }
      const std::string notice = *s.hyst.stable
                                     ? Lifecycle::lockBackNotice(r.uid, magnitude(t.derrUs), v.forS)
                                     : Lifecycle::lockLostNotice(r.uid, magnitude(t.derrUs), v.forS, t.mode);
      out.lines.push_back("  " + stamp + " " + notice + suffix);
    }
  }

  if (inHold) {
    ++s.samples;
    if (asleep) ++s.asleepS;
    if (t.mode == 2 && r.seen) ++s.mode2Samples;
    // Capped at the 32-bit maximum; ticks where the node was not seen leave the worst value alone.
    if (r.seen)
      s.worstDerr = std::max<int64_t>(
          s.worstDerr, int64_t(std::min<uint64_t>(magnitude(t.derrUs), uint64_t(std::numeric_limits<int32_t>::max()))));
    const std::string w = gradeWord(g);
    // Only changes are kept, each with its starting second. Array from second 1 and asleep from 10
    // give two items, whose ends gradeTimeline works out later.
    if (w != s.lastGrade) {
      s.timeline.push_back({hold, w});
      s.lastGrade = w;
    }
  }
  return out;
}

}  // namespace LifeTick
