/*
 * Checks the printed scene report at two levels: the small formatters on hand-made observations,
 * then the full section produced from two synthetic sources. The report hands its text to a
 * callback one line at a time, and the test collects these lines in order. Opening lines are found
 * by index, tables by their header, and the closing lines from the end, so a layout change has to
 * be matched here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "evaluation/TextChecks.hpp"
#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test must come first: for a longer tail the subtraction would wrap and compare would
  // throw std::out_of_range.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
TEST(SceneReport, Helpers) {
  // Padding counts characters, not bytes: the dash takes three bytes in UTF-8, so a byte count
  // would add no spaces. Text wider than the field is kept whole.
  EXPECT_EQ(SceneEval::lp("—", 3), "  —");
  EXPECT_EQ(SceneEval::lp("+12.50", 4), "+12.50");

  // Five observations: the even deciles are empty, print "—" and count nowhere.
  const SceneEval::View few{"IC", {0.1, 0.2, 0.3, 0.4, 0.5}, {5, 4, 3, 2, 1}, {true, false, false, false, false}};
  const auto lines = SceneEval::viewLines(few, 3.5);
  ASSERT_EQ(lines.size(), 3u);
  // The medians 3, 2 and 1 lie below the chance value of 3.5. Empty deciles neither break the
  // order nor count as below chance.
  EXPECT_EQ(lines[0],
            "   IC: median |err| (°) by confidence decile, low → high: — 5.00 — 4.00 — 3.00 — 2.00 — 1.00; "
            "non-increasing: yes; deciles below chance: 3 of 10");
  EXPECT_EQ(lines[1], "      decile upper edges: — 0.1 — 0.2 — 0.3 — 0.4 — 0.5");
  // The one dry observation has confidence 0.1 and so lands in decile 1.
  EXPECT_EQ(lines[2], "      dry observations per decile: 0 1 0 0 0 0 0 0 0 0 (of 0/1/0/1/0/1/0/1/0/1)");
  // Twenty observations whose error grows with the confidence: not non-increasing; none below a
  // chance of 0; no dry observation, so two lines.
  SceneEval::View rising{"x", {}, {}, std::vector<bool>(20, false)};
  for (int i = 1; i <= 20; ++i) {
    rising.conf.push_back(i);
    rising.err.push_back(i);
  }
  const auto two = SceneEval::viewLines(rising, 0);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(contains(two[0], "non-increasing: no; deciles below chance: 0 of 10")) << two[0];

  EXPECT_EQ(SceneEval::removalClass("dry", {}, 120), "dry 0 of 120");
  EXPECT_EQ(SceneEval::removalClass("0 dB bed", {45, 40, 45}, 99), "0 dB bed 3 of 99 (40° 1, 45° 2)");
}

TEST(SceneReport, SectionI) {
  const SepCorpus::Source speech{"speech proxy", SepCorpus::speechProxy(10, 6024900, 115), "synthetic"};
  const SepCorpus::Source sung{"sung proxy", SepCorpus::sungProxy(10, 5310181, 220), "synthetic"};
  std::vector<std::string> out;
  const auto t0 = std::chrono::steady_clock::now();
  SceneEval::report(speech, sung, 10, [&out](const std::string& line) { out.push_back(line); });
  RecordProperty("seconds", std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
  ASSERT_GT(out.size(), 40u);
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1], "=== I. Scene bus (design step 1, G-CONF): per-band direction statistics, read-only ===");
  EXPECT_TRUE(endsWith(out[2], "hops with band energy; 10 s excerpts; one realisation per class")) << out[2];
  const std::string label = SceneEval::goldenLabel;
  EXPECT_TRUE(endsWith(out[3], " — 12/12 lanes equal the fingerprints recorded from " + label +
                                   " with statistics on (last snapshot hop 562), 12/12 with statistics off"))
      << out[3];
  EXPECT_TRUE(startsWith(out[4], "   lanes as delivered now")) << out[4];
  for (int i = 5; i < 17; ++i) EXPECT_TRUE(startsWith(out[size_t(i)], "      ") && contains(out[size_t(i)], " hash 0x"));
  EXPECT_TRUE(endsWith(out[17], "(8 toggles) bit-identical")) << out[17];
  // 38 hops * 256 samples / 48000 Hz = 202.7 ms, printed as 203 ms.
  EXPECT_TRUE(contains(out[18], "snapshot nil on 60 of 60 off hops and on the first 38 hops after resume "
                                "(sceneResumeHold 38 hops = 203 ms; the slow PSDs' weight on pre-resume audio when "
                                "publishing resumes: 0.363), fresh again from hop 199; protocol breaks: 0"))
      << out[18];
  ASSERT_TRUE(startsWith(out[19], "band centres (Hz): "));
  // The heading has three spaces and 37 more separate the 38 values, so column padding would break
  // the count of 40.
  EXPECT_EQ(std::count(out[19].begin(), out[19].end(), ' '), 3 + 38 - 1);
  for (const auto& line : out) EXPECT_FALSE(contains(line, "DIFFERS")) << line;

  // The dry rows of the first source at 5°, 15° and 30°.
  const auto header = std::find(out.begin(), out.end(),
                                "   offset   true θ  pot-lin    law   summary θ     err  band |err| median    max  "
                                "summary IC");
  ASSERT_NE(header, out.end());
  const struct {
    int row;
    const char* start;
  } rows[] = {{1, "       5°    -2.89    -3.33  +0.44"},
              {3, "      15°    -8.79   -10.00  +1.21"},
              {6, "      30°   -18.43   -20.00  +1.57"}};
  // Rows follow the header in 5° steps, so row 3 is 15°. The last figure in each prefix is true θ
  // minus pot-lin: -8.79 + 10.00 = +1.21. Prefix matching leaves the measured columns after it
  // unchecked.
  for (const auto& r : rows) EXPECT_TRUE(startsWith(*(header + 1 + r.row), r.start)) << *(header + 1 + r.row);

  const auto hardLeft = std::find_if(out.begin(), out.end(), [](const std::string& l) {
    return startsWith(l, "   static hard-left white noise");
  });
  ASSERT_NE(hardLeft, out.end());
  EXPECT_TRUE(contains(*hardLeft, "summary undefined (no band has IC > 0.5: R is zero, so IC = 0)")) << *hardLeft;

  const auto i5 = std::find_if(out.begin(), out.end(), [](const std::string& l) { return startsWith(l, "-- I.5 "); });
  ASSERT_NE(i5, out.end());
  EXPECT_TRUE(startsWith(*(i5 + 1), "   n = ")) << *(i5 + 1);

  ASSERT_GE(out.size(), 2u);
  // Counting from the end makes these two checks independent of how long the tables in between
  // are. The elapsed line is matched at both ends, leaving the time itself free.
  EXPECT_TRUE(startsWith(out[out.size() - 2], "H63 (the function HARNESS runs): PASS  (38 bands; "))
      << out[out.size() - 2];
  const std::string& last = out.back();
  EXPECT_TRUE(startsWith(last, "section I elapsed ") && endsWith(last, " s (timing)")) << last;
  std::string all;
  for (const auto& l : out) all += l + "\n";
  RecordProperty("report", all);
}

}  // namespace
