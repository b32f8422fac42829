#include <gtest/gtest.h>

#include "uilogic/CountUpText.hpp"

TEST(CountUpText, NumbersClimbThroughTheWholeNumbersBetween) {
  struct Case {
    const char* from;
    const char* to;
    double progress;
    const char* shown;
  } cases[] = {
      {"4", "8", 0, "4"},
      {"4", "8", 0.5, "6"},
      {"4", "8", 1, "8"},
      {"8", "4", 0.25, "7"},                // falling counts down
      {"5.1.2", "7.1.4", 0.5, "6.1.3"},     // each number of a layout code on its own
      {"2.0", "7.1.4", 0.5, "4.1.2"},       // another shape: the new numbers count up from 0
      {"2.0", "7.1.4", 0.0, "2.0"},
      {"Output · 2 ch", "Output · 12 ch", 0.5, "Output · 7 ch"},
      {"", "stereo", 0.5, "stereo"},         // no numbers: the new text
      {"1", "12345678901234567890", 0.5, "12345678901234567890"},  // too long to count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountUpText::at(c.from, c.to, c.progress), c.shown) << c.from << " → " << c.to << " at " << c.progress;
  }
}
