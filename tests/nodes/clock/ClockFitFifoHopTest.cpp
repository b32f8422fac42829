// The node clock fit where a hop ignores the time requests' mark and keeps one queue, in order,
// for the requests and the stream's audio (clock_sim over the benches' link model, the audio in a
// render block's burst as the stream sends it). A request that comes to such a queue after a
// burst waits behind all of it; one that leads its block's burst finds the queue as the block's
// gap left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "nodes/clock/ClockFit.hpp"
#include "support/ClockFitSim.hpp"
#include "support/WifiClockPath.hpp"
#include "support/WifiLink.hpp"

namespace {

// The busy link, but with one queue for everything and 300 µs of air time a datagram (a slow
// rate): a block's burst of audio holds it 5 ms of every 10.7.
WifiLinkProfile fifoBusy() {
  WifiLinkProfile p = *wifiLinkProfile("busy-wifi");
  p.name = "fifo-busy";
  p.ignoresMark = true;
  p.airUs = 300;
  return p;
}

struct Worst {
  double us = 0;     // the prediction's largest miss once locked
  double atS = 0;
  uint64_t seed = 0;
  double lockS = 0;  // the slowest lock
};

Worst worstAfterLock(const WifiLinkProfile& profile, double ppm, bool requestLeads, uint64_t seeds) {
  Worst worst;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    clock_sim::Run run;
    run.clock.ppm = ppm;
    run.seconds = 90;
    run.path = clock_sim::wifiPath(profile, clock_sim::kStartUs + 20 * clock_sim::kSecond, true, true,
                                   WifiLink::kVoice, clock_sim::AudioBursts{true, requestLeads});
    double lockedAtS = -1;
    run.errors(seed, nullptr, [&](double s, const NodeClockFit& fit) {
      const double hostUs = clock_sim::kStartUs + s * clock_sim::kSecond;
      if (lockedAtS < 0 && fit.locked(hostUs)) lockedAtS = s;
      if (lockedAtS < 0) return;
      const double miss = std::fabs(*fit.predictOffset(hostUs) - run.clock.nodeMinusHost(hostUs));
      if (miss > worst.us) worst = Worst{miss, s, seed, worst.lockS};
    });
    worst.lockS = std::max(worst.lockS, lockedAtS < 0 ? 1e9 : lockedAtS);
  }
  return worst;
}

}  // namespace

// Requests that lead their block's burst, at 0 and ±100 ppm over 8 seeds: once locked, the
// prediction stays within 200 µs of the node's true clock through both links (measured: at most
// 171 µs on the busy one, 24 µs on the two hops; locked by 5.0 and 3.2 s, held to 6 s for libm's
// last bits). Sent wherever they fell between bursts (as the sender sent them before it held a
// due request for the pass with audio), requests waited behind the burst before them, the
// quickest of a group too at times: on the busy link the line locked 6.8 s in, up to 18 ppm off,
// and went up to 551 µs off; on the two hops up to 376 µs.
TEST(node_clock_fifo_hop, RequestsThatLeadTheAudioKeepTheFitWithin200Us) {
  struct Case {
    WifiLinkProfile profile;
  };
  for (const Case& c : {Case{fifoBusy()}, Case{*wifiLinkProfile("twohop-wifi")}}) {
    for (double ppm : {0.0, 100.0, -100.0}) {
      const Worst leads = worstAfterLock(c.profile, ppm, true, 8);
      std::printf("%s %+.0f ppm: at most %.0f us off once locked (seed %llu, %.1f s), locked by %.1f s\n",
                  c.profile.name.c_str(), ppm, leads.us, (unsigned long long)leads.seed, leads.atS, leads.lockS);
      EXPECT_LE(leads.us, 200) << c.profile.name << ", " << ppm << " ppm, seed " << leads.seed << " at " << leads.atS
                               << " s";
      EXPECT_LE(leads.lockS, 6) << c.profile.name << ", " << ppm << " ppm";
    }
  }
}
