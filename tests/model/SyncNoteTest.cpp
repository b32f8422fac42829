// The sync tracker's status tail: each part appears only under its condition, in order.
#include "model/SyncNote.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  int ambiguous, pilotCount, routedAudible, heard, beyondSlots, beyondShared;
  double maxLag;
  int rssi;
  const char* want;
};

TEST(SyncNote, PartsAppearOnlyUnderTheirConditions) {
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, ""},
      {0, 3, 3, 3, 0, 0, 0, 0, " \u00b7 pilot"},
      {0, 7, 8, 8, 1, 0, 0, 0, " \u00b7 pilot 7/8 \u00b7 1 by content (7 pilot slots)"},
      {2, 7, 8, 7, 0, 1, 0, 0,
       " (2 unverifiable) \u00b7 pilot 7/8 \u00b7 1 past the pilot slots not tracked (same program "
       "as another speaker \u2014 give it a distinct role or free a slot)"},
      // Devices neither heard nor accounted for as shared are unheard.
      {0, 2, 4, 2, 0, 0, 0, 0, " \u00b7 pilot 2/4 \u00b7 2 unheard"},
      // No pilot at all: the counts are not mentioned, the unheard still are.
      {0, 0, 3, 1, 0, 0, 0, 0, " \u00b7 2 unheard"},
      // Lag above 150 ms and radio below -70 dBm; at the limits nothing.
      {0, 0, 0, 0, 0, 0, 212.4, -71, " \u00b7 audio +212 ms vs video \u00b7 weak radio (-71 dBm)"},
      {0, 0, 0, 0, 0, 0, 150.0, -70, ""},
      // One unverifiable device with every device measured by its pilot: nothing more.
      {1, 3, 3, 3, 0, 0, 0, 0, " (1 unverifiable) \u00b7 pilot"},
      // Pilot 2 of 4, two heard, one shared past the slots: three parts in this order.
      {0, 2, 4, 2, 0, 1, 0, 0,
       " \u00b7 pilot 2/4 \u00b7 1 past the pilot slots not tracked (same program as another "
       "speaker \u2014 give it a distinct role or free a slot) \u00b7 1 unheard"},
      // Just above the lag limit: rounded to whole ms.
      {0, 0, 0, 0, 0, 0, 150.4, 0, " \u00b7 audio +150 ms vs video"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncNote::text(c.ambiguous, c.pilotCount, c.routedAudible, c.heard, c.beyondSlots,
                             c.beyondShared, c.maxLag, c.rssi),
              c.want);
  }
}

}  // namespace
