// The node clock fit with its round trips over a Wi-Fi link (clock_sim with the benches' seeded
// link model, WifiLink): jitter with a long tail, losses in bursts, and stalls that hold both
// directions for hundreds of ms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "nodes/NodeClockFit.hpp"
#include "support/ClockFitSim.hpp"
#include "support/WifiLink.hpp"

namespace {

// Round trips through two links of one profile (seeded from the run's noise), each leg 20 µs
// more for the hosts' network stacks; the node answers 30-60 µs after it took the request. withStalls false: the same
// links without their stalls (every other draw the same). withAudio: the stream's 1,600 datagrams
// a second share the link towards the node with the requests, as they do on a real link, so a
// request waits behind the audio queued before it.
clock_sim::Path wifiPath(const WifiLinkProfile& profile, double firstStallS, bool withStalls, bool withAudio = false) {
  WifiLinkProfile p = profile;
  if (!withStalls) p.stallEveryUs = 0;
  const double firstStallUs = clock_sim::kStartUs + firstStallS * clock_sim::kSecond;
  return [p, firstStallUs, withAudio, audioUs = 0.0, up = std::optional<WifiLink>(), down = std::optional<WifiLink>()](
             double, double t0, const clock_sim::TrueClock& clock,
             XorShift& noise) mutable -> std::optional<clock_sim::RoundTrip> {
    if (!up) {
      up.emplace(p, noise.step(), firstStallUs);
      down.emplace(p, noise.step(), firstStallUs);
      audioUs = t0 - clock_sim::kSecond;
    }
    for (; withAudio && audioUs + 625 < t0; audioUs += 625) up->offer(audioUs + 625);
    const WifiLink::Fate there = up->offer(t0);
    const double turnaround = 30 + 30 * 0.5 * (noise.bipolarDouble() + 1.0);
    if (there.copies == 0) return std::nullopt;
    const double tookUs = there.deliverUs[0] + 20;
    const WifiLink::Fate back = down->offer(tookUs + turnaround);
    if (back.copies == 0) return std::nullopt;
    return clock_sim::RoundTrip{back.deliverUs[0] + 20, clock.node(tookUs), clock.node(tookUs + turnaround)};
  };
}

clock_sim::Run wifiRun(const WifiLinkProfile& profile, double ppm, bool withStalls, bool withAudio = false) {
  clock_sim::Run r;
  r.clock.ppm = ppm;
  r.seconds = 120;
  r.path = wifiPath(profile, 10.05, withStalls, withAudio);
  return r;
}

}  // namespace

// A stall holds the round trip that meets it for up to its whole length, both ways: its offset is
// off by up to half the stall, and its round trip hundreds of ms long. It is not a rate change:
// the fit leaves it out, and the line is the one the same link without stalls gives, to a tenth
// of a µs, at every skew and through every stall of the run.
TEST(node_clock_wifi, AStallIsNotARateChange) {
  for (const char* name : {"home-wifi", "busy-wifi"}) {
    const WifiLinkProfile profile = *wifiLinkProfile(name);
    for (double ppm : {0.0, 100.0, -200.0}) {
      for (uint64_t seed = 1; seed <= 6; ++seed) {
        const auto stalled = wifiRun(profile, ppm, true).errors(seed);
        const auto plain = wifiRun(profile, ppm, false).errors(seed);
        ASSERT_EQ(stalled.size(), plain.size());
        double worst = 0;
        for (std::size_t i = 0; i < stalled.size(); ++i) worst = std::max(worst, std::fabs(stalled[i].us - plain[i].us));
        EXPECT_LE(worst, 0.1) << name << ", " << ppm << " ppm, seed " << seed;
      }
    }
  }
}

// Through a profile's jitter (its quick round trips are rarer the busier the link), the fit's
// error from 15 s on, over 12 seeds: its signed median and the p99 of its size. Measured on
// x86-64: 0.00 µs p99 (clean) and 6.6 (home) at either skew; the bounds leave 0.7 µs for arm64's
// libm. A channel-access draw of up to 50 µs on every leg instead of 20 gives some 10 µs at
// home. The busy profile is printed, not held: there the fit's p99 from 15 s is 500-630 µs, its
// opening swinging while quick round trips are still rare.
// With the stream's audio on the link towards the node as well (as on the benches' relay and on
// a real link), a request queues only when the medium is busy, as it does without the audio, and
// what queued with it leaves when the busy spell ends: at home the median is +0.03 µs and the p99
// 6.2 µs, held to those with the same 0.7 µs. Busy with its audio is printed (p99 1.1 ms).
TEST(node_clock_wifi, HoldsThroughTheJitterOfEachProfile) {
  struct Case {
    const char* profile;
    bool withAudio;
    double medianUs, p99Us;
  };
  for (const Case c : {Case{"clean", false, 0.5, 0.7}, Case{"home-wifi", false, 0.5, 7.3},
                       Case{"busy-wifi", false, NAN, NAN}, Case{"home-wifi", true, 0.5, 6.9},
                       Case{"busy-wifi", true, NAN, NAN}}) {
    for (double ppm : {0.0, 100.0}) {
      const clock_sim::Spread got =
          clock_sim::spreadOf(wifiRun(*wifiLinkProfile(c.profile), ppm, true, c.withAudio), 12, 15);
      std::printf("%s%s, %+.0f ppm: median %+.2f us, p99 %.2f us\n", c.profile, c.withAudio ? " with audio" : "", ppm,
                  got.median, got.p99);
      if (std::isnan(c.p99Us)) continue;
      EXPECT_LE(std::fabs(got.median), c.medianUs) << c.profile << (c.withAudio ? " with audio, " : ", ") << ppm << " ppm";
      EXPECT_LE(got.p99, c.p99Us) << c.profile << (c.withAudio ? " with audio, " : ", ") << ppm << " ppm";
    }
  }
}
