/*
 * Pins the placeholder for an empty fold list and the limiter and ride readouts: bar width, number
 * text and the ink of each. Rows sit on and just past each threshold, which fixes the side an
 * exact value falls on.
 */
#include "uilogic/DynamicsFoldsRules.hpp"

#include <gtest/gtest.h>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace DynamicsFoldsRulesTestCases {

using namespace DynamicsFoldsRules;

namespace {
// Compares colour values, not addresses, so an ink returned as a copy still matches its token.
bool same(const ColourToken& a, const ColourToken& b) { return a.dark == b.dark && a.light == b.light; }
}  // namespace

TEST(EngineerFoldsRules, Placeholder) {
  EXPECT_EQ(foldsPlaceholder(true), "no folds \u2014 every lane has a carrier");
  EXPECT_EQ(foldsPlaceholder(false), "start the array to see the plan's folds");
}

TEST(EngineerDynamicsRules, LimiterBarsAndNumbers) {
  const double W = kBarWidth;
  struct Case {
    double r;
    double width;
    bool alert;
    std::string text;
    bool faint;
  };
  // The bar is full at 12 dB and clamped beyond it. Just above 0.1 it gets a minimum width of 4
  // and a number; alert begins above 3.0.
  for (const Case& c : {Case{0.0, 0.0, false, "\u2014", true}, Case{0.1, 0.1 * W / 12, false, "\u2014", true},
                        Case{0.11, 4.0, false, "\u22120.1 dB", false}, Case{3.0, 3.0 * W / 12, false, "\u22123.0 dB", false},
                        Case{3.01, 3.01 * W / 12, true, "\u22123.0 dB", false}, Case{20.0, W, true, "\u221220.0 dB", false}}) {
    EXPECT_DOUBLE_EQ(limiterBarWidth(c.r, W), c.width) << c.r;
    EXPECT_EQ(same(limiterBarInk(c.r), D::alert), c.alert) << c.r;
    EXPECT_EQ(limiterText(c.r), c.text) << c.r;
    EXPECT_EQ(same(limiterTextInk(c.r), D::ink3), c.faint) << c.r;
  }
}

TEST(EngineerDynamicsRules, RideTextAndInk) {
  struct Case {
    double ride;
    std::string text;
    bool faint;
  };
  // The faint band includes 0.2 on both sides. -0.25 is an exact tie that prints as -0.2, yet its
  // ink follows the unrounded value.
  for (const Case& c : {Case{0.0, "+0.0 dB", true}, Case{0.2, "+0.2 dB", true}, Case{-0.2, "-0.2 dB", true},
                        Case{-0.25, "-0.2 dB", false}, Case{-6.04, "-6.0 dB", false}}) {
    EXPECT_EQ(rideText(c.ride), c.text) << c.ride;
    EXPECT_EQ(same(rideInk(c.ride), D::ink3), c.faint) << c.ride;
  }
}

}  // namespace DynamicsFoldsRulesTestCases
