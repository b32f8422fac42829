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
            (Verdict{true, "AirPlay audio registrations: 0",
                     "None loaded: the audio service is not looking for AirPlay receivers; nothing to reset."}));
  EXPECT_EQ(AudioServiceHealth::verdict(1),
            (Verdict{true, "AirPlay audio registrations: 1",
                     "Normal \u2014 the audio service looks for AirPlay receivers once."}));
  // A pile-up says what is counted here, what it does and that the restart pauses every sound.
  for (int c : {2, 4, 40}) {
    const auto v = AudioServiceHealth::verdict(c);
    const std::string n = std::to_string(c);
    EXPECT_FALSE(v.fine);
    EXPECT_EQ(v.headline, "AirPlay audio registrations: " + n);
    EXPECT_EQ(v.explanation,
              "At " + n + ". The audio service (PipeWire) has its AirPlay discovery loaded " + n +
                  " times where once is enough; each copy looks for AirPlay receivers on its own and adds an output "
                  "for every receiver it finds, so each receiver is listed more than once. Restarting the audio "
                  "service loads it afresh from its configuration: all sound on this computer pauses for a moment, "
                  "and anything playing over AirPlay stops and needs starting again.");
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
