// The grading rule: link class, then detail and badge by link class, then the overrides
// (lost, parked, scene newcomer, link hold), else the texts of the link class.
#include "model/Grade.hpp"

#include <cctype>

#include "platform/Text.hpp"

namespace GradeRules {

namespace {

// |v| without overflow for the most negative value.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(-(v + 1)) + 1u : uint64_t(v); }

std::string dec(int64_t v) { return std::to_string(v); }

// The word usually stands in mid-sentence, so "Wired" loses its capital; names such as "Wi-Fi"
// keep their spelling.
std::string transportWord(const GradeSample& s) { return s.conn == "Wired" ? std::string("wired") : s.conn; }

std::string capitalised(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the cast.
  if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::string pathSentence(const GradeSample& s) {
  // The word opens the sentence here, so the capital that transportWord took from "Wired" is put
  // back.
  std::string p = capitalised(transportWord(s)) + " path reported by the system at " + dec(s.lat) + " ms";
  if (s.micArrivalMs) p += Text::format(" and measured by the mic (arrival +%.0f ms)", *s.micArrivalMs);
  return p;
}

// The limit is in characters, not bytes: "·", "±" and "µ" each take more than one byte in UTF-8.
bool fits(const std::string& badge) { return Text::characterCount(badge) <= kBadgeMaxChars; }

std::string joinInts(const std::vector<int>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += dec(values[i]);
  }
  return out;
}

}  // namespace

GradeLink linkClass(const GradeSample& s) {
  // Zones are settled before anything else, so one that does not answer is still a zone and grade
  // must check for that itself.
  if (s.isNet && s.zoneLagMs) return GradeLink::zone;
  // Tested before latency: Bluetooth is best effort even at 20 ms.
  if (s.conn == "Bluetooth") return GradeLink::bestEffort;
  // The bound itself still passes: 40 ms is array, 41 ms is best effort.
  if (!s.isNet) return s.lat > kArrayBoundMs ? GradeLink::bestEffort : GradeLink::array;
  // The lock bound is exclusive and needs mode 2: an error of -999 µs is array and 1000 µs is
  // steering. In any other mode even a zero error means steering.
  if (s.node && s.node->seen)
    return magnitude(s.node->derrUs) < uint64_t(kLockBoundUs) && s.node->mode == 2 ? GradeLink::array
                                                                                      : GradeLink::steering;
  // Covers both a node without telemetry and one whose telemetry says it is not seen.
  return GradeLink::unseen;
}

// Works in order: class the link, build the detail d and badge b, let the first matching override
// return, else word the result by link class. The overrides quote d, so the detail must be built
// before them.
Grade grade(const GradeSample& s) {
  const GradeLink link = linkClass(s);
  const std::string w = transportWord(s);
  // Shown after "±", so the sign is dropped: -420 becomes "420".
  const std::string e = s.node ? std::to_string(magnitude(s.node->derrUs)) : std::string("0");
  const std::string f = dec(s.node ? s.node->fillMs : 0);
  const std::string z = dec(s.zoneLagMs.value_or(0));
  const int64_t j = s.jitterMs;
  const bool asleep = s.node && s.node->silentS.has_value();
  const std::string silent = asleep ? dec(*s.node->silentS) : std::string();
  const bool zoneSeen = s.node && s.node->seen;

  // Step 2: detail and badge.
  std::string d, b;
  switch (link) {
    case GradeLink::array:
      if (s.isNet) {
        d = "deadline-locked, ±" + e + " µs";
        // A margin below 1 ms is left out of the detail and the badge alike.
        if (j >= 1) d += ", +" + dec(j) + " ms margin";
        const std::string m = j >= 1 ? " · +" + dec(j) + " ms" : std::string();
        b = "array · locked, ±" + e + " µs" + m;
        // With an error of 420 µs and a margin of 12 ms the full badge has 32 characters, over the
        // limit of 26. "locked · ±420 µs · +12 ms" has 25 and is used; a margin of 1000 ms would
        // make it 27, so the margin goes too.
        if (!fits(b)) {
          b = "locked · ±" + e + " µs" + m;
          if (!fits(b)) b = "locked · ±" + e + " µs";
        }
      } else {
        d = w + ", " + dec(s.lat) + " ms";
        b = "array · " + w + ", " + dec(s.lat) + " ms";
        if (!fits(b)) b = "array · " + dec(s.lat) + " ms";
      }
      break;
    case GradeLink::bestEffort:
      // Bluetooth got its class without regard to latency, so its texts quote no milliseconds.
      if (s.conn == "Bluetooth") {
        d = "Bluetooth, jitter unbounded";
        b = "best effort · Bluetooth";
      } else {
        d = w + ", " + dec(s.lat) + " ms";
        b = "best effort · " + w + ", " + dec(s.lat) + " ms";
        // "best effort · wired, 45 ms" is exactly 26 characters and stays; with "Built-in" it
        // would be 29, so the transport word is dropped.
        if (!fits(b)) b = "best effort · " + dec(s.lat) + " ms";
      }
      break;
    case GradeLink::steering:
      d = "fill-steered, " + f + " ms";
      b = "steering · " + f + " ms";
      break;
    case GradeLink::unseen:
      // A silence time tells a node that stopped answering from one with no such record, and the
      // two get different advice below.
      if (asleep) {
        d = "asleep, silent " + silent + " s";
        b = "asleep · " + silent + " s";
      } else {
        d = "node not answering";
        b = "unseen · not answering";
      }
      break;
    case GradeLink::zone:
      if (zoneSeen) {
        d = "+" + z + " ms";
        b = "zone · +" + z + " ms";
      } else {
        d = "not answering, +" + z + " ms";
        b = "zone · not answering";
      }
      break;
  }

  // Step 3: overrides (the label doubles as badge).
  auto overridden = [&](GradeClass cls, std::string label, std::string reason) {
    return Grade{cls, link, label, label, std::move(reason)};
  };
  // The first match wins: a member both lost and parked is shown as lost.
  if (s.lost)
    return overridden(GradeClass::lost, "lost · reconnecting…",
                      "Dropped from the system (last measured " + d +
                          ") — its seat is held for 90 s while it reconnects; nothing to do unless it stays gone.");
  if (s.parked)
    return overridden(GradeClass::parked, "parked · video mode",
                      "Video mode parked it to keep lip-sync (" + d + ") — it restores when video mode ends.");
  if (s.sceneName)
    return overridden(GradeClass::held, "held · new to scene",
                      "Joined after scene “" + *s.sceneName + "” was set (" + d +
                          "), so it stays unused — add it from the Scenes menu, or route it by hand.");
  if (s.linkHold) {
    const auto& h = *s.linkHold;
    const std::string u = Text::format("%.1f", h.usedMbps);
    const std::string g = Text::format("%.1f", h.budgetMbps);
    const std::string k = Text::format("%.1f", h.needMbps);
    // With cut lanes, needMbps is worded as the rate of the lighter 2-channel stream; without
    // them, as what the speaker itself needs. The two cases also call for different remedies.
    if (!h.cutLanes.empty())
      return overridden(GradeClass::held, "held · link budget",
                        "This computer’s Wi-Fi is nearly full at " + u + " of " + g +
                            " Mbps: only a lighter 2-channel stream (" + k + " Mbps) fits, and lanes " +
                            joinInts(h.cutLanes) +
                            " are routed — they would go silent. Unroute those lanes, free a speaker, or raise the "
                            "limit in Engineer; then use it from the Scenes menu.");
    return overridden(GradeClass::held, "held · link budget",
                      "This computer’s Wi-Fi is full at " + u + " of " + g + " Mbps and this speaker needs " + k +
                          " Mbps — free a speaker, or raise the limit in Engineer; then use it from the Scenes menu.");
  }

  // A node that answers with nothing routed to it is not steering towards a lock: nothing is
  // streamed to it to lock to.
  if (s.unrouted && link == GradeLink::steering)
    return overridden(GradeClass::held, "unrouted · answering",
                      "The node answers, but no channel is routed to it, so the array streams nothing to it "
                      "— route a channel to it to play it in the array.");

  // Step 4: by link class.
  const std::string tail = "— nominal alignment, no calibration chirp, never parked by video mode; music only, not for video.";
  // Only samples that no override claimed get this far, so here the grade class follows the link
  // class one to one.
  switch (link) {
    case GradeLink::array:
      if (s.isNet) {
        std::string r = "The node reports deadline playout with ±" + e +
                        " µs servo error — inside the 1 ms lock, so it holds sample sync and stays in for video.";
        if (j >= 1)
          r += " Its +" + dec(j) + " ms jitter margin is part of the alignment (the array waits for it, in phase).";
        // The label is built from d and so keeps the margin even when the badge had to drop it.
        return Grade{GradeClass::array, link, "array · " + d, b, r};
      }
      return Grade{GradeClass::array, link, "array · " + d, b,
                   pathSentence(s) + " — inside the " + dec(kArrayBoundMs) +
                       " ms array bound, so it holds sample sync and stays in for video."};
    case GradeLink::bestEffort:
      if (s.conn == "Bluetooth")
        return Grade{GradeClass::bestEffort, link, "best effort · Bluetooth", b,
                     "Bluetooth: its jitter is unbounded and cannot be measured from here — the pilot tracker "
                     "follows it, and video mode parks it."};
      return Grade{GradeClass::bestEffort, link, "best effort · " + d, b,
                   pathSentence(s) + " — over the " + dec(kArrayBoundMs) +
                       " ms array bound, so the pilot tracker follows it, and video mode parks it."};
    case GradeLink::steering:
      return Grade{GradeClass::steering, link, "steering · " + d, b,
                   "The node answers but is fill-steered (" + f +
                       " ms buffer), not deadline-locked yet — it can wander ±5 ms; the lock reports once the array "
                       "streams to it, and video mode parks it until then."};
    case GradeLink::unseen:
      // The class and label stay "unseen" for a sleeping node; only the badge and the detail say
      // "asleep".
      if (asleep)
        return Grade{GradeClass::unseen, link, "unseen · " + d, b,
                     "The node answered " + silent +
                         " s ago and has missed its probes since — its stream is withheld, not cut, and resumes on "
                         "its next answer; after 60 s it is treated as lost (seat held 90 s more)."};
      return Grade{GradeClass::unseen, link, "unseen · node not answering", b,
                   "The node is not answering probes — check it is powered and on the network; it re-joins when "
                   "it answers at its listed address, or when a paired node says hello from a new one (each start "
                   "does)."};
    case GradeLink::zone:
      // Both branches quote the lag, since it is set for the zone whether or not the node answers
      // now.
      if (zoneSeen)
        return Grade{GradeClass::zone, link, "zone · " + d, b,
                     "A zone: it plays the same programme " + z + " ms behind the array by design " + tail};
      return Grade{GradeClass::zone, link, "zone · " + d, b,
                   "A zone (not answering probes right now): when it answers it plays the same programme " + z +
                       " ms behind the array by design " + tail};
  }
  // Each link class returned above; this only gives the function a result for a value outside the
  // enum.
  return Grade{};
}

std::map<std::string, std::string> gradeDict(const Grade& g) {
  // The badge and link class stay out of the result. The map sorts its keys, so iteration gives
  // cls, label, reason.
  return {{"cls", std::string(toRaw(g.cls))}, {"label", g.label}, {"reason", g.reason}};
}

}  // namespace GradeRules
