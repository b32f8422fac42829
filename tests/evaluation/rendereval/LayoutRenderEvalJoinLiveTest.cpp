// Section B2: joins replayed live through the render chain.
#include <gtest/gtest.h>

#include <algorithm>

#include "evaluation/rendereval/LayoutRenderEvalJoinLive.hpp"

namespace {

using namespace LayoutRenderEval;

TEST(LayoutRenderEvalJoinLive, Section) {
  const JoinLive live = joinLive(false);
  EXPECT_GT(live.liveChecked, 0);
  // Lanes that are expected to change are kept in liveDeclared and not counted in liveChecked, so
  // equality here covers just the lanes that must stay bit for bit.
  EXPECT_EQ(live.liveIdentical, live.liveChecked);
  EXPECT_TRUE(live.liveBad.empty());
  EXPECT_EQ(live.liveDeclared, (std::vector<std::string>{"J1:L2", "J1:R2"}));
  // Five lines for the joins replayed live, then J2's heading and its glide line.
  ASSERT_EQ(live.lines.size(), 7u);
  const char* ids[] = {"J1", "J3", "J4", "J5", "J6"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(live.lines[i].starts_with(std::string(ids[i]) +
                                          " live (sep 1, the join at delivered 25152): existing devices against the base "
                                          "render alone — "))
        << live.lines[i];
  }
  EXPECT_NE(live.lines[0].find("; L2 differs from delivered "), std::string::npos);
  EXPECT_NE(live.lines[2].find("L bit for bit; L2 bit for bit; C bit for bit; R2 bit for bit; R bit for bit"), std::string::npos);
  EXPECT_TRUE(live.lines[5].starts_with("--- J2 inner fronts ±16.10° join"));
  EXPECT_TRUE(live.lines[6].starts_with("  separation 1.0: the glide from "));
  EXPECT_NE(live.lines[6].find("renders identical before the join: yes"), std::string::npos);
  ASSERT_EQ(live.j2.size(), 3u);
  EXPECT_EQ(live.j2[1].uid, "C");
  ASSERT_TRUE(live.j2HandOff);
  ASSERT_TRUE(live.j2One);
  EXPECT_GT(*live.j2One, *live.j2HandOff);
}

TEST(LayoutRenderEvalJoinLive, GlideTimes) {
  std::vector<uint8_t> blocks(400, 0);
  EXPECT_EQ(secondsText(glideStartSeconds(blocks)), "never");
  EXPECT_EQ(secondsText(rampEndSeconds(blocks)), "never");
  blocks[100] = 0x13;  // before the join: not counted
  blocks[237] = 0x03;  // the first call boundary after the join
  blocks[238] = 0x01;
  blocks[300] = 0x13;
  // Call 236 starts at 120832, before the join at 121152, so 237 is the first call that starts
  // after it. Its start, 121344, lies 192 samples past the join, or 0.004 s. The drop to 0x01 in
  // call 238 does not move the start.
  EXPECT_EQ(glideStartCall(blocks), 237);
  EXPECT_EQ(secondsText(glideStartSeconds(blocks)), "0.004 s");
  EXPECT_EQ(rampEndCall(blocks), 300);
  // The ramp's end is taken at the end of its call, hence 301 and not 300: (154112 − 121152) /
  // 48000 ≈ 0.687 s. The start above is taken at the beginning of its call.
  EXPECT_EQ(*rampEndSeconds(blocks), (512.0 * 301 - 121152) / 48000);
}

TEST(LayoutRenderEvalJoinLive, IdentityParts) {
  JoinLive live;
  // identityPart also updates live, so the counts below depend on all three calls. J1's L2 is
  // declared whatever the diff says: an empty BitDiff still gives the "differs" text, with −1 for
  // the absent first sample.
  EXPECT_EQ(identityPart(live, "J1", "L2", BitDiff{}), "L2 differs from delivered -1 (decision 1's phantom retirement; max |Δ| 0.00e+00)");
  EXPECT_EQ(identityPart(live, "J3", "L2", BitDiff{}), "L2 bit for bit");
  EXPECT_EQ(identityPart(live, "J3", "R", BitDiff{7, 0.5}), "R DIFFERS from delivered 7 (max |Δ| 5.00e-01)");
  EXPECT_EQ(live.liveChecked, 2);
  EXPECT_EQ(live.liveIdentical, 1);
  EXPECT_EQ(live.liveDeclared, std::vector<std::string>{"J1:L2"});
  EXPECT_EQ(live.liveBad, std::vector<std::string>{"J3:R"});
}

}  // namespace
