/*
 * Checks the three setup rows that are computed from plain facts: whether the tap is there,
 * whether the microphone is allowed and how many speakers were found. The rows are built afresh
 * from those facts on each call, so a table of facts and expected rows covers them. The third row
 * depends on the other two, and its detail text comes either from a fixed hint or from
 * startDetail, which is then checked word for word.
 */
#include "model/SetupSteps.hpp"

#include <gtest/gtest.h>

namespace {

// When both earlier steps are open, the third row names the tap, so this hint wins over the
// microphone one.
const std::string kTapFirst = "Install the tap first (step 1).";
const std::string kMicFirst = "Allow the microphone first (step 2).";

}  // namespace

TEST(SetupSteps, RowsFollowTheFacts) {
  struct Case {
    SetupSteps::Facts facts;
    bool done1, done2, done3;
    std::string detail3;
  };
  // Step 3 is done only with tap, microphone and at least two speakers: {true, true, 1} leaves it
  // open and {true, true, 2} closes it. Five speakers do not help while an earlier step is
  // missing.
  const Case cases[] = {
      {{false, false, 0}, false, false, false, kTapFirst},
      {{false, true, 5}, false, true, false, kTapFirst},
      {{true, false, 5}, true, false, false, kMicFirst},
      {{true, true, 1}, true, true, false, SetupSteps::startDetail(1)},
      {{true, true, 2}, true, true, true, SetupSteps::startDetail(2)},
      {{true, true, 0}, true, true, false, SetupSteps::startDetail(0)},
  };
  for (const auto& c : cases) {
    const auto rows = SetupSteps::rows(c.facts);
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rows[i].n, i + 1);
      EXPECT_EQ(rows[i].title, SetupSteps::titles[i]);
    }
    EXPECT_EQ(rows[0].done, c.done1);
    EXPECT_EQ(rows[1].done, c.done2);
    EXPECT_EQ(rows[2].done, c.done3);
    EXPECT_EQ(rows[2].detail, c.detail3);
    // The first two details stay the same whether or not their step is done.
    EXPECT_EQ(rows[0].detail, "The tap, a PipeWire virtual sink, is how Quillary hears what your computer plays.");
    EXPECT_EQ(rows[1].detail, "The microphone times your speakers; without it nothing plays.");
  }
}

// The wording changes at 0, 1 and from 2 up, the same limit at which the third row counts as done.
TEST(SetupSteps, StartDetailForNoneOneAndMany) {
  EXPECT_EQ(SetupSteps::startDetail(0),
            "No speaker found yet. Plug in or switch on a wired or USB speaker, or connect a Bluetooth one, and it "
            "appears here by itself.");
  EXPECT_EQ(SetupSteps::startDetail(1),
            "1 speaker found. Quillary needs two or more to make an array; connect another and it appears here.");
  EXPECT_EQ(SetupSteps::startDetail(12),
            "12 speakers found. Close Setup and press Start \u2014 they are arranged for you; change a role any time in "
            "Tune. The demo walks a sound around the room and starts the array if it is stopped.");
}
