// The launch-mode table: one row per variable in the fixed order, the pure choice over fake
// environments, FACE_SMOKE's number rule, and the test-process rule over the same names.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/LaunchDispatcher.hpp"
#include "model/AppIdentity.hpp"
#include "model/LaunchModeKeys.hpp"

namespace {

using LaunchDispatcher::Environment;

// Position is precedence: when two of these variables are set, the one listed earlier must win.
// The tests below also take their inputs from this list, so a new launch mode needs its entry here
// at the same place as in the table.
const std::vector<std::string> kOrder = {
    "DISCOVERY_DUMP", "TAP_PLAN",     "AGG_TEST",      "ENGINE_TEST",  "EXTRACT_DIAG",   "SEP_EVAL",
    "SECTOR_EVAL",    "LAYOUT_EVAL",  "RENDER_EVAL",   "DIFFUSE_EVAL", "TOPO2",          "TOPO_DIAG",
    "LENS_DIAG",      "ARRAYSUM_DIAG", "SEPLENS_DIAG", "ARRANGE_TEST", "HARNESS_TEST",   "UPDATER_TEST",
    "FACE_SMOKE",     "NODE_LOOP_TEST", "HARNESS_EXPORT", "PILOT_DIAG", "ENGINE_SMOKE",  "SNAPSHOT"};

// The value that makes a variable count on its own ("1" counts for FACE_SMOKE too).
std::string selected(const Environment& env) {
  // A null result means that no row applies; the text returned for it matches no variable name, so
  // a comparison cannot confuse the two.
  const auto* mode = LaunchDispatcher::select(env);
  return mode ? mode->variable : "<normal start>";
}

TEST(LaunchModes, TableHasEveryVariableInTestOrder) {
  std::vector<std::string> variables;
  for (const auto& m : LaunchDispatcher::modes()) variables.push_back(m.variable);
  EXPECT_EQ(variables, kOrder);
}

TEST(LaunchModes, EachVariableAlonePicksItsRowAndAnEmptyValueCounts) {
  for (const auto& v : kOrder) {
    EXPECT_EQ(selected({{v, "1"}, {"HOME", "/x"}}), v);
    // FACE_SMOKE is left out because an empty value is no positive number, so it would not pick
    // its row.
    if (v != "FACE_SMOKE") {
      EXPECT_EQ(selected({{v, ""}}), v);
    }
  }
  EXPECT_EQ(selected({{"HOME", "/x"}, {"SEP_ODAQ", "/d"}, {"SMOKE_GATED", "1"}}), "<normal start>");
}

TEST(LaunchModes, EarlierRowWinsForEveryPair) {
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    // Starting at i + 1 takes each pair once, 276 for the 24 names, with the expected winner
    // always at i.
    for (std::size_t j = i + 1; j < kOrder.size(); ++j) {
      EXPECT_EQ(selected({{kOrder[i], "1"}, {kOrder[j], "1"}}), kOrder[i]) << kOrder[j];
    }
  }
}

TEST(LaunchModes, FaceSmokeCountsOnlyForAPositiveNumber) {
  struct Case {
    std::string value;
    std::optional<double> seconds;
  };
  // The whole text must be a number: a space on either side, a trailing unit or a decimal comma
  // makes it count as unset.
  const std::vector<Case> cases = {
      {"2", 2.0},          {"0.5", 0.5},           {"1e1", 10.0},        {"+3", 3.0},
      {"0", std::nullopt}, {"-3", std::nullopt},   {"abc", std::nullopt}, {"", std::nullopt},
      {" 2", std::nullopt}, {"2 ", std::nullopt},  {"2s", std::nullopt},  {"0,5", std::nullopt},
      {"nan", std::nullopt}, {"+-2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LaunchDispatcher::faceSmokeSeconds({{"FACE_SMOKE", c.value}}), c.seconds) << '"' << c.value << '"';
    // NODE_LOOP_TEST is the row right after FACE_SMOKE, so it shows whether a value was passed
    // over: "2" gives FACE_SMOKE, "0" falls through to NODE_LOOP_TEST.
    std::string expected = c.seconds ? "FACE_SMOKE" : "NODE_LOOP_TEST";
    EXPECT_EQ(selected({{"FACE_SMOKE", c.value}, {"NODE_LOOP_TEST", "1"}}), expected) << c.value;
  }
  EXPECT_EQ(selected({{"FACE_SMOKE", "0"}}), "<normal start>");
}

TEST(LaunchModes, TestModeKeysAreTheTableVariablesInStoredOrder) {
  std::set<std::string> keys(LaunchModeKeys::testModeKeys.begin(), LaunchModeKeys::testModeKeys.end());
  EXPECT_EQ(keys, std::set<std::string>(kOrder.begin(), kOrder.end()));
  // The set drops duplicates, so only equal sizes prove that no key is stored twice.
  EXPECT_EQ(keys.size(), LaunchModeKeys::testModeKeys.size());
  EXPECT_EQ(LaunchModeKeys::testModeKeys.front(), "DISCOVERY_DUMP");
  // The stored order is not the table's: FACE_SMOKE is at index 11 here but at 18 in kOrder.
  EXPECT_EQ(LaunchModeKeys::testModeKeys[11], "FACE_SMOKE");
  EXPECT_EQ(LaunchModeKeys::testModeKeys.back(), "DIFFUSE_EVAL");
}

TEST(LaunchModes, TestEnvironmentRule) {
  // Being present is enough here, whatever the value: "0" starts the program normally, yet the
  // environment still counts as a test's.
  EXPECT_TRUE(AppIdentity::isTestEnvironment({{"FACE_SMOKE", "0"}}));
  // The CRASH_TEST names are no launch modes, so this rule covers more than the table.
  EXPECT_TRUE(AppIdentity::isTestEnvironment({{"CRASH_TEST_DIR", "/tmp/x"}}));
  EXPECT_TRUE(AppIdentity::isTestEnvironment({{"CRASH_TEST", ""}}));
  EXPECT_TRUE(AppIdentity::isTestEnvironment({{"SNAPSHOT", ""}}));
  EXPECT_FALSE(AppIdentity::isTestEnvironment({{"HOME", "/home/x"}, {"SEP_ODAQ", "/d"}}));
  EXPECT_FALSE(AppIdentity::isTestEnvironment({}));
}

}  // namespace
