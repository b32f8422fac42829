// Sections F, F2 and F3: steps around plan changes, routing glides and engaged-path timelines.
#include <gtest/gtest.h>

#include "evaluation/rendereval/LayoutRenderEvalZipper.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"

namespace {

using namespace LayoutRenderEval;

TEST(LayoutRenderEvalZipper, WorstStep) {
  const std::vector<float> x = {0, 1, 3, 2, 2.5f};
  EXPECT_EQ(worstStep(x, 0, 5), 2.0f);
  EXPECT_EQ(worstStep(x, 0, 5), worstStep(x, 1, 5));
  EXPECT_EQ(worstStep(x, 3, 5), 1.0f);
  EXPECT_EQ(worstStep(x, 4, 4), 0.0f);
  EXPECT_EQ(worstStep(x, 4, 2), 0.0f);
  EXPECT_EQ(worstStep(x, 5, 9), 0.0f);
  EXPECT_EQ(worstStep({}, 0, 3), 0.0f);
}

TEST(LayoutRenderEvalZipper, Section) {
  const std::vector<std::string> lines = zipperLines();
  ASSERT_GE(lines.size(), 2u * 6 + 1);
  EXPECT_NE(lines[0].find("window: delivered 71520…73440 (the move's first block from 72000)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the moved plan: engaged yes"), std::string::npos) << lines[0];
  EXPECT_NE(lines[6].find("the moved plan: engaged no"), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find("window: delivered 71520…108000"), std::string::npos) << lines[6];
  EXPECT_TRUE(lines[1].starts_with("  L: worst sample step around the move "));
  // From a cold start the bus's lanes are complete 166 hops in, so the glide's first block
  // (call 82) leaves the 24,000 samples the measure needs ahead of it; one line per lane follows.
  EXPECT_EQ(lines[12],
            "engage hand-off (no lead; the glide's first block delivered from sample 41984; window 41504…77984, the "
            "glide and 30 ms either side):");
  EXPECT_EQ(lines.size(), 12u + 1 + 5);
}

TEST(LayoutRenderEvalGlides, Transitions) {
  const std::vector<Glide> list = glides();
  ASSERT_EQ(list.size(), 7u);
  for (const Glide& g : list) {
    EXPECT_TRUE(g.engagedBefore) << g.id;
    EXPECT_TRUE(g.engagedAfter) << g.id;
    EXPECT_FALSE(g.rows.empty()) << g.id;
  }
  // The drags that move no S0 share between a lane and the phantom block glide within their floors.
  for (size_t i = 3; i < list.size(); ++i) EXPECT_TRUE(list[i].passes()) << glideLines({list[i]})[0];
  EXPECT_TRUE(list[0].rows.back().joining);
  EXPECT_EQ(list[0].rows.back().lane, "C#0");
  const std::vector<std::string> lines = glideLines({list[0]});
  EXPECT_TRUE(lines[0].starts_with("Z1 J1 on the live plan path: C 0° joins R4 (the phantom's S0 share retires on L2/R2): kernel on "
                                   "the engaged path before yes, after yes; per lane: "));
  EXPECT_NE(lines.back().find("the JOINING device's own lane (not asserted)"), std::string::npos);
}

// The gate's rule over every transition: engaged before and after, and every lane that did not
// join within its floor. Z1 to Z3 move an S0 share between a lane's own feed and the phantom
// block; the share glides with the plan's other weights. The lane of the device that fails over
// (Z2) or heals (Z3) glides on its gain and is judged apart below.
bool failsOrHeals(const Glide& g, const std::string& lane) {
  return (g.id == "Z2" || g.id == "Z3") && lane.starts_with("C#");
}

TEST(LayoutRenderEvalGlides, EveryExistingLaneWithinItsFloor) {
  const std::vector<Glide> all = glides();
  for (const std::string& line : glideLines(all)) std::printf("%s\n", line.c_str());
  for (const Glide& g : all) {
    EXPECT_TRUE(g.engagedBefore && g.engagedAfter) << g.id;
    for (const auto& r : g.rows) {
      if (!r.joining && !failsOrHeals(g, r.lane)) {
        EXPECT_GE(r.floor, r.worst) << g.id << " " << r.lane;
      }
    }
  }
}

// The device that fails over ducks its own lane on the 5 ms gain glide, and the one that heals
// returns on it from silence, so their lanes keep within the same floor (a cut or a re-entry at
// full gain steps by about 0.025 and 0.14 against floors near 0.015).
TEST(LayoutRenderEvalGlides, FailingOrHealingDeviceLaneWithinItsFloor) {
  for (const Glide& g : glides()) {
    EXPECT_TRUE(g.passes()) << g.id;
    for (const auto& r : g.rows) {
      if (failsOrHeals(g, r.lane)) {
        EXPECT_GE(r.floor, r.worst) << g.id << " " << r.lane;
      }
    }
  }
}

TEST(LayoutRenderEvalGlides, FloorRule) {
  Glide g;
  g.id = "Zx";
  g.name = "n";
  g.engagedBefore = g.engagedAfter = true;
  g.rows = {{"J#0", 0.5f, 0.1, 0.2, 0.1, 0.1, true}, {"A#0", 0.25f, 0.1, 0.25, 0.1, 0.1, false}};
  EXPECT_TRUE(g.passes());  // the joining lane over its floor is not judged; equality passes
  EXPECT_NE(glideLines({g})[2].find(" ≤ 2.50e-01 yes "), std::string::npos) << glideLines({g})[2];
  g.rows[1].worst = 0.3f;
  EXPECT_FALSE(g.passes());
  EXPECT_NE(glideLines({g})[2].find(" NO "), std::string::npos);
  g.rows[1].worst = 0;
  g.engagedAfter = false;
  EXPECT_FALSE(g.passes());
}

TEST(LayoutRenderEvalTimelines, LabelsAndChanges) {
  const std::pair<uint8_t, const char*> table[] = {
      {0x00, "shipped (plan not engaged)"},         {0x08, "gliding out (plan not engaged)"},
      {0x01, "bus-wait (warming)"},                 {0x09, "bus-wait (warming; gliding out)"},
      {0x05, "bus-wait (discrete input)"},          {0x0D, "bus-wait (discrete input; gliding out)"},
      {0x13, "ENGAGED path (e = 1)"},               {0x03, "gliding in"},
      {0x1B, "gliding in"},
  };
  for (const auto& [bits, label] : table) EXPECT_EQ(stateLabel(bits), label) << int(bits);

  std::vector<uint8_t> blocks(240, 0x13);
  blocks[236] = 0x01;
  const std::string s = stateChanges(blocks, 120000, 118976);
  EXPECT_EQ(s, "-0.015 s ENGAGED path (e = 1) → +0.017 s bus-wait (warming) → +0.028 s ENGAGED path (e = 1)");
  EXPECT_EQ(stateChanges({}, 0, 0), "");
}

// F3's 1 kHz tone on input channel 2 (the tap map's centre) reaches the discrete detector: the
// driver hands all six channels to the kernel and the detector's bed group holds the centre, so
// bit 2 rises in the call that holds the tone's first sample (call 234: 119,808…120,319).
TEST(LayoutRenderEvalTimelines, DiscreteToneTripsTheDetector) {
  LayoutRenderOpts o;
  o.on = true;
  const auto r = HarnessSelfTest::layoutRenderEx(five().devs, discreteToneInput(4800), 1, {}, 0, LayoutLeg::all, {}, 0,
                                                 true, false, o);
  // The tone ends in call 243; the detector holds at least 5 s (468 calls) past it and has
  // released by the input's end.
  ASSERT_GT(r.blocks.size(), 243u + 469);
  for (size_t k = 0; k < 243 + 469; ++k) EXPECT_EQ((r.blocks[k] & 0x04) != 0, k >= 234) << "call " << k;
  EXPECT_EQ(r.blocks.back() & 0x04, 0);
  ASSERT_TRUE(r.discEngage.has_value());
  EXPECT_EQ(*r.discEngage, 234 * 512);
}

TEST(LayoutRenderEvalTimelines, Section) {
  JoinLive none;
  const std::vector<std::string> lines = timelineLines(none);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("Start (R5, a cold front end, switch on): +0.000 s bus-wait (warming) → "));
  EXPECT_EQ(lines[1],
            "J2 (B2's live join, separation 1): the glide starts never and e reaches 1 within the call ending never (until "
            "the glide starts the role map plays; the J2 level change glides over 0.720 s instead of landing at once)");
  EXPECT_TRUE(lines[2].starts_with("L2 fail → heal, short (8 hops) (fail at 0, heal at +0.043 s): -0.015 s "));
  EXPECT_TRUE(lines[5].starts_with("discrete input long (2 s) (from 0 to +2.000 s; the detector releases after 5 s of digital "
                                   "silence): -0.015 s "));
}

}  // namespace

