// Wire words of the grade classes: exact, case-sensitive, eight of them.
#include <gtest/gtest.h>

#include <string>

#include "model/GradeClass.hpp"

TEST(room_health_GradeClass, WireWordsRoundTripExactly) {
  const std::array<std::string, 8> words = {"array", "best_effort", "steering", "held",
                                            "parked", "lost", "unseen", "zone"};
  // Index i pairs the two lists, so words must stay in the order of allGradeClasses.
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    EXPECT_EQ(toRaw(allGradeClasses[i]), words[i]);
    EXPECT_EQ(fromRaw<GradeClass>(words[i]), allGradeClasses[i]);
  }
  // Near misses in case, separator or leading space yield no value, as does the empty string.
  for (const char* other : {"Array", "bestEffort", "best-effort", "asleep", "", " zone"})
    EXPECT_FALSE(fromRaw<GradeClass>(other).has_value()) << other;
}
