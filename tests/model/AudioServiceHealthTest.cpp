// Audio-service health: the registration verdicts and the cached reading.
#include "model/AudioServiceHealth.hpp"

#include <gtest/gtest.h>

#include <atomic>

using AudioServiceHealth::Verdict;

TEST(service_health, VerdictsForEveryCount) {
  EXPECT_EQ(AudioServiceHealth::verdict(std::nullopt),
            (Verdict{false, "AirPlay audio registrations: unreadable",
                     "The audio system did not answer; it may be restarting. Switch away from Quillary and back to "
                     "read it again."}));
  EXPECT_EQ(AudioServiceHealth::verdict(0),
            (Verdict{true, "AirPlay audio registrations: 0", "None held right now; nothing to reset."}));
  EXPECT_EQ(AudioServiceHealth::verdict(1),
            (Verdict{true, "AirPlay audio registrations: 1", "Normal \u2014 a freshly started computer holds one."}));
  for (int c : {2, 4, 40}) {
    const auto v = AudioServiceHealth::verdict(c);
    const std::string n = std::to_string(c);
    EXPECT_FALSE(v.fine);
    EXPECT_EQ(v.headline, "AirPlay audio registrations: " + n);
    EXPECT_EQ(v.explanation,
              "At " + n +
                  ". The system registers its AirPlay audio plug-in again at every audio-system restart, once per "
                  "registration it already holds, so the count doubles each time (measured 1, 2, 4 across three "
                  "restarts on 20 Oct 2026) and falls back to 1 only when the AirPlay service restarts. Every "
                  "registration reconciles every audio notification again; a pile-up over a long uptime stalled "
                  "every audio app on the computer this was found on. Reset brings it back to 1; anything playing over "
                  "AirPlay stops.");
  }
}

TEST(service_health, RegistrationsAreUnreadableHereAndCachedByAge) {
  // No source on this platform: unreadable.
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(0), std::nullopt);

  std::atomic<int> reads{0};
  auto previous = AudioServiceHealth::setRegistrationReader([&]() -> std::optional<int> { return ++reads; });
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(5), 1);
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(5), 1);    // younger than 5 s: the cache
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(0), 2);    // 0: always afresh
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(-1), 3);   // no age: afresh
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(1e-9), 4); // older than the age: afresh
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(3600), 4);
  EXPECT_EQ(reads.load(), 4);

  AudioServiceHealth::setRegistrationReader(previous);
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(3600), std::nullopt);  // the cache was dropped
}
