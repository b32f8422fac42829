// The node clock fit with its round trips over a Wi-Fi link (clock_sim with the benches' seeded
// link model, WifiLink): jitter with a long tail, losses in bursts, and stalls that hold both
// directions for hundreds of ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "nodes/ClockFitBenchPair.hpp"
#include "nodes/clock/ClockFit.hpp"
#include "nodes/clock/TimeRequests.hpp"
#include "support/ClockFitSim.hpp"
#include "support/WifiClockPath.hpp"
#include "support/WifiLink.hpp"

namespace {

clock_sim::Path wifiPath(const WifiLinkProfile& profile, double firstStallS, bool withStalls, bool withAudio = false) {
  return clock_sim::wifiPath(profile, clock_sim::kStartUs + firstStallS * clock_sim::kSecond, withStalls, withAudio);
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
// the fit leaves it out, and the line is the one the same link gives when those round trips are
// lost instead, to a tenth of a µs, at every skew and through every stall of the run.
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
// home. On the busy profile the median is -0.7 µs and the p99 from 15 s 7.1 µs now that the
// opening asks in quick groups, twice as fast once the gate rejects one (500-630 µs at one
// request a second, its opening swinging while quick round trips were still rare; 8.9 µs while
// an opening read as a link whose every packet waits could turn back at any dip). Now that a
// locked fit whose quickest round trips spread beyond 10 µs asks in groups of ten, taking the
// best of each once a second, the p99 without the audio is 8.2 µs (the share of seconds asked so
// moves which round trips are kept): held to 1 µs and 8.9 µs, the p99 with the same 0.7 µs
// (7.8 before). With the audio, the case a stream meets, the same groups took it from 10.8 to
// 7.0 µs, and that bound is tightened below.
// With the stream's audio on the link towards the node as well (as on the benches' relay and on
// a real link), a request queues only when the medium is busy, as it does without the audio, and
// what queued with it leaves when the busy spell ends: at home the median is +0.03 µs and the p99
// 6.2 µs, held to those with the same 0.7 µs. Busy with its audio: median -0.4 to -0.2 µs, p99
// 7.0 µs, held to 1 µs and 7.7 µs (10.8 µs before the groups of ten, 1.1 ms at one request a
// second).
// On the link whose every packet waits (wide groups of eight at 20 a second once locked, the
// floor's spread in each sample's noise, no lean, a rate prior and the offset set by each leg's
// quickest) the median is -1.4 µs and the p99 109 µs (+1.1 and 119 in groups of four from the
// quickest round trips alone; -3 to -4.5
// and 172 while the fit took the link for a straight one at each dip of its four
// quickest round trips' spread).
TEST(node_clock_wifi, HoldsThroughTheJitterOfEachProfile) {
  struct Case {
    const char* profile;
    bool withAudio;
    double medianUs, p99Us;
  };
  for (const Case c : {Case{"clean", false, 0.5, 0.7}, Case{"home-wifi", false, 0.5, 7.3},
                       Case{"busy-wifi", false, 1.0, 8.9}, Case{"home-wifi", true, 0.5, 6.9},
                       Case{"busy-wifi", true, 1.0, 7.7}, Case{"queued-wifi", false, 10, 200}}) {
    for (double ppm : {0.0, 100.0}) {
      const clock_sim::Spread got =
          clock_sim::spreadOf(wifiRun(*wifiLinkProfile(c.profile), ppm, true, c.withAudio), 12, 15);
      std::printf("%s%s, %+.0f ppm: median %+.2f us, p99 %.2f us\n", c.profile, c.withAudio ? " with audio" : "", ppm,
                  got.median, got.p99);
      EXPECT_LE(std::fabs(got.median), c.medianUs) << c.profile << (c.withAudio ? " with audio, " : ", ") << ppm << " ppm";
      EXPECT_LE(got.p99, c.p99Us) << c.profile << (c.withAudio ? " with audio, " : ", ") << ppm << " ppm";
    }
  }
}

// The side-by-side bench's phase on the link whose every packet waits, with its relays and the
// host's scheduling taken out (ClockFitBenchPair): the bench reads one seed per phase, so every
// seed is held to the bench's bounds, the pair's signed median within 100 µs and its p99 within
// 300 µs (500 skewed), over 50 seeds at each skew. Where every leg waits, the four quickest of
// many round trips come ever closer together; a fit that read the link by them alone took it at
// each such dip for one whose quick packets pass straight, went back to one request a second and
// held its far samples out, and rode a rate tens of ppm off for up to 20 s: 7-10 seeds of 50
// missed (pair medians -136 … +187 µs, p99 up to 615 µs). Read from a share of the samples and
// held until that falls below half its bound, the link stays read so from the first seconds
// (counted here: node 2's fit never reads it otherwise while measured), the pair's medians are
// within ±38 µs and its p99 at most 176 µs (sync_fit_simulation prints the figures).
TEST(node_clock_wifi, EverySeedOfTheBenchPairOnAQueuedLinkMeetsTheBenchBounds) {
  const WifiLinkProfile profile = *wifiLinkProfile("queued-wifi");
  for (double ppm : {0.0, 100.0, -100.0}) {
    int misread = 0;
    double worstMedian = 0, worstP99 = 0;
    for (uint64_t seed = 1; seed <= 50; ++seed) {
      const auto run = clock_sim::benchPair(profile, ppm, seed, 15, 60,
                                            [&](double s, const NodeClockFit& fit, const clock_sim::TrueClock&) {
                                              misread += s >= 15 && !fit.spreadLink() ? 1 : 0;
                                            });
      const clock_sim::Figures pair = clock_sim::figuresOf(run.pair);
      EXPECT_LE(std::fabs(pair.median), 100) << ppm << " ppm, seed " << seed;
      EXPECT_LE(pair.p99, ppm != 0 ? 500 : 300) << ppm << " ppm, seed " << seed;
      worstMedian = std::max(worstMedian, std::fabs(pair.median));
      worstP99 = std::max(worstP99, pair.p99);
    }
    std::printf("queued-wifi pair, node 2 %+.0f ppm: |median| at most %.1f us, p99 at most %.1f us over 50 seeds\n", ppm,
                worstMedian, worstP99);
    EXPECT_EQ(misread, 0) << ppm << " ppm: ticks at which node 2's fit did not read the link as one whose every packet waits";
  }
}

// A relock on the link whose every packet waits: two groups of round trips 4 ms quicker than any
// before (a path that quickened for a moment; the fit takes each group's quickest, and a lone one
// waits for a second that agrees) drop every sample; the held line answers while the path's usual
// round trips are rejected, until the floor re-bases on them and the fit holds eight of them.
// Those few, spread by milliseconds, tell a rate only weakly: leaning towards none, a node
// 100 ppm fast got a line 86-88 ppm off its clock and the prediction went 510-530 µs off for
// seconds; leaning weakly towards the held line's rate, 45-115 ppm off once the re-based floor
// dropped the quick samples. Leaning on it as on a measurement (5 ppm) for a memory's length, the
// relocked line is at most 9.4 ppm off at every skew, its worst miss 168 µs. Over 50 seeds at
// ±100 ppm.
TEST(node_clock_wifi, ARelockOnAQueuedLinkKeepsTheRateItHad) {
  const WifiLinkProfile profile = *wifiLinkProfile("queued-wifi");
  constexpr double kQuickAtS = 40;
  for (double ppm : {100.0, -100.0}) {
    double worstRatePpm = 0, worstUs = 0;
    bool relocked = false;
    for (uint64_t seed = 1; seed <= 50; ++seed) {
      clock_sim::Run run;
      run.clock.ppm = ppm;
      run.seconds = 70;
      run.path = [link = clock_sim::wifiPath(profile, clock_sim::kStartUs + 1000 * clock_sim::kSecond, true, true,
                                             WifiLink::kVoice),
                  quickestUs = 1e9, sent = 0](double s, double t0, const clock_sim::TrueClock& clock,
                                                  XorShift& noise) mutable -> std::optional<clock_sim::RoundTrip> {
        auto trip = link(s, t0, clock, noise);
        if (!trip) return trip;
        quickestUs = std::min(quickestUs, trip->t3Us - t0 - (trip->sendUs - trip->recvUs));
        if (sent == 2 * NodeTimeRequests::kGroupRequests || s < kQuickAtS) return trip;
        sent += 1;
        const double rttUs = std::max(100.0, quickestUs - 4000);
        return clock_sim::RoundTrip{t0 + rttUs, clock.node(t0 + rttUs / 2), clock.node(t0 + rttUs / 2)};
      };
      run.errors(seed, nullptr, [&](double s, const NodeClockFit& fit) {
        if (s <= kQuickAtS) return;
        const double hostUs = clock_sim::kStartUs + s * clock_sim::kSecond;
        relocked = relocked || fit.relocking();
        worstUs = std::max(worstUs, std::fabs(*fit.predictOffset(hostUs) - run.clock.nodeMinusHost(hostUs)));
        if (const auto line = fit.coeffs(); line && !fit.relocking() && fit.locked(hostUs))
          worstRatePpm = std::max(worstRatePpm, std::fabs(line->b * 1e6 - ppm));
      });
    }
    std::printf("queued-wifi, a relock at %+.0f ppm: the line at most %.1f ppm off, the prediction %.0f us\n", ppm,
                worstRatePpm, worstUs);
    EXPECT_TRUE(relocked) << ppm << " ppm";
    EXPECT_LE(worstRatePpm, 40) << ppm << " ppm";
    EXPECT_LE(worstUs, 400) << ppm << " ppm";
  }
}

// Round trips one node's fit took through the benches' home Wi-Fi relay on a loaded machine: when
// each came (s after the first), its offset and its round trip (µs), as the fit held them. The node
// ran on the host's clock, so the true offset is 0. The opening's round trips all queued, so the
// line the stream locked on (at 9 s) leaned 24 ppm and was 80 µs off by 10 s; there the first
// quick round trips came. They lay outside the gate the line's past misses allow, and were held out
// as far, waiting for a third that took 8 s to come, while the line went 150 µs off; later two
// quick round trips 8 s apart set a rate of -1.9 ppm that held for 25 s. With the line's own
// uncertainty in the gate (it rests on few round trips that queued), the first quick one corrects
// it, and every later prediction is within 30 µs of the truth.
TEST(node_clock_wifi, AQuickRoundTripCorrectsALineThatRestsOnQueuedOnes) {
  struct Trip {
    double s, offsetUs, rttUs;
  };
  const Trip trips[] = {
      {0.000, 27.328, 7172.976}, {2.003, -1284.742, 9643.553}, {3.003, 26.955, 7122.294},
      {4.005, -1000.479, 9747.250}, {6.004, 24.396, 7074.857}, {7.005, -11.859, 7064.922},
      {8.007, 949.817, 8935.795}, {9.006, -72.781, 7234.804}, {10.007, -8.587, 7037.283},
      {11.007, -5.224, 7057.240}, {12.008, 856.447, 8765.349}, {13.007, 42.520, 7147.153},
      {14.008, -153.580, 7341.791}, {16.011, 1053.250, 9169.159}, {17.011, -432.214, 7902.643},
      {18.011, -3.595, 7096.601}, {19.012, 15.381, 7033.032}, {21.013, -626.502, 8286.693},
      {22.012, -6.623, 7075.417}, {23.012, -10.772, 7057.322}, {24.013, -20.759, 7093.609},
      {25.014, -8.676, 7043.507}, {26.015, -6.332, 7069.054}, {27.015, -3.226, 7033.980},
      {28.016, -1.575, 7044.361}, {29.017, -6.504, 7051.504}, {30.017, -22.757, 7075.056},
      {31.018, -8.572, 7055.413}, {32.019, -16.658, 7070.751}, {33.019, -27.820, 7095.685},
      {34.021, 581.372, 8218.478}, {36.021, -146.234, 7335.257}, {37.021, 200.462, 7475.093},
      {38.022, 55.994, 7177.714}, {40.024, 542.969, 8151.442}, {41.025, 171.034, 7403.415},
      {42.025, 49.220, 7143.943}, {43.025, 540.016, 8158.620}, {44.025, -58.845, 7142.709},
      {45.026, 645.525, 8496.125}, {46.027, -1345.169, 9732.766}, {47.026, -153.683, 7332.734},
      {48.026, -145.891, 7360.415}, {49.027, -67.667, 7178.333}, {51.028, -4.905, 7043.569},
      {52.029, 647.161, 8324.245}, {53.029, -3.315, 7062.818}
  };
  NodeClockFit fit;
  double worst = 0, worstAtS = 0;
  for (const Trip& t : trips) {
    const double mac = clock_sim::kStartUs + t.s * clock_sim::kSecond;
    if (t.s > 10.5 && fit.locked(mac) && std::fabs(*fit.predictOffset(mac)) > worst) {
      worst = std::fabs(*fit.predictOffset(mac));
      worstAtS = t.s;
    }
    const double t0 = mac - t.rttUs / 2;
    fit.ingest(t0, t0 + t.rttUs, mac + t.offsetUs, mac + t.offsetUs, 60000);
  }
  // 28 µs before the floor's own spread counted in each sample's noise, 30.0 with it.
  EXPECT_LE(worst, 32) << "at " << worstAtS << " s";
}

// A path that goes 5 ms slower each way for 40 s and back (step-wifi), the audio beside the
// requests, at 0 and ±100 ppm over 12 seeds. The floor follows each change within seconds: the
// slower path's round trips are rejected until the floor re-bases on them, the old path's samples
// go and the line they gave answers meanwhile; on the way back a round trip that went out slow
// and came back quick waits for a second that agrees, and two quick ones set the floor. The
// prediction stays within 100 µs of the truth throughout, and so does the clock figure (half the
// floor's fall, 5 ms, was shown for the seconds of the relock). Before: the line went off by
// -19 ppm at the step up and 1 ms by its end, and moved 2.5 ms at the step back.
TEST(node_clock_wifi, APathThatStepsAndBackIsFollowedWithinSeconds) {
  const WifiLinkProfile profile = *wifiLinkProfile("step-wifi");
  const double upS = profile.stepAtUs / clock_sim::kSecond, downS = upS + profile.stepForUs / clock_sim::kSecond;
  for (double ppm : {0.0, 100.0, -100.0}) {
    double worstUs = 0, worstFigureUs = 0, upTakesS = 0, downTakesS = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      clock_sim::Run run;
      run.clock.ppm = ppm;
      run.seconds = downS + 15;
      run.path = clock_sim::wifiPath(profile, clock_sim::kStartUs + 1000 * clock_sim::kSecond, true, true,
                                     WifiLink::kVoice);
      double upAtS = -1, downAtS = -1;
      run.errors(seed, nullptr, [&](double s, const NodeClockFit& fit) {
        const double hostUs = clock_sim::kStartUs + s * clock_sim::kSecond;
        if (s < 10) return;
        ASSERT_TRUE(fit.locked(hostUs)) << ppm << " ppm, seed " << seed << ", " << s << " s";
        worstUs = std::max(worstUs, std::fabs(*fit.predictOffset(hostUs) - run.clock.nodeMinusHost(hostUs)));
        worstFigureUs = std::max(worstFigureUs, *fit.uncertaintyUs(hostUs));
        if (s > upS && upAtS < 0 && fit.rttFloorUs() > profile.stepUs * 2) upAtS = s;
        if (s > downS && downAtS < 0 && fit.rttFloorUs() < profile.stepUs) downAtS = s;
      });
      upTakesS = std::max(upTakesS, upAtS < 0 ? 1e9 : upAtS - upS);
      downTakesS = std::max(downTakesS, downAtS < 0 ? 1e9 : downAtS - downS);
    }
    std::printf("step-wifi %+.0f ppm: the floor follows in %.1f s up, %.1f s back; at most %.1f us off, figure at most "
                "%.1f us\n",
                ppm, upTakesS, downTakesS, worstUs, worstFigureUs);
    EXPECT_LE(upTakesS, 10) << ppm << " ppm";
    EXPECT_LE(downTakesS, 3) << ppm << " ppm";
    EXPECT_LE(worstUs, 100) << ppm << " ppm";
    EXPECT_LE(worstFigureUs, 100) << ppm << " ppm";
  }
}

// A path that ignores the time requests' mark (unmarked-wifi: every leg waits, and the requests
// wait behind the stream's audio on the way to the node): the quickest round trips still carry
// part of the audio's queue on their first leg, and an offset read from them leans by half of it.
// Each leg read on its own sets the line's offset apart from that lean. The bench pair at 0 and
// ±100 ppm, seeds 1-12: every seed within the bounds a busy or uneven link is held to (the pair's
// |median| ≤ 200 µs, p99 ≤ 400 µs), and node 2's pooled median within 30 µs. Measured: p99 at most
// 279 µs, median +17 µs (353 µs and +22 µs in groups of four; 409 µs and +36 µs from the quickest
// round trips alone).
TEST(node_clock_wifi, APathThatIgnoresTheMarkLeavesNoQueueBias) {
  const WifiLinkProfile profile = *wifiLinkProfile("unmarked-wifi");
  for (double ppm : {0.0, 100.0, -100.0}) {
    std::vector<double> node2;
    double worstMedian = 0, worstP99 = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      const auto run = clock_sim::benchPair(profile, ppm, seed);
      const clock_sim::Figures pair = clock_sim::figuresOf(run.pair);
      EXPECT_LE(std::fabs(pair.median), 200) << ppm << " ppm, seed " << seed;
      EXPECT_LE(pair.p99, 400) << ppm << " ppm, seed " << seed;
      worstMedian = std::max(worstMedian, std::fabs(pair.median));
      worstP99 = std::max(worstP99, pair.p99);
      node2.insert(node2.end(), run.node2.begin(), run.node2.end());
    }
    const double median = clock_sim::figuresOf(node2).median;
    std::printf("unmarked-wifi pair, node 2 %+.0f ppm: |median| at most %.1f us, p99 at most %.1f us; node 2's median "
                "%+.1f us\n",
                ppm, worstMedian, worstP99, median);
    EXPECT_LE(std::fabs(median), 30) << ppm << " ppm";
  }
}
