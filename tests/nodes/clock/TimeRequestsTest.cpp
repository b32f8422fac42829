// When a stream asks its node for the time (NodeTimeRequests): quick groups whose quickest reply
// the fit takes until it is locked and after a stall, one request a second once locked; and what
// that gives through the link whose every packet waits, on an injected clock (clock_sim).
#include "nodes/clock/TimeRequests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "support/ClockFitSim.hpp"
#include "support/WifiClockPath.hpp"
#include "support/WifiLink.hpp"

namespace {

constexpr double kS = 1'000'000;
constexpr double kAskFromUs = 1000 * kS;
constexpr double kNodeOffsetUs = 2'000'000;

// Asks at every due moment of a 10 ms tick from `from` to `to`; the node answers each request
// with a round trip rttOf(request number) µs, symmetric, at a constant offset. The requests sent.
template <class Rtt>
int drive(NodeTimeRequests& requests, NodeClockFit& fit, double from, double to, int& asked, Rtt rttOf) {
  int sent = 0;
  for (double t = from; t < to; t += 10'000) {
    requests.settle(t, fit);
    if (!requests.due(t, fit)) continue;
    requests.sent(t, fit);
    ++sent;
    const double rtt = rttOf(asked++);
    if (rtt > 0) requests.replied(fit, t, t + rtt, t + rtt / 2 + kNodeOffsetUs, t + rtt / 2 + kNodeOffsetUs, 40'000);
  }
  return sent;
}

}  // namespace

TEST(node_time_requests, QuickUntilLockedThenOneASecondAndQuickAgainAfterAStall) {
  NodeTimeRequests requests;
  NodeClockFit fit;
  int asked = 0;
  // Ten requests a second until locked: eight samples, each the quickest of a group of four.
  double t = kAskFromUs;
  const int opening = drive(requests, fit, t, t + 4 * kS, asked, [](int) { return 3000.0; });
  EXPECT_GE(opening, 30);
  EXPECT_TRUE(fit.locked(t + 4 * kS));
  EXPECT_LE(fit.samples().size(), std::size_t(asked / NodeTimeRequests::kGroupRequests) + 1);
  // Locked: one a second.
  t += 4 * kS;
  EXPECT_EQ(drive(requests, fit, t, t + 10 * kS, asked, [](int) { return 3000.0; }), 10);
  // Every reply lost for 10 s: after three seconds without a sample the requests go quick.
  t += 10 * kS;
  const int stalled = drive(requests, fit, t, t + 10 * kS, asked, [](int) { return -1.0; });
  EXPECT_GE(stalled, 60);
  // Replies again: one group brings a fresh sample and the requests go back to one a second.
  t += 10 * kS;
  drive(requests, fit, t, t + 1 * kS, asked, [](int) { return 3000.0; });
  t += kS;
  EXPECT_EQ(drive(requests, fit, t, t + 5 * kS, asked, [](int) { return 3000.0; }), 5);
}

// An opening whose groups the gate rejects (every round trip of the second group queued 6 ms
// more than the first's) asks twice as fast from then on; the fit locks only once its samples
// span enough for a rate, and then asks once a second.
TEST(node_time_requests, AnOpeningOnAQueuedLinkAsksFaster) {
  NodeTimeRequests requests;
  NodeClockFit fit;
  int asked = 0;
  auto rtt = [](int i) { return i >= 4 && i < 8 ? 9000.0 : 3000.0; };
  // Two groups 100 ms apart; the second's best is rejected when its last wait ends (at 0.8 s),
  // and the requests go every 50 ms from then on.
  double t = kAskFromUs;
  EXPECT_EQ(drive(requests, fit, t, t + 0.85 * kS, asked, rtt), 9);
  EXPECT_EQ(fit.rejected(), 1);
  t += 0.85 * kS;
  EXPECT_EQ(drive(requests, fit, t, t + 0.2 * kS, asked, rtt), 4);
  t += 0.2 * kS;
  for (; !fit.locked(t) && t < kAskFromUs + 5 * kS; t += 10'000) drive(requests, fit, t, t + 10'000, asked, rtt);
  ASSERT_TRUE(fit.locked(t));
  EXPECT_GT(fit.samples().back().hostUs - fit.samples().front().hostUs, NodeClockFit::kSlopeSpanUs);
  EXPECT_LT(t, kAskFromUs + 2.6 * kS) << "a sample every 0.2 s once the gate rejected a group";
  EXPECT_DOUBLE_EQ(requests.intervalUs(t, fit), NodeTimeRequests::kSteadyIntervalUs);
}

// The fit takes only the quickest reply of each quick group, once the wait for its last request is
// over.
TEST(node_time_requests, AQuickGroupOffersItsQuickestReply) {
  struct Case {
    double rtts[4];  // the group's round trips, −1 lost
    double takenRttUs;
  };
  for (const Case c : {Case{{9000, 4000, 7000, 8000}, 4000}, Case{{-1, 6000, -1, 5000}, 5000},
                       Case{{3000, -1, -1, -1}, 3000}}) {
    NodeTimeRequests requests;
    NodeClockFit fit;
    int asked = 0;
    drive(requests, fit, kAskFromUs, kAskFromUs + 0.45 * kS, asked, [&](int i) { return i < 4 ? c.rtts[i] : -1.0; });
    ASSERT_EQ(fit.samples().size(), 1u) << c.takenRttUs;
    EXPECT_NEAR(fit.samples()[0].rttUs, c.takenRttUs, 1e-6);
  }
}

namespace {

// Round trips as the stream makes them: beside its audio, the requests and replies in the voice
// queue.
clock_sim::Path queuedPath(const WifiLinkProfile& p, double firstStallUs) {
  return clock_sim::wifiPath(p, firstStallUs, true, true, WifiLink::kVoice);
}

}  // namespace

// Through each Wi-Fi profile, at 0 and ±100 ppm, over 12 seeds: the fit locks (its first locked
// moment) within 5 s of its first request (measured: 3.2 s at most on every profile but the busy
// one, whose groups are often queued beyond the gate: 3.8 s there with the quicker opening, 6.0 s
// without it; 48 seeds give at most 3.8 s). Then a 10 s stall of the link (every datagram held, as
// a long doze) at 40 s: from 2 s after it ends, the prediction is back where the same run without
// the stall has it, within stallRoomUs (the stall leaves the line on its rate for 10 s, and the
// quick groups after it correct that), and within absUs of the truth where the profile's round
// trips let the fit read the node to a few µs.
TEST(node_time_requests, LocksWithinFiveSecondsAndRecoversFromAStall) {
  constexpr double kStallAtS = 40, kStallS = 10, kBackS = 2;
  struct Case {
    const char* profile;
    double stallRoomUs, absUs;
    double lockS;
  };
  // Measured on x86-64: home 7.5 µs from the run without the stall and 5.0 from the truth, busy
  // 9.0 and 8.7, the link whose every packet waits 111 and 130 (its samples tell the offset to
  // hundreds of µs); the bounds leave room for arm64's libm.
  for (const Case c : {Case{"clean", 1, 1, 5}, Case{"home-wifi", 10, 8, 5}, Case{"busy-wifi", 12, 15, 5}, Case{"queued-wifi", 230, 230, 5}}) {
    for (double ppm : {0.0, 100.0, -100.0}) {
      double worstLockS = 0, worstRoomUs = 0, worstAbsUs = 0;
      for (uint64_t seed = 1; seed <= 12; ++seed) {
        std::vector<clock_sim::Error> runs[2];
        for (int stalled = 0; stalled < 2; ++stalled) {
          WifiLinkProfile profile = *wifiLinkProfile(c.profile);
          profile.stallUs = kStallS * kS;
          profile.stallEveryUs = stalled ? 1000 * kS : 0;
          clock_sim::Run run;
          run.clock.ppm = ppm;
          run.seconds = 60;
          run.path = queuedPath(profile, clock_sim::kStartUs + kStallAtS * kS);
          runs[stalled] = run.errors(seed, nullptr, [&](double s, const NodeClockFit& f) {
            if (stalled && s < kStallAtS && !f.locked(clock_sim::kStartUs + s * kS)) worstLockS = std::max(worstLockS, s);
          });
        }
        ASSERT_EQ(runs[0].size(), runs[1].size());
        for (std::size_t i = 0; i < runs[1].size(); ++i) {
          if (runs[1][i].atS < kStallAtS + kStallS + kBackS) continue;
          worstRoomUs = std::max(worstRoomUs, std::fabs(runs[1][i].us - runs[0][i].us));
          worstAbsUs = std::max(worstAbsUs, std::fabs(runs[1][i].us));
        }
      }
      std::printf("%s %+.0f ppm: locked by %.1f s; from %.0f s after the stall %.1f us from the run without it, %.1f us "
                  "from the truth\n",
                  c.profile, ppm, worstLockS + 0.1, kBackS, worstRoomUs, worstAbsUs);
      EXPECT_LE(worstLockS + 0.1, c.lockS) << c.profile << ", " << ppm << " ppm";
      if (!std::isnan(c.stallRoomUs)) {
        EXPECT_LE(worstRoomUs, c.stallRoomUs) << c.profile << ", " << ppm << " ppm";
      }
      if (!std::isnan(c.absUs)) {
        EXPECT_LE(worstAbsUs, c.absUs) << c.profile << ", " << ppm << " ppm";
      }
    }
  }
}

// The held-out-style paths of the bench (a stall longer than the margin every 15 s, a path that
// ignores the voice mark so the time requests wait behind the audio, a station in power save
// whose traffic waits for the next beacon, a path that steps 5 ms slower for 40 s), at 0 and
// ±100 ppm over 12 seeds, the audio beside the requests: the fit's first locked moment comes
// within 5 s of its first request on every one.
TEST(node_time_requests, LocksWithinFiveSecondsOnEveryHeldOutStylePath) {
  for (const char* name : {"stalling-wifi", "unmarked-wifi", "powersave-wifi", "step-wifi"}) {
    for (double ppm : {0.0, 100.0, -100.0}) {
      double worstLockS = 0;
      for (uint64_t seed = 1; seed <= 12; ++seed) {
        clock_sim::Run run;
        run.clock.ppm = ppm;
        run.seconds = 12;
        run.path = queuedPath(*wifiLinkProfile(name), clock_sim::kStartUs + 3 * kS);
        double lockedAtS = -1;
        run.errors(seed, nullptr, [&](double s, const NodeClockFit& f) {
          if (lockedAtS < 0 && f.locked(clock_sim::kStartUs + s * kS)) lockedAtS = s;
        });
        worstLockS = std::max(worstLockS, lockedAtS < 0 ? 1e9 : lockedAtS);
      }
      if (worstLockS < 1e9) std::printf("%s %+.0f ppm: locked by %.1f s\n", name, ppm, worstLockS);
      EXPECT_LE(worstLockS, 5) << name << ", " << ppm << " ppm";
    }
  }
}

// Once locked, the request rate follows how rare the link's unqueued round trips are: one a
// second where the quickest round trips spread by µs (clean, and home's rare busy spells), quick
// groups where they spread further, and wide groups at 20 a second where every packet waits
// (queued, and the path that ignores the mark). No second ever asks more than 20. Each profile,
// seeds 1-4 at +100 ppm, the audio beside the requests: the requests a second from 20 to 60 s,
// on average within [least, most], and the most in any one second.
TEST(node_time_requests, TheRateFollowsTheSpreadOfTheQuickRoundTrips) {
  struct Case {
    const char* profile;
    double least, most;
  };
  for (const Case c : {Case{"clean", 1, 1}, Case{"home-wifi", 1, 4}, Case{"busy-wifi", 1.3, 10}, Case{"queued-wifi", 18, 20},
                       Case{"unmarked-wifi", 18, 20}}) {
    double fewest = 1e9, mostAvg = 0;
    int mostInASecond = 0;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      clock_sim::TrueClock clock;
      clock.ppm = 100;
      auto path = queuedPath(*wifiLinkProfile(c.profile), clock_sim::kStartUs + 1000 * kS);
      XorShift noise(seed);
      NodeClockFit fit;
      NodeTimeRequests requests;
      std::vector<int> perSecond(60, 0);
      for (int step = 0; step < 60 * 100; ++step) {
        const double s = step / 100.0, hostUs = clock_sim::kStartUs + s * kS;
        requests.settle(hostUs, fit);
        if (!requests.due(hostUs, fit)) continue;
        const double nextUs = requests.intervalUs(hostUs, fit);
        requests.sent(hostUs, fit);
        perSecond[std::size_t(step / 100)] += 1;
        if (auto r = path(s, hostUs, clock, noise); r && r->t3Us - hostUs < nextUs)
          requests.replied(fit, hostUs, r->t3Us, r->recvUs, r->sendUs, 60'000);
      }
      int sum = 0;
      for (int sec = 20; sec < 60; ++sec) {
        sum += perSecond[std::size_t(sec)];
        mostInASecond = std::max(mostInASecond, perSecond[std::size_t(sec)]);
      }
      for (int n : perSecond) mostInASecond = std::max(mostInASecond, n);
      fewest = std::min(fewest, sum / 40.0);
      mostAvg = std::max(mostAvg, sum / 40.0);
    }
    std::printf("%s: %.2f to %.2f requests a second from 20 s on, at most %d in a second\n", c.profile, fewest, mostAvg,
                mostInASecond);
    EXPECT_GE(fewest, c.least) << c.profile;
    EXPECT_LE(mostAvg, c.most) << c.profile;
    EXPECT_LE(mostInASecond, 20) << c.profile;
  }
}
