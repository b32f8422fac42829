/*
 * Prints the bus self-test's whole report, pass or fail, then requires nine of nine.
 */
#include <gtest/gtest.h>

#include "render/ExtractionSelfTest.hpp"

TEST(ExtractionBusSelfTest, ReportPassesAllNine) {
  const std::string report = ExtractionSelfTest::run();
  std::printf("%s\n", report.c_str());
  EXPECT_NE(report.find("RESULT: 9/9 PASS"), std::string::npos);
}
