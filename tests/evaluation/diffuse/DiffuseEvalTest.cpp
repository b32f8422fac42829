// The diffuse instrument's sections A (the filter table) and B (the pair trigger).
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "evaluation/diffuse/DiffuseEval.hpp"

namespace {

using namespace DiffuseEval;

TEST(DiffuseEval, FilterRows) {
  const std::vector<FilterRow> rows = filterRows();
  ASSERT_FALSE(rows.empty());
  std::set<std::string> keys;
  for (const FilterRow& r : rows) {
    EXPECT_TRUE(keys.insert(r.key).second) << r.key;
    EXPECT_LE(std::abs(r.gainDB), 0.1) << r.key;
    EXPECT_LE(std::abs(r.gainBandDB), 0.1) << r.key;
    EXPECT_LT(r.lengthMs, 30) << r.key;
    EXPECT_EQ(r.key, r.lane.key);
    EXPECT_FALSE(r.variant.empty());
    EXPECT_LE(r.thirdsMin, r.thirdsMax) << r.key;
  }
  // Every lane of R5 recurs in R5c, J4+ and the joins built on R5: all are credited to R5.
  for (const char* key : {"L#0", "L2#0", "C#0", "R2#0", "R#0"}) {
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const FilterRow& r) { return r.key == key; });
    ASSERT_NE(it, rows.end()) << key;
    EXPECT_EQ(it->fixture, "R5") << key;
  }
  // The rears of J4+ carry the band-limited variant under the floor text.
  bool floorText = false;
  for (const FilterRow& r : rows) {
    if (r.lane.floorLane && !r.lane.row) {
      floorText = true;
      EXPECT_EQ(r.variant.rfind("not played (no row; floor gain ", 0), 0u) << r.variant;
    }
  }
  EXPECT_TRUE(floorText);
}

TEST(DiffuseEval, TriggerLines) {
  const std::vector<std::string> lines = triggerLines();
  // The heading, six rooms, every join, two allpass lines and the pair line.
  const size_t nJoins = joins().size();
  ASSERT_EQ(nJoins, 14u);
  ASSERT_EQ(lines.size(), 1u + 20u + 3u);
  EXPECT_EQ(lines[0],
            "trigger: lanes of DIFFERENT devices under 10.0° apart at the seat (in line is inside it: the plan knows "
            "no range); clusters alternate +0.4 / \u22120.4 in azimuth order, left first; every other lane 0 "
            "(nothing changes)");
  EXPECT_EQ(lines[1].rfind("R5 (engaged ", 0), 0u);
  EXPECT_NE(lines[1].find("no lane triggered (nothing changes); pairs under the trigger 0, of them left at the same "
                          "sign 0"),
            std::string::npos);
  EXPECT_EQ(lines[3].rfind("R5c (engaged ", 0), 0u);
  EXPECT_NE(lines[3].find("L#0 -30.0° → +0.4, L2#0 -24.0° → -0.4; pairs under the trigger 1, of them left at the "
                          "same sign 0"),
            std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[4].rfind("T3 forced (engaged yes)", 0), 0u);
  EXPECT_EQ(lines[5].rfind("F6 forced (engaged yes)", 0), 0u);
  EXPECT_EQ(lines[6].rfind("J4+ (engaged ", 0), 0u);
  EXPECT_EQ(lines[7].rfind("J1 joined", 0), 0u);
  EXPECT_EQ(lines[14].rfind("HA1 joined forced (engaged yes)", 0), 0u) << lines[14];
  EXPECT_EQ(lines[15].rfind("HA-", 0), 0u) << lines[15];
  EXPECT_EQ(lines[6 + nJoins].rfind("JF joined", 0), 0u) << lines[6 + nJoins];
  EXPECT_EQ(lines[7 + nJoins].rfind("B12's HF allpass on one lane, g +0.4 ", 0), 0u);
  EXPECT_EQ(lines[8 + nJoins].rfind("B12's HF allpass on one lane, g -0.4 ", 0), 0u);
  EXPECT_EQ(lines[9 + nJoins].rfind("the pair summed at equal level, AP(+0.4) + AP(\u22120.4)", 0), 0u);
}

}  // namespace
