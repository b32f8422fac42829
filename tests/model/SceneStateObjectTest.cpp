// The scene snapshot's JSON object: five keys, nine band arrays, rounding and the null rules.
#include <gtest/gtest.h>

#include <cmath>

#include "model/SceneSnapshot.hpp"

// thetaBands is set to 3 here because with zero bands thetaMean comes out null and its rounding
// would go unchecked.
TEST(RemoteStateScene, ShapeAndRounding) {
  SceneSnapshot s;
  s.hop = 7;
  s.centreHz.fill(99.5f);
  s.pi.fill(0.123456f);
  s.energy.fill(1.0f);
  s.ic.fill(0.5f);
  s.thetaBands = 3;
  s.thetaMean = 12.345f;
  s.icMean = 0.55556f;
  auto o = stateObject(s);
  ASSERT_EQ(o.size(), 5u);
  ASSERT_EQ(o["bands"].size(), 9u);
  for (const auto& [key, list] : o["bands"].items()) EXPECT_EQ(list.size(), SceneSnapshot::bandCount) << key;
  EXPECT_EQ(o["hop"], 7);
  // The decimals differ by key: the centre goes to whole hertz, 99.5 giving 100, while pi keeps
  // four decimals, 0.123456 giving 0.1235.
  EXPECT_EQ(o["bands"]["centreHz"][0], 100.0);
  EXPECT_EQ(o["bands"]["pi"][0], 0.1235);
  EXPECT_EQ(o["bands"]["valid"][0], true);
  EXPECT_EQ(o["thetaMean"], 12.35);  // the widened float 12.3450003 rounds up
  EXPECT_EQ(o["icMean"], 0.5556);
  EXPECT_EQ(o["thetaBands"], 3);
}

TEST(RemoteStateScene, NullRules) {
  SceneSnapshot s;
  s.energy.fill(1e-12f);  // not above the floor
  s.thetaBands = 0;
  s.thetaMean = 5.0f;
  s.icMean = 0.5f;
  // A non-finite value turns to null in its own slot, so the list keeps its length and later bands
  // keep their index.
  s.theta[3] = NAN;
  s.piSpread[4] = INFINITY;
  auto o = stateObject(s);
  EXPECT_TRUE(o["thetaMean"].is_null());
  EXPECT_TRUE(o["icMean"].is_null());
  for (const auto& v : o["bands"]["valid"]) EXPECT_FALSE(v.get<bool>());
  EXPECT_TRUE(o["bands"]["theta"][3].is_null());
  EXPECT_TRUE(o["bands"]["piSpread"][4].is_null());

  // One band above the floor and a band count of 1 bring icMean back, but thetaMean stays null
  // since its value is NaN.
  s.energy[0] = 1.0f;
  s.thetaBands = 1;
  s.thetaMean = NAN;
  o = stateObject(s);
  EXPECT_TRUE(o["thetaMean"].is_null());
  EXPECT_EQ(o["icMean"], 0.5);
}
