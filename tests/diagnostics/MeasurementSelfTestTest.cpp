/*
 * Checks the text of the measurement self-test against a fixed line layout and expects its early
 * checks to pass. The suite setup runs the self-test once and keeps the report in a static string,
 * which the tests read and leave unchanged. They split it into lines, so that a check is found by
 * its position.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/MeasurementSelfTest.hpp"
#include "platform/Settings.hpp"

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class MeasurementSelfTestReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { report_ = new std::string(MeasurementSelfTest::run()); }
  static void TearDownTestSuite() {
    delete report_;
    report_ = nullptr;
  }
  static std::string* report_;
};
std::string* MeasurementSelfTestReport::report_ = nullptr;

TEST_F(MeasurementSelfTestReport, FrameHasHeaderNumberingAndResultLine) {
  const auto lines = linesOf(*report_);
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[0], "Measurement offline self-test (twk.py calibrate/tune DSP)");
  // The numbering skips 12, so 26 checks plus the header and the result line make the 28 lines.
  const std::vector<int> numbers = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14,
                                    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
  for (std::size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(lines[i + 1].rfind("[" + std::to_string(numbers[i]) + "] ", 0), 0u) << lines[i + 1];
  EXPECT_EQ(lines.back().rfind("RESULT: ", 0), 0u);
  // Splitting drops a final line feed, so the two last characters agree only when the report ends
  // without one.
  EXPECT_EQ(report_->back(), lines.back().back()) << "no line feed after the last line";
}

TEST_F(MeasurementSelfTestReport, TitlesPadToTwentySixCharacters) {
  const auto lines = linesOf(*report_);
  // The 35 characters are "[8] ", a title that fills its 26 columns exactly, and " PASS".
  EXPECT_EQ(lines[8].substr(0, 4 + 26 + 5), "[8] first arrival beats bounce PASS");
}

// The sync and pilot checks (1 to 14) all pass.
TEST_F(MeasurementSelfTestReport, ChecksOneToFourteenPass) {
  const auto lines = linesOf(*report_);
  if (std::getenv("PRINT_REPORT")) std::printf("%s\n", report_->c_str());
  for (std::size_t i = 1; i <= 13; ++i) EXPECT_NE(lines[i].find(" PASS  ("), std::string::npos) << lines[i];
}

}  // namespace
