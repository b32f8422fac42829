/*
 * Pins the wording that shows a scene snapshot to the user: a one-line summary, a strip with one
 * character per band, and a help text. The cases start from one centred snapshot and change the
 * fields under test, so an expected string differs just where a rule applies. Absent snapshots are
 * passed as std::nullopt and have texts of their own.
 */
#include "uilogic/SceneSenderTexts.hpp"

#include <gtest/gtest.h>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace SceneSenderTextsTestCases {

using namespace SceneSenderTexts;

namespace {
// Every band loud and coherent, straight ahead.
SceneSnapshot centred() {
  SceneSnapshot s;
  s.hop = 812;
  s.energy.fill(1.0f);
  s.ic.fill(0.9f);
  s.theta.fill(0.0f);
  return s;
}
}  // namespace

// Precedence runs down the list: the first flag beats a present snapshot, then a false second
// flag, then a discrete title, then the missing snapshot.
TEST(SceneRowTexts, SummaryRulesInOrder) {
  SceneSnapshot s = centred();
  s.thetaMean = -3.26f;
  s.thetaBands = 31;
  s.icMean = 0.714f;
  EXPECT_EQ(sceneSummary({true, true, "stereo"}, s), "no scene bus on this engine");
  EXPECT_EQ(sceneSummary({true, false, "stereo"}, std::nullopt), "no scene bus on this engine");
  EXPECT_EQ(sceneSummary({false, false, "stereo"}, s), "starts with the array");
  EXPECT_EQ(sceneSummary({false, true, "discrete 7.1.4"}, std::nullopt), "discrete input \u00b7 not analysed");
  EXPECT_EQ(sceneSummary({false, true, "stereo 2.0 \u2192 upmix"}, std::nullopt), "no snapshot yet");
  EXPECT_EQ(sceneSummary({false, true, "stereo"}, s), "\u03b8 -3.3\u00b0 over 31 of 38 bands \u00b7 IC 0.71");
  s.thetaMean = 4;
  EXPECT_EQ(sceneSummary({false, true, "stereo"}, s), "\u03b8 +4.0\u00b0 over 31 of 38 bands \u00b7 IC 0.71");
  s.thetaBands = 0;
  EXPECT_EQ(sceneSummary({false, true, "stereo"}, s), "\u03b8 \u2014 (no band with IC > 0.5) \u00b7 IC 0.71");
}

TEST(SceneRowTexts, StripCharactersAndBoundaries) {
  SceneSnapshot s = centred();
  // Limits are inclusive: 5 still draws the dot and 15 the single chevron, while 5.01 and 15.01
  // move one step out.
  const float theta[] = {5, -5, 15, -15, 15.01f, -15.01f, 5.01f, -5.01f};
  const char* expected[] = {"\u00b7", "\u00b7", "\u203a", "\u2039", "\u00bb", "\u00ab", "\u203a", "\u2039"};
  for (std::size_t i = 0; i < std::size(theta); ++i) s.theta[i] = theta[i];
  // Trust needs IC strictly above 0.5, so 0.5 gives "~" while 0.5001 in band 10 gives a direction
  // character.
  s.ic[8] = 0.5f;          // not trusted
  s.energy[9] = 1e-12f;    // silent
  s.energy[10] = 2e-12f;   // not silent
  s.ic[10] = 0.5001f;
  const std::string strip = sceneStrip(true, s);
  std::string want;
  for (const char* e : expected) want += e;
  want += "~_\u00b7";
  for (std::size_t i = 11; i < SceneSnapshot::bandCount; ++i) want += "\u00b7";
  EXPECT_EQ(strip, want);
  EXPECT_EQ(sceneStrip(false, s), "");
  EXPECT_EQ(sceneStrip(true, std::nullopt), "");

  // No trusted band: only "~" and "_".
  SceneSnapshot diffuse = centred();
  // Band 0 is both silent and untrusted and shows "_", so silence is decided before trust.
  diffuse.ic.fill(0.3f);
  diffuse.energy[0] = 0;
  const std::string d = sceneStrip(true, diffuse);
  EXPECT_EQ(d, "_" + std::string(SceneSnapshot::bandCount - 1, '~'));

  EXPECT_EQ(sceneHelp(std::nullopt), std::string(kLegend));
  EXPECT_EQ(sceneHelp(s), "hop 812 \u00b7 " + std::string(kLegend));
}

}  // namespace SceneSenderTextsTestCases
