/*
 * Holds the lifecycle rules against fixed inputs and returns each check's result as an Outcome: a
 * pass flag and a text that lists the failures or sums up what held. Failures are gathered in a
 * list, so one run shows as many broken rules as it can. The join check compares the decision with
 * a second statement of the law over all inputs, and the presence check walks a table before it
 * reads grades, notices and a packed address. The lock check feeds numbered, timed replies to
 * debouncers that remember earlier ones, so its steps depend on their order.
 */
#include "diagnostics/harness/app/HarnessChecksLifecycle.hpp"
#include "diagnostics/common/TextMatch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/Grade.hpp"
#include "model/Lifecycle.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/text/MonoTextWidth.hpp"
#include "platform/Text.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::boolean;
using Lifecycle::JoinAction;
using Lifecycle::Presence;

namespace {

// substr clamps the length, so a text shorter than the lead compares unequal instead of reading
// past its end. An empty lead matches every text.
bool beginsWith(std::string_view text, std::string_view lead) { return text.substr(0, lead.size()) == lead; }
bool oneLine(std::string_view text) { return !contains(text, "\n"); }

// The grade badge of a locked array member, as the notices quote it.
constexpr char kNoticeName[] = "S23 Ultra";
constexpr char kLockedBadge[] = "array · locked, ±59 µs";

// The badge bounds of the stage: 26 characters and 160 pt in the 10 pt monospaced font.
constexpr std::size_t kBadgeChars = 26;
constexpr double kBadgeMaxPoints = 160.0;

// The law the join decision must keep.
JoinAction wantedJoin(bool live, bool video, bool safe, bool member) {
  // The order of the tests is the law. Without a live session, or for a node that is already a
  // member, the other flags do not count. Of the 16 input rows, 12 give none, 2 give restartNow,
  // and one each gives queue and park: live with video on, not a member and not safe is the park
  // row.
  if (!live || member) return JoinAction::none;
  if (!video) return JoinAction::restartNow;
  return safe ? JoinAction::queue : JoinAction::park;
}

// A network node graded by its own telemetry ("Wi-Fi node", 176 ms, no zone).
GradeSample nodeSample(GradeSample::NodeSample node) {
  // The link values are the same for each caller, so two grades made from this sample can differ
  // only through the node telemetry. Callers fill NodeSample by position, which ties their braces
  // to the order of its fields.
  GradeSample s;
  s.conn = "Wi-Fi node";
  s.lat = 176;
  s.isNet = true;
  s.node = node;
  s.jitterMs = 0;
  return s;
}

}  // namespace

// Walks all 2 × 2 × 2 × 2 = 16 input rows instead of picked cases, so a change to joinAction that
// moves even one row away from wantedJoin is reported together with its inputs.
Outcome midFilmRule() {
  std::vector<std::string> failures;
  int rows = 0;
  for (bool live : {false, true}) {
    for (bool video : {false, true}) {
      for (bool safe : {false, true}) {
        for (bool member : {false, true}) {
          ++rows;
          const JoinAction got = Lifecycle::joinAction(live, video, safe, member);
          const JoinAction want = wantedJoin(live, video, safe, member);
          if (got != want) {
            failures.push_back("live " + boolean(live) + " video " + boolean(video) + " safe " + boolean(safe) +
                               " member " + boolean(member) + ": " + std::string(Lifecycle::toString(got)) +
                               " want " + std::string(Lifecycle::toString(want)));
          }
        }
      }
    }
  }

  const std::string q = Lifecycle::queuedNotice(kNoticeName, kLockedBadge);
  const std::string r = Lifecycle::restartNotice({kNoticeName}, {kLockedBadge});
  // The expected opening of the restart notice ends inside the badge's first word, which proves
  // that the badge follows the name in brackets. The search for the ± figure then proves that the
  // rest of the badge was not cut off.
  const bool noticesOk = oneLine(q) && oneLine(r) && contains(q, "will join at the next start (video mode is on)") &&
                         contains(q, "±59 µs") && beginsWith(r, "Restarting the array to include S23 Ultra (array") &&
                         contains(r, "±59 µs");
  if (!noticesOk) failures.push_back("notices '" + q + "' / '" + r + "'");

  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  return {true, std::to_string(rows) + " rows: none / restartNow / queue / park as the law " +
                    "says; video off never queues or parks, video on never " +
                    "restarts; notices one line with the badge",
          {}};
}

// Each numbered part adds its own failure text and none returns early, so a wrong presence row
// does not hide a wrong notice further down.
Outcome sleepVersusLost() {
  std::vector<std::string> failures;

  // 1. Presence rows: (name, seen, silent, misses, wanted).
  struct Row {
    // An empty silent means that no silence figure exists, which is not the same as zero seconds.
    // The wanted value carries its seconds too, so a right state with a wrong figure still fails.
    const char* name;
    bool seen;
    std::optional<double> silent;
    int misses;
    Presence want;
  };
  // The rows sit on the edges of the rule. Being seen wins over any silence, even 500 s. For an
  // unseen node 59.9 s is asleep with 59, cut and not rounded, while 60.0 s is already gone. A
  // silence of -3 s counts as 0, and an unseen node with no misses is rehoming, not asleep.
  const Row rows[] = {
      {"answering", true, 0.5, 0, Presence::answering()},
      {"answering, old reply", true, 500.0, 0, Presence::answering()},
      {"never answered", false, std::nullopt, 7, Presence::never()},
      {"adopt flip (rehoming)", false, 0.2, 0, Presence::rehoming()},
      {"two misses, still seen", true, 17.0, 2, Presence::answering()},
      {"three misses at 26 s", false, 26.0, 3, Presence::asleep(26)},
      {"asleep at 59.9 s", false, 59.9, 4, Presence::asleep(59)},
      {"gone at 60.0 s", false, 60.0, 4, Presence::gone(60)},
      {"gone at 120 s", false, 120.0, 12, Presence::gone(120)},
      {"negative clock", false, -3.0, 3, Presence::asleep(0)},
  };
  for (const Row& row : rows) {
    const Presence got = Lifecycle::presence(row.seen, row.silent, row.misses);
    if (!(got == row.want)) failures.push_back(std::string(row.name) + ": " + got.text());
  }

  // 2. The asleep grade and its badge's width in the badge font.
  const Grade asleep = GradeRules::grade(nodeSample({false, 2, 59, 150, 34}));
  // The width is optional because the font may not be there to measure with. The test below
  // therefore checks badgeWidth before it reads the value.
  const std::optional<double> badgeWidth = MonoTextWidth::width(asleep.badge);
  // The length bound counts characters, not bytes: the middle dot takes two bytes in UTF-8, so
  // "asleep · 34 s" is 13 characters in 14 bytes. The 34 comes from the last value of the sample.
  const bool asleepOk = asleep.cls == GradeClass::unseen && asleep.link == GradeLink::unseen &&
                        asleep.badge == "asleep · 34 s" && asleep.label == "unseen · asleep, silent 34 s" &&
                        contains(asleep.reason, "34 s ago") && contains(asleep.reason, "withheld, not cut") &&
                        contains(asleep.reason, "after 60 s") && contains(asleep.reason, "90 s") &&
                        endsWith(asleep.reason, ".") && Text::characterCount(asleep.badge) <= kBadgeChars &&
                        badgeWidth && *badgeWidth <= kBadgeMaxPoints;
  if (!asleepOk) failures.push_back("asleep grade '" + asleep.label + "' / '" + asleep.badge + "'");
  // A missing font gives two failures, since asleepOk is false without a width. This second text
  // tells that cause apart from a badge that is really too wide.
  if (!badgeWidth) failures.push_back(MonoTextWidth::missingFont());

  // 3. A node that never reported a silence figure.
  const Grade dark = GradeRules::grade(nodeSample({false, 1, 0, 0, std::nullopt}));
  if (dark.badge != "unseen · not answering") failures.push_back("dark badge");

  // 4. The nine notices, in this order.
  const std::vector<std::string> notices = {
      Lifecycle::sleepNotice(kNoticeName, 26),
      Lifecycle::wakeNotice(kNoticeName, 34),
      Lifecycle::dropNotice(kNoticeName, true, true, 61),
      Lifecycle::dropNotice("JBL Flip 7", true, false, std::nullopt),
      Lifecycle::dropNotice("JBL Flip 7", false, true, std::nullopt),
      Lifecycle::releaseNotice(kNoticeName, 90, true),
      Lifecycle::rejoinNotice("twk-node", "Wi-Fi", "192.168.1.7", 26, false),
      Lifecycle::rejoinNotice("twk-node", "Ethernet", "192.168.1.9", std::nullopt, true),
      Lifecycle::followFailedNotice("twk-node", "192.168.1.3:41100", "192.168.1.7"),
  };
  // The checks below address notices by position, so an entry added in the middle of the list
  // shifts every index after it. New notices belong at the end, or the indices must move with
  // them.
  const auto& n = notices;
  // One flag gathers all the text checks and stays false once any of them fails. The report then
  // says only "notice text", without telling which notice was wrong.
  bool textOk = true;
  for (const std::string& notice : n) textOk = textOk && oneLine(notice) && Text::characterCount(notice) < 200;
  textOk = textOk && contains(n[0], "silent 26 s") && contains(n[0], "withheld, not cut") &&
           contains(n[0], "lost after 60 s");
  textOk = textOk && contains(n[1], "after 34 s") && contains(n[1], "no restart");
  textOk = textOk && contains(n[2], "no answer for 61 s") && contains(n[2], "kept 90 s") &&
           contains(n[2], "other speakers carry its sound");
  // The two flags given to dropNotice choose the sentence. Both true speaks of other speakers
  // carrying the sound, true then false calls it the only speaker, and false then true must not
  // mention other speakers at all.
  textOk = textOk && contains(n[3], "only speaker") && contains(n[3], "kept 90 s");
  textOk = textOk && !contains(n[4], "other speakers") && contains(n[4], "kept 90 s");
  textOk = textOk && contains(n[5], "90 s") && contains(n[5], "no one else's share changed");
  // The rejoin sentences are compared whole, so a change of punctuation fails here too. With a
  // silence of 26 s the node "is back on" its link "after 26 s"; with the move flag set and no
  // silence it "moved to" the link and no duration is given.
  textOk = textOk && n[6] == "twk-node is back on Wi-Fi at 192.168.1.7 after 26 s — its stream follows.";
  textOk = textOk && n[7] == "twk-node moved to Ethernet at 192.168.1.9 — its stream follows.";
  textOk = textOk && contains(n[8], "5 s after the move to 192.168.1.7") && contains(n[8], "restart the array");
  if (!textOk) failures.push_back("notice text");

  // 5. How three of them begin.
  const bool leadsOk = beginsWith(n[2], "S23 Ultra dropped out;") && beginsWith(n[0], "S23 Ultra went quiet") &&
                       beginsWith(n[8], "twk-node's sound did not follow");
  if (!leadsOk) failures.push_back("notice leads");

  // 6. The sender's address word: the address bytes as they lie in memory (bits 0–31), the
  // port in network order (bits 32–47), the valid flag (bit 48).
  in_addr address{};
  // inet_pton returns 1 only when the text was converted, so both 0 and -1 count as failure and
  // addressBits then stays zero.
  const bool converted = ::inet_pton(AF_INET, "192.168.1.7", &address) == 1;
  std::uint32_t addressBits = 0;
  // Copying the bytes keeps them in network order whatever the host's byte order, which is what
  // the word's low half needs.
  if (converted) std::memcpy(&addressBits, &address.s_addr, sizeof addressBits);
  // Both parts are widened to 64 bits before they are joined, because shifting a 32-bit value by
  // 32 is undefined. On a little-endian host port 41100, 0xA08C, becomes 0x8CA0 through htons and
  // lands in bits 32–47.
  const std::uint64_t word = std::uint64_t(addressBits) | (std::uint64_t(htons(41100)) << 32) | (1ull << 48);
  const std::string decoded = NetNodeSender::decodeAddress(word);
  if (!converted || decoded != "192.168.1.7:41100") failures.push_back("address decode '" + decoded + "'");

  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  // The count of presence rows is written into this text by hand, unlike the count of notices, so
  // a row added to the table needs an edit here as well.
  return {true, "10 presence rows (asleep < 60 s ≤ gone; the adopt flip re-homes; never-answered stays unseen), "
                "the asleep grade (unseen · '" +
                    asleep.badge + "', not video-safe, reason names 60 s / 90 s / withheld), " +
                    std::to_string(notices.size()) + " notices one line with their numbers, address word → " +
                    decoded,
          {}};
}

// Binds the real update to the shared law. The debouncer is passed by reference, so what one reply
// changes is still there for the next.
Outcome lockHysteresis() {
  return lockHysteresisWith(
      [](Lifecycle::LockHysteresis& lock, bool locked, std::int64_t replySeq, Lifecycle::Time at) {
        return lock.update(locked, replySeq, at);
      });
}

// Taking the update as a parameter lets the same law be run over another debouncer step. Debouncer
// a serves steps 1 to 4 and c steps 5 to 7, each going on from the state the step before left, so
// those steps cannot be reordered or run alone.
Outcome lockHysteresisWith(const LockUpdate& update) {
  using Lifecycle::LockHysteresis;
  using std::chrono::seconds;
  // A fixed start makes every time an offset in whole seconds, so the result does not depend on
  // the clock or on how fast the check runs.
  const Lifecycle::Time t0{seconds(1'800'000'000)};
  const auto at = [&](int s) { return t0 + seconds(s); };
  std::vector<std::string> failures;
  LockHysteresis a, b, c, d;

  // 1. The first sample is taken at once.
  update(a, true, 10, t0);
  update(b, false, 10, t0);
  // Comparing with an engaged optional tells "no sample taken yet" apart from "sampled as not
  // locked".
  if (a.stable != std::optional<bool>(true) || b.stable != std::optional<bool>(false)) {
    failures.push_back("first sample");
  }

  // 2. One bad reply seen eight times never flips.
  int changed = 0;
  // Reply 11 is offered from 1 s to 8 s. That is 7 s of bad state, longer than the 5 s hold, so
  // only the repeated reply number keeps the lock from flipping.
  for (int k = 1; k <= 8; ++k) changed += update(a, false, 11, at(k)).changed ? 1 : 0;
  if (changed != 0 || a.stable != std::optional<bool>(true)) {
    failures.push_back("single bad STAT parked (" + std::to_string(changed) + ")");
  }

  // 3. A good reply clears the pending flip.
  update(a, true, 12, at(9));
  // Without the good reply at 9 s the pending flip would date from 1 s, and reply 13 would
  // complete it here after 9 s. Cleared, it starts anew at 10 s, and reply 14 at 13 s is only 3 s
  // in.
  const bool c10 = update(a, false, 13, at(10)).changed;
  const bool c13 = update(a, false, 14, at(13)).changed;
  if (c10 || c13 || a.stable != std::optional<bool>(true)) failures.push_back("cleared pending");

  // 4. Held 5 s and confirmed by a further reply: the flip.
  const LockHysteresis::Verdict flip = update(a, false, 14, at(15));
  if (!flip.changed || flip.forS != 5 || a.stable != std::optional<bool>(false)) {
    failures.push_back("flip at 5 s (" + flip.text() + ")");
  }

  // 5. The same reply never counts twice.
  update(c, true, 1, t0);
  update(c, false, 2, at(1));
  const bool same = update(c, false, 2, at(30)).changed;
  if (same || c.stable != std::optional<bool>(true)) failures.push_back("same reply counted");

  // 6. A further reply completes it.
  const LockHysteresis::Verdict further = update(c, false, 3, at(31));
  if (!further.changed || further.forS != 30 || c.stable != std::optional<bool>(false)) {
    failures.push_back("further reply (" + further.text() + ")");
  }

  // 7. Regaining the lock follows the same law.
  update(c, true, 4, at(40));
  // Three seconds after reply 4 is too early even with a new reply. Reply 6 at 48 s completes the
  // change with 48 - 40 = 8 s.
  const LockHysteresis::Verdict early = update(c, true, 5, at(43));
  const LockHysteresis::Verdict regain = update(c, true, 6, at(48));
  if (early.changed || !regain.changed || regain.forS != 8 || c.stable != std::optional<bool>(true)) {
    failures.push_back("regain (" + early.text() + " / " + regain.text() + ")");
  }

  // 8. With probes every 8 s the flip lands on the second bad reply.
  update(d, true, 1, t0);
  const bool first = update(d, false, 2, at(8)).changed;
  const LockHysteresis::Verdict second = update(d, false, 3, at(16));
  if (first || !second.changed || second.forS != 8) failures.push_back("8 s cadence");

  // 9. The lock notices name the servo error and the duration.
  const std::string lost = Lifecycle::lockLostNotice("twk-node", 2400, 8, 2);
  const std::string back = Lifecycle::lockBackNotice("twk-node", 120, 8);
  const bool lockOk = oneLine(lost) && contains(lost, "±2400 µs for 8 s") &&
                      beginsWith(lost, "twk-node slipped out of sync") && contains(lost, "paused for lip-sync") &&
                      contains(lost, "rejoins on its own — ±2400") && contains(back, "±120 µs for 8 s") &&
                      contains(back, "back in the array");
  if (!lockOk) failures.push_back("lock notices");

  // 10. A fill-steered node has no servo error to name.
  const std::string steered = Lifecycle::lockLostNotice("twk-node", 0, 5, 1);
  // An error of zero must not be printed as "±0". The notice puts the fill-steered wording in its
  // place and still gives the duration.
  if (contains(steered, "±0") || !contains(steered, "fill-steered, no deadline, for 5 s") ||
      !contains(steered, "paused for lip-sync")) {
    failures.push_back("fill-steered notice");
  }

  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  return {true, "first sample immediate; one bad STAT over 8 × 1 s never flips; a good STAT clears; flip at ≥ 5 s + "
                "a further reply (forS " +
                    std::to_string(flip.forS) +
                    "); same reply never counts; regain symmetric; 8 s kicks park at the 2nd bad STAT; notices name "
                    "the derr",
          {}};
}

}  // namespace HarnessChecks
