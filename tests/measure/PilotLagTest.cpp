// The pilot burst search on small synthetic captures.
#include <gtest/gtest.h>

#include "measure/TestSampleRate.hpp"

#include <cmath>

#include "model/Pilot.hpp"
#include "measure/SyncMath.hpp"
#include "measure/XorShift.hpp"

namespace {

using Signal = std::vector<float>;
// With 1e9 ticks per second this is 10 s. Used for both the capture start and the anchor, it puts
// capture sample 0 at stream position 500000, so a burst at 514400 is due at capture sample 14400.
constexpr uint64_t kHost = 10000000000ULL;

Signal noise(std::size_t n, uint64_t seed, float a) {
  MeasureDSP::XorShift rng{seed};
  Signal x(n);
  for (auto& v : x) v = a * rng.bipolar();
  return x;
}

// Mixes into what is already there and cuts the template off at the end of x, so a late start
// position cannot write out of range.
void addAt(Signal& x, const Signal& t, std::size_t m, float g) {
  for (std::size_t k = 0; k < t.size() && m + k < x.size(); ++k) x[m + k] += g * t[k];
}

// Runs the search with fixed settings and keeps its trace messages, so a test can check why a
// search refused as well as that it did.
struct Search {
  std::vector<std::string> trace;
  std::optional<SyncMath::PilotReading> run(const Signal& capture, const Signal& pilot,
                                            int64_t burstPos, std::vector<Signal> rivals = {},
                                            uint64_t micHost = kHost, uint64_t anchorHost = kHost) {
    // Cleared per run, so one Search can be used several times and the trace describes the latest
    // call.
    trace.clear();
    // The search gets the capture already limited to a band around the 18500 Hz pilot.
    const Signal hp = SyncMath::bandPass(capture, kFs, 16800, 20200);
    return SyncMath::pilotLag(hp, micHost, pilot, burstPos, 500000, anchorHost, 1e9, kFs, 350, 6,
                              rivals, nullptr, 18500,
                              [this](const std::string& m) { trace.push_back(m); });
  }
  // Matches at position 0 only, so numbers later in a message do not matter.
  bool traced(const std::string& prefix) const {
    for (const auto& t : trace)
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST(pilot_lag, ZeroHostTimeIsRefusedWithGuardTrace) {
  const Signal& p0 = Pilot::waveform(0, kFs, 18500, false);
  Signal cap = noise(144000, 7, 0.01f);
  // Sample 15840 is 1440 after the due position, a lag of 30 ms, well inside the capture.
  addAt(cap, p0, 15840, 0.02f);
  Search s;
  EXPECT_FALSE(s.run(cap, p0, 514400, {}, 0, kHost));
  EXPECT_EQ(s.trace, std::vector<std::string>{"guard: anchor/micStart zero"});
  EXPECT_FALSE(s.run(cap, p0, 514400, {}, kHost, 0));
  EXPECT_EQ(s.trace, std::vector<std::string>{"guard: anchor/micStart zero"});
  // The same capture succeeds with both times set, which shows that the zeros caused the refusals.
  ASSERT_TRUE(s.run(cap, p0, 514400));
}

TEST(pilot_lag, FindsTheBurstAndReportsLagAndSNR) {
  const Signal& p3 = Pilot::waveform(3, kFs, 18500, false);
  Signal cap = noise(144000, 11, 0.01f);
  addAt(cap, p3, 14400 + 2400, 0.02f);  // 50 ms late
  Search s;
  auto r = s.run(cap, p3, 514400);
  ASSERT_TRUE(r);
  // The burst starts 2400 samples after 14400, and 2400 / 48 is 50 ms.
  EXPECT_NEAR(r->lag, 50.0, 0.5);
  EXPECT_GT(r->snr, 6);
  // With no quadrature template passed, both lag fields carry the same value.
  EXPECT_DOUBLE_EQ(r->lag, r->lagPhi) << "without a quadrature template";
}

TEST(pilot_lag, WindowOutsideTheCaptureIsReported) {
  const Signal& p0 = Pilot::waveform(0, kFs, 18500, false);
  Signal cap = noise(144000, 3, 0.01f);
  Search s;
  EXPECT_FALSE(s.run(cap, p0, 500000 + 400000));
  ASSERT_EQ(s.trace.size(), 1u);
  // Position 900000 lies 400000 samples after the anchor, 8.33 s at 48000 Hz, while the capture
  // lasts 3 s.
  EXPECT_EQ(s.trace[0], "window: rel 8.33s out of capture");
}

TEST(pilot_lag, NoiseAloneFailsTheSNRTest) {
  const Signal& p0 = Pilot::waveform(0, kFs, 18500, false);
  Search s;
  EXPECT_FALSE(s.run(noise(144000, 5, 0.01f), p0, 514400));
  // Which test rejects the noise depends on its samples, so either reason is accepted.
  EXPECT_TRUE(s.traced("snr ") || s.traced("dominance ")) << (s.trace.empty() ? "" : s.trace[0]);
}

TEST(pilot_lag, RivalCodeExplainsTheBurst) {
  const Signal &p0 = Pilot::waveform(0, kFs, 18500, false), &p1 = Pilot::waveform(1, kFs, 18500, false);
  Signal cap = noise(144000, 9, 0.002f);
  addAt(cap, p0, 16000, 0.05f);
  Search s;
  // Code 1 is looked for where only code 0 plays: with code 0 as a rival the search refuses.
  EXPECT_FALSE(s.run(cap, p1, 514400, {p0}));
  // The rival check may not be reached when an earlier test has already refused code 1, so those
  // two reasons count as well.
  if (!s.traced("identity: rival code ")) {
    EXPECT_TRUE(s.traced("snr ") || s.traced("dominance "));
  }
}

TEST(pilot_lag, PrefersTheDirectSoundOverAStrongerReflection) {
  const Signal& p0 = Pilot::waveform(0, kFs, 18500, false);
  Signal cap = noise(144000, 21, 0.005f);
  addAt(cap, p0, 14400 + 480, 0.01f);   // direct, 10 ms
  addAt(cap, p0, 14400 + 1200, 0.018f); // reflection, 25 ms, stronger
  Search s;
  auto r = s.run(cap, p0, 514400);
  ASSERT_TRUE(r);
  // Taking the strongest peak would give 25 ms here.
  EXPECT_NEAR(r->lag, 10.0, 0.5);
  // The trace gives the distance between the two arrivals: 1200 - 480 = 720 samples, or 15 ms.
  EXPECT_TRUE(s.traced("direct 15.0 ms before strongest peak"));
}

}  // namespace
