/*
 * Checks the text and measuring helpers of the engine self-test on fixed inputs, then runs the
 * whole self-test once and inspects the report it returns. The helper tests pin exact strings and
 * amplitudes, while the report test looks at line order, prefixes and pass marks. The tests share
 * no state.
 */
#include "diagnostics/rendercore/RealEngineSelfTest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diagnostics/TextLines.hpp"

TEST(RealEngineSelfTest, CheckLinesBringTitlesToTwentySixUnits) {
  EXPECT_EQ(RealEngineSelfTest::checkLine(3, "delay line impulse", true, "x"),
            "[3] delay line impulse         PASS  (x)");
  EXPECT_EQ(RealEngineSelfTest::checkLine(27, "dynamic excursion HP (B24)", false, "d"),
            "[27] dynamic excursion HP (B24) FAIL  (d)");
  // The title has 27 characters, so the last one is cut; the 26-character title above fits without
  // padding.
  EXPECT_EQ(RealEngineSelfTest::checkLine(9, "abcdefghijklmnopqrstuvwxyz!", true, ""),
            "[9] abcdefghijklmnopqrstuvwxyz PASS  ()");
  EXPECT_EQ(RealEngineSelfTest::checkLine(1, "role math", true, "ok"),
            "[1] role math                  PASS  (ok)");
  // A title with characters outside ASCII counts characters, not bytes.
  EXPECT_EQ(RealEngineSelfTest::checkLine(4, "trim \u22126 dB", true, "o"),
            "[4] trim \u22126 dB                 PASS  (o)");
}

TEST(RealEngineSelfTest, ResultLine) {
  EXPECT_EQ(RealEngineSelfTest::resultLine(55, 55), "RESULT: 55/55 PASS");
  EXPECT_EQ(RealEngineSelfTest::resultLine(54, 55), "RESULT: 54/55 \u2014 FAILURES ABOVE");
}

TEST(RealEngineSelfTest, GoertzelReadsASineAmplitude) {
  std::vector<float> x(4800);
  for (size_t n = 0; n < x.size(); ++n) x[n] = float(0.25 * std::sin(2 * M_PI * 140 * double(n) / 48000));
  EXPECT_NEAR(RealEngineSelfTest::goertzelAmp(x.data(), x.size(), 140), 0.25, 1e-5);
  // 4800 samples at 48 kHz last 0.1 s, so 140 Hz makes 14 whole cycles and 1000 Hz makes 100.
  // Whole cycles keep the tone from leaking into the other reading.
  EXPECT_NEAR(RealEngineSelfTest::goertzelAmp(x.data(), x.size(), 1000), 0.0, 1e-3);
  EXPECT_EQ(RealEngineSelfTest::goertzelAmp(x.data(), 0, 140), 0.0);
}

// The report: header, 55 check lines in the fixed order, the result line, no trailing line
// feed; the built checks pass.
TEST(RealEngineSelfTest, ReportShapeAndBuiltChecks) {
  const std::string report = RealEngineSelfTest::run();
  // Stops here on an empty report, because back() on an empty string is undefined.
  ASSERT_FALSE(report.empty());
  EXPECT_NE(report.back(), '\n');
  const auto lines = linesOf(report);
  // Header, 55 checks and result make 57; the fixed indices below rely on this count.
  ASSERT_EQ(lines.size(), 57u);
  EXPECT_EQ(lines[0], RealEngineSelfTest::kHeader);
  const int order[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                       21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 51, 53, 54,
                       52, 36, 38, 39, 40, 41, 42, 43, 44, 45, 46, 20, 47, 48, 49, 55, 50};
  for (size_t i = 0; i < 55; ++i) {
    // The closing bracket keeps 1 from matching 10.
    const std::string prefix = "[" + std::to_string(order[i]) + "] ";
    EXPECT_EQ(lines[i + 1].rfind(prefix, 0), 0u) << lines[i + 1];
  }
  EXPECT_EQ(lines[56].rfind("RESULT: ", 0), 0u);
  // Numbers left out, such as 18 and 39, may report FAIL without failing this test.
  for (int built : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 40, 41, 42, 43, 44, 45, 46, 51, 52, 53, 54}) {
    const std::string prefix = "[" + std::to_string(built) + "] ";
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) {
        EXPECT_NE(line.find(" PASS  ("), std::string::npos) << line;
      }
    }
  }
}
