// Lifecycle rules: presence, lock hysteresis, the join decision and every notice word for word.
#include "model/Lifecycle.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono;
using namespace Lifecycle;

namespace {

// A fixed start makes each interval exact and independent of the real clock.
const Time t0{seconds(1'800'000'000)};
Time at(int s) { return t0 + seconds(s); }

}  // namespace

// The rows pin the order of the rules. A seen node is answering however old its reply, even at 500
// s. Otherwise a silence that is absent or not a number reads never. Below three misses the node
// is rehoming, even after 90 s; from three on, it is asleep under 60 s and gone from exactly 60 s.
TEST(lifecycle, PresenceRows) {
  struct Row {
    const char* name;
    bool seen;
    std::optional<double> silent;
    int misses;
    Presence want;
  };
  // Silence is reported in whole seconds, rounded down, so 59.9 gives asleep(59) and not gone. A
  // negative silence counts as 0. Converting 1e300 or infinity straight to int64 would be
  // undefined in C++, so such values must end at INT64_MAX.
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
      {"two misses unanswered", false, 90.0, 2, Presence::rehoming()},
      {"silence too large for an int64", false, 1e300, 3, Presence::gone(INT64_MAX)},
      {"infinite silence", false, INFINITY, 3, Presence::gone(INT64_MAX)},
      {"silence not a number", false, NAN, 3, Presence::never()},
  };
  for (const auto& r : rows) {
    const Presence got = presence(r.seen, r.silent, r.misses);
    EXPECT_EQ(got, r.want) << r.name << ": " << got.text();
  }
  EXPECT_EQ(Presence::asleep(59).text(), "asleep(silentS: 59)");
  EXPECT_EQ(Presence::gone(60).text(), "gone(silentS: 60)");
  EXPECT_EQ(Presence::rehoming().text(), "rehoming");
}

// update takes the lock state, the number of the reply it came from and the time. A differing
// state is first held as pending; it becomes stable once 5 s have passed since it first appeared
// and a reply with another number has confirmed it.
TEST(lifecycle, LockHysteresisNeedsFiveSecondsAndAFurtherReply) {
  LockHysteresis a, b;
  EXPECT_EQ(a, LockHysteresis{});
  // The first update sets the stable value at once, whether true or false, and does not report it
  // as a change.
  EXPECT_EQ(a.update(true, 10, t0), LockHysteresis::Verdict{});
  b.update(false, 10, t0);
  EXPECT_EQ(a.stable, true);
  EXPECT_EQ(b.stable, false);

  // One bad reply repeated over 8 s never flips.
  for (int k = 1; k <= 8; ++k) EXPECT_FALSE(a.update(false, 11, at(k)).changed) << k;
  EXPECT_EQ(a.stable, true);
  // A good reply clears the pending flip.
  a.update(true, 12, at(9));
  EXPECT_FALSE(a.pendingValue);
  // The pending flip restarts here, with reply 13 at 10 s; the earlier bad spell no longer counts.
  // Reply 14 at 13 s is a further reply but only 3 s in.
  EXPECT_FALSE(a.update(false, 13, at(10)).changed);
  EXPECT_FALSE(a.update(false, 14, at(13)).changed);
  EXPECT_EQ(a.stable, true);
  // Reply 14 comes a second time, yet the flip goes through: the number is compared with reply 13,
  // which opened the pending flip, not with the update just before. 15 - 10 gives forS 5.
  const auto flip = a.update(false, 14, at(15));
  EXPECT_EQ(flip, (LockHysteresis::Verdict{true, 5})) << flip.text();
  EXPECT_EQ(a.stable, false);
  EXPECT_FALSE(a.pendingValue || a.pendingSince || a.pendingSeq);

  // The same reply never counts twice; a further one completes the flip.
  LockHysteresis c;
  c.update(true, 1, t0);
  c.update(false, 2, at(1));
  // 29 s have passed, but reply 2 is the one that opened the pending flip. Reply 3 completes it at
  // 31 s, and the 30 s reported run from 1 s.
  EXPECT_FALSE(c.update(false, 2, at(30)).changed);
  EXPECT_EQ(c.stable, true);
  EXPECT_EQ(c.update(false, 3, at(31)), (LockHysteresis::Verdict{true, 30}));
  // Regaining the lock follows the same law.
  c.update(true, 4, at(40));
  // Pending since 40 s: at 43 s only 3 s have passed, at 48 s it is 8 and the lock is back.
  EXPECT_FALSE(c.update(true, 5, at(43)).changed);
  EXPECT_EQ(c.update(true, 6, at(48)), (LockHysteresis::Verdict{true, 8}));
  EXPECT_EQ(c.stable, true);

  // With 8 s probes the flip lands on the second bad reply.
  LockHysteresis d;
  d.update(true, 1, t0);
  EXPECT_FALSE(d.update(false, 2, at(8)).changed);
  // The time runs from the first bad reply at 8 s, not from the last good one at 0, so forS is 8
  // and not 16.
  EXPECT_EQ(d.update(false, 3, at(16)), (LockHysteresis::Verdict{true, 8}));

  // Just under 5 s is not enough, whatever the reply; forS is floored.
  LockHysteresis e;
  e.update(true, 1, t0);
  e.update(false, 2, at(0));
  EXPECT_FALSE(e.update(false, 3, t0 + milliseconds(4999)).changed);
  // 7.9 s is reported as 7.
  EXPECT_EQ(e.update(false, 4, t0 + milliseconds(7900)), (LockHysteresis::Verdict{true, 7}));

  EXPECT_EQ((LockHysteresis::Verdict{true, 5}).text(), "Verdict(changed: true, forS: 5)");
  EXPECT_EQ(LockHysteresis::Verdict{}.text(), "Verdict(changed: false, forS: 0)");
}

TEST(lifecycle, JoinDecisionTable) {
  // Four flags in four bits cover all 16 combinations. For example, 7 is live, in video mode,
  // video-safe and not a member, which gives queue; 3 lacks the video-safe bit and gives park.
  for (int bits = 0; bits < 16; ++bits) {
    const bool live = bits & 1, videoMode = bits & 2, videoSafe = bits & 4, member = bits & 8;
    const JoinAction got = joinAction(live, videoMode, videoSafe, member);
    JoinAction want;
    // A stopped array or a device that is already a member settles it first, whatever the video
    // flags say.
    if (!live || member) {
      want = JoinAction::none;
    } else if (!videoMode) {
      want = JoinAction::restartNow;
    } else {
      want = videoSafe ? JoinAction::queue : JoinAction::park;
    }
    EXPECT_EQ(got, want) << live << videoMode << videoSafe << member;
    // States the main rule apart from the table above: video mode may not restart the array, and
    // outside video mode nothing is queued or parked.
    if (videoMode) {
      EXPECT_NE(got, JoinAction::restartNow);
    } else {
      EXPECT_TRUE(got == JoinAction::none || got == JoinAction::restartNow);
    }
  }
  EXPECT_EQ(toString(JoinAction::none), "none");
  EXPECT_EQ(toString(JoinAction::restartNow), "restartNow");
  EXPECT_EQ(toString(JoinAction::queue), "queue");
  EXPECT_EQ(toString(JoinAction::park), "park");
}

TEST(lifecycle, ParkableOnlyRoutedAwakeNonZoneUnsafeDevices) {
  // Runs through all statuses so that a new one in the list is tested too. The first check meets
  // the other three conditions and lets the status decide; each check after it breaks one of them,
  // which must rule parking out even for an awake device.
  for (DeviceStatus status : allDeviceStatuses) {
    const bool awake = status == DeviceStatus::connected || status == DeviceStatus::ready;
    EXPECT_EQ(parkable(false, true, status, false), awake) << toRaw(status);
    EXPECT_FALSE(parkable(true, true, status, false)) << "video-safe " << toRaw(status);
    EXPECT_FALSE(parkable(false, false, status, false)) << "unrouted " << toRaw(status);
    EXPECT_FALSE(parkable(false, true, status, true)) << "zone " << toRaw(status);
  }
}

// Optional parts of a sentence appear only when their value says something. A drop without a known
// silence has no "no answer" tail, and a rejoin after 0 s leaves the duration out just as a
// missing one does. Mode 1 in the lost-lock notice replaces the error figure with "fill-steered,
// no deadline".
TEST(lifecycle, NoticesWordForWord) {
  // Each pair holds the built notice and the expected text. restartNotice joins names and classes
  // by position, and empty lists leave just the opening and the ellipsis. The transport word is
  // matched exactly: "Ethernet" adds the closing sentence about the wired path, "ethernet" does
  // not. In dropNotice, the other speakers are mentioned only when the first flag is true; the
  // second then tells whether any are left to carry the sound.
  const std::pair<std::string, std::string> cases[] = {
      {queuedNotice("Den", "best effort"), "Den will join at the next start (video mode is on) — best effort."},
      {restartNotice({"Den", "Pi"}, {"array", "zone"}), "Restarting the array to include Den (array), Pi (zone)\u2026"},
      {restartNotice({}, {}), "Restarting the array to include \u2026"},
      {sleepNotice("S23 Ultra", 26),
       "S23 Ultra went quiet and is resting; it plays again on its own when it answers — silent 26 s, stream "
       "withheld, not cut; lost after 60 s."},
      {sleepNotice("kitchen2", 26, false), "kitchen2 went quiet after 26 s without an answer; it is not in the array."},
      {wakeNotice("S23 Ultra", 34), "S23 Ultra is back and playing again; no restart needed — answered after 34 s."},
      {wakeNotice("S23 Ultra", 34, false), "S23 Ultra answers again after 34 s; it is not in the array."},
      {dropNotice("S23 Ultra", true, true, 61),
       "S23 Ultra dropped out; the other speakers carry its sound and its place is kept 90 s while it reconnects — "
       "no answer for 61 s."},
      {dropNotice("JBL Flip 7", true, false, std::nullopt),
       "JBL Flip 7 dropped out and it was the only speaker; its place is kept 90 s while it reconnects."},
      {dropNotice("JBL Flip 7", false, true, std::nullopt),
       "JBL Flip 7 dropped out; its place is kept 90 s while it reconnects."},
      {dropNotice("JBL Flip 7", false, false, 3),
       "JBL Flip 7 dropped out; its place is kept 90 s while it reconnects — no answer for 3 s."},
      {releaseNotice("S23 Ultra", 90, true),
       "S23 Ultra did not come back, so its place was released and the mix was rebuilt without it — no one else's "
       "share changed; waited 90 s."},
      {releaseNotice("S23 Ultra", 90, false), "S23 Ultra did not come back, so its place was released — waited 90 s."},
      {rejoinNotice("twk-node", "Wi-Fi", "192.168.1.7", 26, false),
       "twk-node is back on Wi-Fi at 192.168.1.7 after 26 s — its stream follows."},
      {rejoinNotice("twk-node", "Ethernet", "192.168.1.9", std::nullopt, true),
       "twk-node moved to Ethernet at 192.168.1.9 — its stream follows."},
      {rejoinNotice("twk-node", "Wi-Fi", "192.168.1.7", 0, false),
       "twk-node is back on Wi-Fi at 192.168.1.7 — its stream follows."},
      {followFailedNotice("twk-node", "192.168.1.3:41100", "192.168.1.7"),
       "twk-node's sound did not follow it to its new address; restart the array to move it — still aimed at "
       "192.168.1.3:41100 5 s after the move to 192.168.1.7."},
      {lockLostNotice("twk-node", 2400, 8, 2),
       "twk-node slipped out of sync and is paused for lip-sync; it rejoins on its own — \u00b12400 \u00b5s for 8 s."},
      {lockLostNotice("twk-node", 0, 5, 1),
       "twk-node slipped out of sync and is paused for lip-sync; it rejoins on its own — fill-steered, no deadline, "
       "for 5 s."},
      {lockBackNotice("twk-node", 120, 8),
       "twk-node is back in sync and back in the array; no restart needed — \u00b1120 \u00b5s for 8 s."},
      {zoneQueuedNotice("Kitchen", 85),
       "Kitchen will join at the next start as a zone, 85 ms behind the array (video mode is on — the film's sound "
       "is not cut for another room)."},
      {deliveryHoleNotice("Pi", 212, 221, 2, "Ethernet"),
       "Pi paused: its audio arrived late and it ran dry (\u2248212 ms), then played on by itself — the path, not the "
       "speaker; the lock held (221 underruns, hole 2 this session). It is wired, so the pause is on this "
       "computer\u2019s Wi-Fi or the router."},
      {deliveryHoleNotice("Pi", 212, 221, 2, "Wi-Fi"),
       "Pi paused: its audio arrived late and it ran dry (\u2248212 ms), then played on by itself — the path, not the "
       "speaker; the lock held (221 underruns, hole 2 this session)."},
      {deliveryHoleNotice("Pi", 212, 221, 2, "ethernet"),
       "Pi paused: its audio arrived late and it ran dry (\u2248212 ms), then played on by itself — the path, not the "
       "speaker; the lock held (221 underruns, hole 2 this session)."},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
    // A notice has to stay on one line, including those joined from several literals above.
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
  // The dash in every notice is the em dash (U+2014), never a hyphen.
  EXPECT_NE(wakeNotice("x", 1).find("\u2014"), std::string::npos);
}
