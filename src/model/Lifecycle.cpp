/*
 * Classifies a member's silence, debounces a node's sync lock, picks what a joining device
 * triggers, and words the sentences shown for such events. The presence, join and parking rules
 * depend on their arguments alone; the only state carried between calls sits in the LockHysteresis
 * object, which its owner feeds reply by reply. The notice functions measure nothing: they take
 * finished figures and choose wording by flags and by which optionals are set. For a playback
 * hole, holeNotice chooses between the two more specific notices.
 */
#include "model/Lifecycle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Lifecycle {

namespace {

std::string str(std::int64_t v) { return std::to_string(v); }

// The parts may be views of temporaries such as str() results: those live until the end of the
// caller's full expression, after the copy made here.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

// ---- presence ----

std::string Presence::text() const {
  switch (kind) {
    case Kind::asleep: return "asleep(silentS: " + str(silentS) + ")";
    case Kind::gone: return "gone(silentS: " + str(silentS) + ")";
    case Kind::answering: return "answering";
    case Kind::rehoming: return "rehoming";
    case Kind::never: return "never";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "never";
}

// The order of the checks decides: an answer beats everything, then a missing time, then too few
// misses. With 2 misses, even 300 s of silence is still rehoming; with 3, 59.9 s gives asleep(59)
// and 60.0 s gives gone(60). A negative silence, as from a clock set back, ends as asleep(0).
Presence presence(bool seen, std::optional<double> silentFor, int misses) {
  if (seen) return Presence::answering();
  // A silence that is not a number carries no figure at all.
  if (!silentFor || std::isnan(*silentFor)) return Presence::never();
  if (misses < kMissesBeforeSilent) return Presence::rehoming();
  const double silence = *silentFor;
  // Whole seconds, clamped to what an int64 holds (an absurd clock reading must not overflow).
  const double floored = std::floor(std::max(silence, 0.0));
  // Just under 2^63 (about 9.22e18), so the cast below it is defined; larger values and infinity
  // become the int64 maximum.
  constexpr double kMax = 9.2e18;
  const std::int64_t n =
      floored >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(floored);
  return silence < kGoneAfterSeconds ? Presence::asleep(n) : Presence::gone(n);
}

// ---- lock hysteresis ----

std::string LockHysteresis::Verdict::text() const {
  return std::string("Verdict(changed: ") + (changed ? "true" : "false") + ", forS: " + str(forS) + ")";
}

// A value that differs from stable becomes a candidate, and later readings either age it or
// discard it. Example: stable is true, then false arrives with reply 7 at 0 s; false with reply 8
// at 5.4 s flips stable and returns {true, 5}, whereas reply 7 read again at 5.4 s changes
// nothing.
LockHysteresis::Verdict LockHysteresis::update(bool locked, std::int64_t replySeq, Time at) {
  // The first reading is adopted at once and not reported as a change.
  if (!stable) {
    stable = locked;
    return {};
  }
  // One reading that agrees with stable drops the candidate, so a flapping lock starts its 5 s
  // from zero each time.
  if (locked == *stable) {
    pendingValue.reset();
    pendingSince.reset();
    pendingSeq.reset();
    return {};
  }
  // Time and reply number are recorded only when the candidate appears; refreshing them on later
  // readings would keep the hold from ever completing.
  if (!pendingValue || *pendingValue != locked || !pendingSince) {
    pendingValue = locked;
    pendingSince = at;
    pendingSeq = replySeq;
    return {};
  }
  const double held = std::chrono::duration<double>(at - *pendingSince).count();
  // Both conditions are needed: the elapsed time alone could be met by reading one old reply
  // repeatedly.
  if (held >= kHoldSeconds && pendingSeq != replySeq) {
    stable = locked;
    pendingValue.reset();
    pendingSince.reset();
    pendingSeq.reset();
    return {true, static_cast<std::int64_t>(std::floor(held))};
  }
  return {};
}

// ---- joining ----

std::string_view toString(JoinAction action) {
  switch (action) {
    case JoinAction::none: return "none";
    case JoinAction::restartNow: return "restartNow";
    case JoinAction::queue: return "queue";
    case JoinAction::park: return "park";
  }
  return "none";
}

// videoSafe matters only while video mode is on; otherwise a live non-member leads to a restart
// either way.
JoinAction joinAction(bool live, bool videoMode, bool videoSafe, bool member) {
  if (!live || member) return JoinAction::none;
  if (!videoMode) return JoinAction::restartNow;
  return videoSafe ? JoinAction::queue : JoinAction::park;
}

// The status test excludes two states rather than listing the accepted ones, so a state added to
// DeviceStatus would count as parkable.
bool parkable(bool videoSafe, bool routed, DeviceStatus status, bool isZone) {
  return routed && !isZone && !videoSafe && status != DeviceStatus::asleep && status != DeviceStatus::lost;
}

// ---- notices ----

std::string queuedNotice(std::string_view name, std::string_view badge) {
  return joined({name, " will join at the next start (video mode is on) — ", badge, "."});
}

std::string restartNotice(const std::vector<std::string>& names, const std::vector<std::string>& badges) {
  std::string list;
  // Names and badges pair up by index; entries beyond the shorter list are left out.
  const std::size_t count = std::min(names.size(), badges.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i) list += ", ";
    list += names[i] + " (" + badges[i] + ")";
  }
  return "Restarting the array to include " + list + "\u2026";
}

std::string sleepNotice(std::string_view name, std::int64_t silentS, bool inArray) {
  if (!inArray) return joined({name, " went quiet after ", str(silentS), " s without an answer; it is not in the array."});
  // The 60 s here is fixed text, separate from kGoneAfterSeconds, so a change to one needs the
  // same change to the other.
  return joined({name, " went quiet and is resting; it plays again on its own when it answers — silent ",
                 str(silentS), " s, stream withheld, not cut; lost after 60 s."});
}

std::string wakeNotice(std::string_view name, std::int64_t silentS, bool inArray) {
  if (!inArray) return joined({name, " answers again after ", str(silentS), " s; it is not in the array."});
  return joined({name, " is back and playing again; no restart needed — answered after ", str(silentS), " s."});
}

// The others flag is read only when live. The 90 s is part of the wording, not a value taken from
// a timer.
std::string dropNotice(std::string_view name, bool live, bool others, std::optional<std::int64_t> silentS) {
  const std::string tail = silentS ? " — no answer for " + str(*silentS) + " s" : "";
  const std::string_view kept = "its place is kept 90 s while it reconnects";
  if (live && others) {
    return joined({name, " dropped out; the other speakers carry its sound and ", kept, tail, "."});
  }
  if (live) return joined({name, " dropped out and it was the only speaker; ", kept, tail, "."});
  return joined({name, " dropped out; ", kept, tail, "."});
}

std::string releaseNotice(std::string_view name, std::int64_t seatS, bool others) {
  // Each variant brings its own leading space and closing full stop, because joined adds no
  // separators.
  const std::string rest = others ? " and the mix was rebuilt without it — no one else's share changed; waited " +
                                        str(seatS) + " s."
                                  : " — waited " + str(seatS) + " s.";
  return joined({name, " did not come back, so its place was released", rest});
}

std::string rejoinNotice(std::string_view name, std::string_view transport, std::string_view ip,
                         std::optional<std::int64_t> silentS, bool upgrade) {
  // A silence of 0 s, or none at all, leaves the phrase out.
  const std::string after = silentS && *silentS >= 1 ? " after " + str(*silentS) + " s" : "";
  return joined({name, upgrade ? " moved to " : " is back on ", transport, " at ", ip, after,
                 " — its stream follows."});
}

std::string followFailedNotice(std::string_view name, std::string_view streamAt, std::string_view movedTo) {
  return joined({name, "'s sound did not follow it to its new address; restart the array to move it — still aimed at ",
                 streamAt, " 5 s after the move to ", movedTo, "."});
}

std::string lockLostNotice(std::string_view name, std::uint64_t derrUs, std::int64_t forS, int mode) {
  // The servo error is printed only for mode 2; in other modes derrUs is ignored.
  const std::string figure = mode == 2 ? "±" + std::to_string(derrUs) + " µs for " + str(forS) + " s"
                                       : "fill-steered, no deadline, for " + str(forS) + " s";
  return joined({name, " slipped out of sync and is paused for lip-sync; it rejoins on its own — ", figure, "."});
}

std::string lockBackNotice(std::string_view name, std::uint64_t derrUs, std::int64_t forS) {
  return joined({name, " is back in sync and back in the array; no restart needed — ±", std::to_string(derrUs),
                 " µs for ", str(forS), " s."});
}

std::string zoneQueuedNotice(std::string_view name, std::int64_t lagMs) {
  return joined({name, " will join at the next start as a zone, ", str(lagMs),
                 " ms behind the array (video mode is on — the film's sound is not cut for another room)."});
}

std::string deliveryHoleNotice(std::string_view name, std::int64_t holeMs, std::int64_t underruns,
                               std::int64_t count, std::optional<std::string_view> transport) {
  std::string out = joined({name, " paused: its audio arrived late and it ran dry (≈", str(holeMs),
                            " ms), then played on by itself — the path, not the speaker; the lock held (",
                            str(underruns), " underruns, hole ", str(count), " this session)."});
  // The match is exact: any other transport text, or none, leaves out the hint about the wired
  // path.
  if (transport && *transport == "Ethernet") {
    out += " It is wired, so the pause is on this computer\u2019s Wi-Fi or the router.";
  }
  return out;
}

std::string nodeStoppedNotice(std::string_view name, std::int64_t stoppedMs, std::int64_t underruns,
                              std::int64_t count) {
  // Rounds to the nearest second and falls back to milliseconds when that gives zero: 1499 ms
  // reads "1 s", 500 ms also "1 s", and 499 ms stays "499 ms".
  const std::int64_t seconds = (stoppedMs + 500) / 1000;
  const std::string length = seconds >= 1 ? str(seconds) + " s" : str(stoppedMs) + " ms";
  return joined({name, " paused: ", name, "’s computer stopped running it for ≈", length,
                 " (the node program was stopped, or the computer slept or stalled) — the node’s computer, "
                 "not the path; it plays on now (",
                 str(underruns), " underruns, hole ", str(count), " this session)."});
}

// A present stoppedMs wins even when it is 0, and holeMs and transport then go unused.
std::string holeNotice(std::string_view name, std::int64_t holeMs, std::int64_t underruns, std::int64_t count,
                       std::optional<std::string_view> transport, std::optional<std::int64_t> stoppedMs) {
  return stoppedMs ? nodeStoppedNotice(name, *stoppedMs, underruns, count)
                   : deliveryHoleNotice(name, holeMs, underruns, count, transport);
}

}  // namespace Lifecycle
