/*
 * Checks how one speaker's measurements turn into the text of its fact card: a short summary line,
 * a grid of labelled cells, capability cells and a level bar height. The tests set a few fields on
 * an otherwise default measurement and look cells up by label, so they don't depend on cell order.
 * Much of the checking is about values that are absent or too small to show.
 */
#include "uilogic/SpeakerFactCardRules.hpp"

#include <gtest/gtest.h>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace SpeakerFactCardRulesTestCases {

using namespace SpeakerFactCardRules;

namespace {
// The date is merely set, to the clock's epoch; the card gets its display text, such as "14:05",
// as a separate argument.
DeviceMeasurement calibrated() {
  DeviceMeasurement m;
  m.calibratedAt = std::chrono::system_clock::time_point{};
  return m;
}
// Returns "<missing>" for an unknown label, which can't be confused with the dash a cell shows for
// an absent value.
std::string cell(const std::vector<FactCell>& cells, const std::string& label) {
  for (const auto& c : cells)
    if (c.label == label) return c.value;
  return "<missing>";
}
// An absent label counts as not dimmed.
bool dimmed(const std::vector<FactCell>& cells, const std::string& label) {
  for (const auto& c : cells)
    if (c.label == label) return c.dim;
  return false;
}
}  // namespace

TEST(SpeakerFactCardRules, SummaryLineJoinsOnlyThePartsThatApply) {
  DeviceMeasurement empty = calibrated();
  // A trim of 0.05 dB is still too small to mention, and with no other part the line is empty.
  empty.levelTrimDB = 0.05;
  EXPECT_EQ(summaryLine(empty), "");

  DeviceMeasurement full = calibrated();
  full.measuredArrivalMs = 23.4;
  full.levelTrimDB = -1.26;
  full.eqSections = 3;
  EXPECT_EQ(summaryLine(full), "+23 ms \u00b7 -1.3 dB \u00b7 3 EQ");

  DeviceMeasurement one = calibrated();
  one.eqSections = 1;
  EXPECT_EQ(summaryLine(one), "1 EQ");
}

TEST(SpeakerFactCardRules, FactsGridValuesAndDimming) {
  struct Case {
    std::optional<double> reported, measured;
    bool dim;
  };
  // The claimed delay dims once the measured one is more than 15 ms above it: 55 - 40 is 15 and
  // stays, 55.5 dims. Both values are needed for the comparison.
  for (const Case& c : {Case{40, 55, false}, Case{40, 55.5, true}, Case{40, std::nullopt, false},
                        Case{std::nullopt, 90, false}}) {
    DeviceMeasurement m = calibrated();
    m.reportedMs = c.reported;
    m.measuredArrivalMs = c.measured;
    const auto cells = factsGrid(m, "14:05");
    EXPECT_EQ(dimmed(cells, "claims"), c.dim) << c.reported.value_or(-1) << "/" << c.measured.value_or(-1);
  }

  DeviceMeasurement m = calibrated();
  auto cells = factsGrid(m, "14:05");
  ASSERT_EQ(cells.size(), 7u);
  EXPECT_EQ(cell(cells, "claims"), "\u2014");
  EXPECT_EQ(cell(cells, "measured"), "never");
  EXPECT_EQ(cell(cells, "level"), "\u2014");
  EXPECT_EQ(cell(cells, "room EQ"), "none");
  EXPECT_EQ(cell(cells, "sync"), "\u2014");
  EXPECT_EQ(cell(cells, "clock"), "\u2014");
  EXPECT_EQ(cell(cells, "calibrated"), "14:05");

  // The grid keeps small trims that the summary drops: 0.04 reads "+0.0 dB", distinct from the
  // dash for no trim.
  m.reportedMs = 40.4;
  m.measuredArrivalMs = 55.2;
  m.levelTrimDB = 0.04;
  m.eqSections = 1;
  m.clockPPM = -3.4;
  // Cells are finished strings, so the grid has to be built again after the measurement changes.
  cells = factsGrid(m, "");
  EXPECT_EQ(cell(cells, "claims"), "40 ms");
  EXPECT_EQ(cell(cells, "measured"), "+55 ms");
  EXPECT_EQ(cell(cells, "level"), "+0.0 dB");
  EXPECT_EQ(cell(cells, "room EQ"), "1 sections");
  EXPECT_EQ(cell(cells, "clock"), "-3 ppm");
}

TEST(SpeakerFactCardRules, SyncCell) {
  struct Case {
    double trim;
    std::optional<std::string> via;
    std::string expected;
  };
  // A trim of up to 0.5 ms either way is left out and the cell shows the source alone. At 0.6 it
  // appears, rounded to "+1 ms", with a dash if the source is unknown.
  for (const Case& c : {Case{0.5, "tap", "tap"}, Case{0.5, std::nullopt, "\u2014"}, Case{-0.5, "mic", "mic"},
                        Case{0.6, std::nullopt, "+1 ms \u00b7 \u2014"}, Case{-2.4, "mic", "-2 ms \u00b7 mic"}}) {
    DeviceMeasurement m = calibrated();
    m.syncTrimMs = c.trim;
    m.syncVia = c.via;
    EXPECT_EQ(cell(factsGrid(m, ""), "sync"), c.expected) << c.trim;
  }
}

TEST(SpeakerFactCardRules, CapabilityCells) {
  MeasureDSP::DeviceCapability cap;
  cap.fLo = 62.4;
  cap.score = 7.25;
  cap.compLFDB = 0.5;
  cap.relSensDB = -1.94;
  auto cells = capabilityCells(cap);
  ASSERT_EQ(cells.size(), 6u);
  EXPECT_EQ(cell(cells, "reaches"), "62 Hz");
  // 7.25 lies exactly between two tenths and goes to the even digit, 7.2.
  EXPECT_EQ(cell(cells, "quality"), "7.2 / 10");
  EXPECT_EQ(cell(cells, "compression"), "none seen");
  EXPECT_EQ(cell(cells, "sens"), "-1.9 dB");
  EXPECT_EQ(cell(cells, "direct"), "\u2014");
  EXPECT_EQ(cell(cells, "D/R"), "\u2014");
  // Compression is reported as hidden at 0.8 dB but not at 0.5. The two fields left unset above
  // now replace their dashes.
  cap.compLFDB = 0.8;
  cap.dirSensDB = 2.0;
  cap.c50DB = 6.6;
  cells = capabilityCells(cap);
  EXPECT_EQ(cell(cells, "compression"), "0.8 dB hidden");
  EXPECT_EQ(cell(cells, "direct"), "+2.0 dB");
  EXPECT_EQ(cell(cells, "D/R"), "7 dB");
  EXPECT_EQ(suggestionLine(std::nullopt), std::nullopt);
  EXPECT_EQ(suggestionLine(std::string("sub")), "Tune suggests: sub");
}

TEST(SpeakerFactCardRules, LevelBarHeights) {
  EXPECT_DOUBLE_EQ(levelBarHeight(0), 3);
  EXPECT_DOUBLE_EQ(levelBarHeight(1), 12);
  // The height runs linearly from 3 to 12: 3 + 9 * 0.5 is 7.5.
  EXPECT_DOUBLE_EQ(levelBarHeight(0.5), 7.5);
}

}  // namespace SpeakerFactCardRulesTestCases
