// The time reply's predicted departure: the least recent delay, within bounds.
#include "nodeprog/ReplyDeparture.hpp"

#include <gtest/gtest.h>

TEST(node_program_ReplyDeparture, PredictsTheLeastOfTheRecentDelaysAndIgnoresForeignOnes) {
  ReplyDeparture d;
  EXPECT_EQ(d.predictUs(), 0);
  for (double us : {9.0, 6.5, 12.0, -3.0, 5000.0}) d.note(us);  // the last two are not delays
  EXPECT_EQ(d.predictUs(), 6.5);
  // A delay leaves the window after kWindow newer ones.
  for (int i = 0; i < ReplyDeparture::kWindow - 2; ++i) d.note(8.0 + i);
  EXPECT_EQ(d.predictUs(), 6.5);
  d.note(20.0);
  EXPECT_EQ(d.predictUs(), 8.0);
}
