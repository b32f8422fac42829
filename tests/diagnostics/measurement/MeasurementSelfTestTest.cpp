/*
 * Checks the text report that MeasurementSelfTest::run() returns: its frame, its numbering, the
 * padding of a title and the pass mark on each check. The fixture tests share one report, made
 * once before the first of them and split into lines again in each test, so they must only read
 * it. The last test makes its own reports, because it changes the settings between runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/measurement/MeasurementSelfTest.hpp"
#include "diagnostics/TextLines.hpp"
#include "platform/Settings.hpp"

namespace {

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
  // One header line, 26 check lines and the result line.
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[0], "Measurement offline self-test (twk.py calibrate/tune DSP)");
  // Number 12 is skipped, so the 26 checks run up to 27 and a line's index stops matching its
  // number after 11: check 13 is at lines[12].
  const std::vector<int> numbers = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14,
                                    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
  for (std::size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(lines[i + 1].rfind("[" + std::to_string(numbers[i]) + "] ", 0), 0u) << lines[i + 1];
  EXPECT_EQ(lines.back().rfind("RESULT: ", 0), 0u);
  EXPECT_EQ(report_->back(), lines.back().back()) << "no line feed after the last line";
}

TEST_F(MeasurementSelfTestReport, TitlesPadToTwentySixCharacters) {
  const auto lines = linesOf(*report_);
  // "[8] " takes 4 characters, the padded title 26 and " PASS" 5. This title is exactly 26 long,
  // so the one space after it belongs to the mark.
  EXPECT_EQ(lines[8].substr(0, 4 + 26 + 5), "[8] first arrival beats bounce PASS");
}

TEST_F(MeasurementSelfTestReport, EveryCheckPasses) {
  const auto lines = linesOf(*report_);
  if (std::getenv("PRINT_REPORT")) std::printf("%s\n", report_->c_str());
  EXPECT_EQ(lines.back(), "RESULT: 26/26 PASS");
  for (std::size_t i = 1; i <= 26; ++i) EXPECT_NE(lines[i].find(" PASS  ("), std::string::npos) << lines[i];
}

// The bass target comes from the domain handed in; run() uses a private empty one, so a value a
// user saved does not move check 20.
TEST(MeasurementSelfTestSettings, BassTargetComesFromTheGivenDomainOnly) {
  auto check20 = [](const std::string& report) {
    for (const auto& l : linesOf(report))
      if (l.rfind("[20] ", 0) == 0) return l;
    return std::string();
  };
  Settings::standard().setDouble("tune.target.bass", 9.0);
  const std::string plain = check20(MeasurementSelfTest::run());
  // The standard domain outlives this test, so the value has to go before anything else reads it.
  Settings::standard().remove("tune.target.bass");
  EXPECT_NE(plain.find(" PASS  ("), std::string::npos) << plain;
  EXPECT_NE(plain.find("tilt 3.7/"), std::string::npos) << plain;

  auto domain = Settings::inMemory();
  domain->setString("tune.target.bass", "loud");  // not a number: the default +4 holds
  EXPECT_EQ(check20(MeasurementSelfTest::run(*domain)), plain);
  domain->setDouble("tune.target.bass", 6.0);
  const std::string six = check20(MeasurementSelfTest::run(*domain));
  EXPECT_NE(six.find(" FAIL  ("), std::string::npos) << "the bound stays 4 ± 1 whatever is saved";
}

}  // namespace
