// The discrete-lane leak section over hand-made case runs and a scripted renderer, and its label.
#include <gtest/gtest.h>

#include "evaluation/TestNaN.hpp"

#include <cmath>
#include <limits>

#include "evaluation/TextChecks.hpp"
#include "evaluation/layout/LayoutEvalDiscreteLeak.hpp"

namespace {

using LayoutGolden::CaseRun;


// An F1 "d51" case at separation 0 with the given lanes.
CaseRun discreteCase(std::vector<std::vector<float>> lanes, std::vector<float> cur, std::optional<int> engage) {
  // The fixture and programme ids and the separation form the key that the section prints, here
  // F1|d51|s0. cur holds one value per lane, and an empty engage means that the crossfade never
  // reached its target.
  CaseRun run;
  run.fixture = LayoutGolden::fixtures().front();
  run.prog.id = "d51";
  run.prog.discrete = true;
  run.sep = 0;
  run.lanes = std::move(lanes);
  run.discCur = std::move(cur);
  run.discEngage = engage;
  return run;
}

// Stands in for the renderer: it returns prepared lanes and counts its calls, so the section's
// arithmetic can be tested without rendering.
struct Script {
  HarnessSelfTest::LayoutRenderResult pinned;
  std::optional<int> controlEngage;
  int calls = 0;
  LayoutEval::LeakRender render() {
    // The function captures this, so the Script must outlive it. In return, a field changed later
    // takes effect on the next call.
    return [this](const std::vector<LayoutDev>& devs, const LayoutInput&, double, bool pin) {
      ++calls;
      // The control room is recognised by its three devices alone. A test case with a three-device
      // room would wrongly receive the control's answer; F1 has two.
      if (devs.size() == 3) {  // the control room
        HarnessSelfTest::LayoutRenderResult r;
        // The control lanes are ones whether pinned or not, and with a discCur of 0.5 the residual
        // is 1 - 0.5 * 1 = 0.5, or -6.02 dB.
        r.lanes.assign(7, std::vector<float>(100, 1.0f));
        r.discCur.assign(7, 0.5f);
        r.discEngage = controlEngage;
        if (pin) r.lanes.assign(7, std::vector<float>(100, 1.0f));
        return r;
      }
      return pinned;
    };
  }
};

TEST(LayoutEvalDiscreteLeak, MeasureLane) {
  const std::vector<float> lane = {1, 1, 1, 1}, d = {1, 1, 1, 1};
  // A start at the lane's end leaves an empty window, which gives no measurement at all.
  EXPECT_FALSE(LayoutEval::measureLane(lane, d, 0.5f, 4));
  const auto m = LayoutEval::measureLane(lane, d, 0.5f, -5);  // a negative start reads as 0
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->fed);
  // The residual is the lane minus 0.5 times the pinned lane, so 0.5 in every sample and 0.25 in
  // power, -6.02 dB. The compensated figure takes the level of the 0.5 back out and ends at 0 dB.
  EXPECT_NEAR(m->resReLane, 10 * std::log10(0.25), 1e-12);
  EXPECT_NEAR(m->compReLane, 10 * std::log10(0.25) - 20 * std::log10(0.5), 1e-12);
  EXPECT_NEAR(m->laneDBFS, 0, 1e-12);
  EXPECT_EQ(m->peak, 0.5);
  const auto silent = LayoutEval::measureLane(lane, {0, 0, 0, 0}, 1.0f, 0);
  // A silent pinned lane still gives a measurement, but one marked as not fed.
  EXPECT_FALSE(silent->fed);
}

TEST(LayoutEvalDiscreteLeak, SectionRowsSummaryAndDisagreement) {
  Script script;
  // The pinned L equals the case's L, so its residual is 1 - 0.5 = 0.5. The pinned R is silent, so
  // its whole lane of 0.25 is left over.
  script.pinned.lanes = {std::vector<float>(10, 1.0f), std::vector<float>(10, 0.0f)};
  script.pinned.discEngage = 3;  // the case says -2: a disagreement
  const CaseRun run = discreteCase({std::vector<float>(10, 1.0f), std::vector<float>(10, 0.25f)}, {0.5f, 0.75f}, -2);
  CaseRun never = discreteCase({std::vector<float>(10, 1.0f)}, {0.5f}, std::nullopt);
  never.sep = 1;
  CaseRun stereo = run;
  stereo.prog.discrete = false;
  // The stereo case comes first to show that it is skipped, while the one that never engaged still
  // counts among the 2 discrete renders.
  const auto lines = LayoutEval::discreteLeak({stereo, run, never}, script.render());
  EXPECT_TRUE(lines[0].starts_with("=== A2. Discrete lanes"));
  EXPECT_TRUE(contains(lines, "--- F1|d51|s0 | target engaged at input sample -2; window delivered samples 0…10"));
  EXPECT_TRUE(contains(lines, "--- F1|d51|s1: crossfade target never reached 1 — not measured"));
  EXPECT_TRUE(contains(lines, "  lane               dmC  lane dBFS  res dBFS  res re lane  comp re lane  res peak"));
  // The silent pinned lane: no feed, "-" in both relative columns, still the largest peak.
  EXPECT_TRUE(contains(lines, "  R           0.75000000     -12.04    -12.04            -             -  2.50e-01"));
  // With a single fixture the section ends in the summary, that fixture's line and the control
  // line, so the summary is third from the end.
  const std::string& summary = lines[lines.size() - 3];
  EXPECT_TRUE(summary.starts_with("A2 summary: 2 discrete renders; dmC (discCur after the last block) 0.50000000 … 0.75000000"))
      << summary;
  EXPECT_NE(summary.find("agree: NO"), std::string::npos);
  EXPECT_NE(summary.find("(worst F1|d51|s0|L)"), std::string::npos);
  EXPECT_NE(summary.find("Lanes without one (residual = the whole lane): 1 (F1|d51|s0|R)"), std::string::npos);
  EXPECT_NE(summary.find("Largest residual peak 5.00e-01 = -6.0 dBFS (F1|d51|s0|L)"), std::string::npos);
  // Only L is fed, so the lowest and the highest value are the same.
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("  A2 F1: fed lanes residual re lane -6.02 … -6.02 dB"));
  EXPECT_TRUE(lines.back().starts_with("  A2 control, F6 with every device at tuneFLo 30"));
  EXPECT_EQ(script.calls, 2 + 12);
}

TEST(LayoutEvalDiscreteLeak, NoDiscreteCaseAndAControlThatNeverEngaged) {
  Script script;
  const auto lines = LayoutEval::discreteLeak({}, script.render());
  // Without cases the heading's two lines, a blank line, the summary and the control line remain.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "");
  // Nothing was measured, so minimum and maximum keep their starting values, inf and -inf.
  // Agreement is then true for want of a counterexample.
  EXPECT_TRUE(lines[3].starts_with("A2 summary: 0 discrete renders; dmC (discCur after the last block) inf … -inf"));
  EXPECT_NE(lines[3].find("residual re lane inf … -inf dB (worst none)"), std::string::npos);
  EXPECT_NE(lines[3].find("agree: yes"), std::string::npos);
  EXPECT_NE(lines[3].find("(none)."), std::string::npos);
  EXPECT_TRUE(lines[4].ends_with("fed lanes residual re lane inf … -inf dB; comp re lane +inf … -inf dB"));

  script.controlEngage = 10;
  const auto engaged = LayoutEval::discreteLeak({}, script.render());
  EXPECT_TRUE(engaged.back().ends_with("residual re lane -6.02 … -6.02 dB; comp re lane +0.00 … +0.00 dB"))
      << engaged.back();
}

TEST(LayoutEvalDiscreteLeak, DiscLabel) {
  // NaN entries are ignored, and without any other value the label reads n/a. The dB figures are
  // those of the smallest value: 0.5 to 0.75 is described by 1 - 0.5. At 1.0 the difference is 0,
  // and its level stops at a finite -6000 dB.
  const std::vector<std::pair<std::vector<float>, std::string>> cases = {
      {{}, "discCur n/a"},
      {{kNaNf, kNaNf}, "discCur n/a"},
      {{0.5f, 0.5f}, "discCur 0.50000000 (1 − discCur 5.000e-01 = -6.02 dB; 20·log10 discCur -6.020600 dB)"},
      {{0.75f, kNaNf, 0.5f},
       "discCur 0.50000000…0.75000000 (1 − discCur 5.000e-01 = -6.02 dB; 20·log10 discCur -6.020600 dB)"},
      {{1.0f}, "discCur 1.00000000 (1 − discCur 0.000e+00 = -6000.00 dB; 20·log10 discCur 0.000000 dB)"},
  };
  for (const auto& [cur, text] : cases) {
    CaseRun run;
    run.discCur = cur;
    EXPECT_EQ(LayoutEval::discLabel(run), text);
  }
}

}  // namespace

namespace {

// Through the real render hook: F3's d71 case at separation 0.5, pinned and normal renders agree.
TEST(LayoutEvalDiscreteLeak, GoldenCaseThroughTheRenderHook) {
  // Fixture and programme are picked by position, so reordering either list breaks the F3|d71 key
  // expected below.
  const auto progs = LayoutGolden::programmes();
  const CaseRun run = LayoutGolden::runCase(LayoutGolden::fixtures()[2], progs[4], 0.5, false);
  ASSERT_TRUE(run.discEngage);
  const auto lines = LayoutEval::discreteLeak({run});
  EXPECT_TRUE(contains(lines, "--- F3|d71|s05 | target engaged at input sample "));
  EXPECT_TRUE(contains(lines, "agree: yes"));
  EXPECT_TRUE(contains(lines, "A2 summary: 1 discrete renders"));
  EXPECT_TRUE(contains(lines, "  A2 F3: fed lanes residual re lane "));
  // Two heading lines, the case's title and column line, four lane rows, then one each for the
  // blank line, the summary, the F3 line and the control.
  EXPECT_EQ(lines.size(), 2u + 2 + 4 + 1 + 1 + 1 + 1);
}

}  // namespace
