/*
 * Checks the wording of the room health view, from the host's figures to each network speaker's
 * line. Summaries are filled in by hand and handed to the text functions, so no measuring takes
 * place here. The tables sit close to the rounding and cut-off points, where a small change in a
 * rule would alter the text. For a speaker, holesText gives the base of the line, and holesLine
 * adds the clock figure to it.
 */
#include <gtest/gtest.h>

#include "uilogic/RoomHealthTexts.hpp"

namespace T = RoomHealthTexts;
using RoomHealth::Cls;

namespace {

// Builds a host summary with only the fields the texts read; the defaults stand for a calm host on
// Wi-Fi.
RoomHealth::HostSummary mac(double load1, int cores, double used, double budget, bool busy = false,
                           double busyMinutes = 0, std::optional<std::string> uplink = "Wi-Fi") {
  RoomHealth::HostSummary m;
  m.uplink = std::move(uplink);
  m.load1 = load1;
  m.cores = cores;
  m.busy = busy;
  m.busyMinutes = busyMinutes;
  m.usedMbps = used;
  m.budgetMbps = budget;
  return m;
}

}  // namespace

TEST(RoomHealthTexts, EmptySentencesFollowHostAndNodes) {
  RoomHealth::Summary s;
  // The host is checked before the speakers: no host summary means data is still being collected,
  // and only with one present does an empty speaker list get its own sentence.
  EXPECT_EQ(T::emptySentence(s), "Collecting \u2014 the first seconds land shortly.");
  s.mac = mac(1, 4, 0, 30);
  EXPECT_EQ(T::emptySentence(s), "No network speakers yet \u2014 this fills in once one joins.");
  // A speaker with no figures at all is enough to end the empty state.
  s.nodes.push_back({});
  EXPECT_EQ(T::emptySentence(s), std::nullopt);
  // kMeasuring is compared by its characters, since comparing two C strings with EXPECT_EQ would
  // compare their addresses.
  EXPECT_STREQ(T::kMeasuring, "Measuring\u2026");
}

TEST(RoomHealthTexts, StatCellsAndBusyLine) {
  // The load keeps one decimal (3.27 reads 3.3), while the link rates are whole numbers (18.4
  // reads 18). Being busy changes the caption, not the value.
  const auto cells = T::statCells(mac(3.27, 10, 18.4, 30, true));
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0], (T::StatCell{"network", "Wi-Fi"}));
  EXPECT_EQ(cells[1], (T::StatCell{"load \u00b7 busy", "3.3 of 10 cores"}));
  EXPECT_EQ(cells[2], (T::StatCell{"link", "18 of 30 Mbps"}));
  EXPECT_EQ(T::statCells(mac(0.5, 2, 2.5, 3.5, false, 0, std::nullopt))[0].value, "unknown");
  EXPECT_EQ(T::statCells(mac(0.5, 2, 2.5, 3.5))[1].caption, "load");
  // printf rounding: halves go to even.
  EXPECT_EQ(T::statCells(mac(0.5, 2, 2.5, 3.5))[2].value, "2 of 4 Mbps");

  const struct {
    double minutes;
    std::optional<std::string> line;
  } busy[] = {{0, std::nullopt},
              {0.4, std::nullopt},
              {0.5, "Busy for 0 of the last 30 minutes"},
              {12.6, "Busy for 13 of the last 30 minutes"}};
  // The busy flag is set in all four rows, so the line depends on the minutes alone. It starts at
  // 0.5, which prints as 0 because a half goes to the even number.
  for (const auto& c : busy) EXPECT_EQ(T::busyLine(mac(1, 4, 0, 0, true, c.minutes)), c.line) << c.minutes;
}

TEST(RoomHealthTexts, MinutesAndHolesTable) {
  // Halves round up here, unlike in the busy line: 2.5 reads 3 and 0.5 reads 1. A class below half
  // a minute is left out, as 0.49 is. If that leaves nothing, some sampled time reads "under a
  // minute sampled" and none at all reads "not sampled yet".
  const struct {
    std::map<Cls, double> minutes;
    const char* text;
  } minutes[] = {
      {{{Cls::array, 28.4}, {Cls::held, 1.6}}, "array 28 min \u00b7 held 2 min"},
      {{{Cls::bestEffort, 3.0}}, "best effort 3 min"},
      {{{Cls::lost, 2.5}, {Cls::array, 0.49}, {Cls::zone, 0.5}}, "zone 1 min \u00b7 lost 3 min"},
      {{{Cls::array, 0.4}}, "under a minute sampled"},
      {{{Cls::array, 0}}, "not sampled yet"},
      {{}, "not sampled yet"},
  };
  for (const auto& c : minutes) {
    RoomHealth::NodeSummary n;
    n.minutes = c.minutes;
    EXPECT_EQ(T::minutesText(n), c.text);
    EXPECT_EQ(T::stripName(n), std::string("Last 30 minutes: ") + c.text);
  }

  // The counts for 10 and 30 minutes appear together once the 30-minute count is above zero. In
  // the second row a last hole of 12 ms with no counted holes is not mentioned.
  const struct {
    std::int64_t h10, h30;
    std::optional<std::int64_t> last;
    double congestedMin;
    const char* text;
    bool stands;
    // The default lets the rows without a link failure leave this field out.
    double linkDownMin = 0;
  } holes[] = {
      {0, 0, std::nullopt, 0, "no holes", false},
      {0, 0, 12, 0, "no holes", false},
      {1, 3, 40, 0, "holes 1 in 10 min \u00b7 3 in 30 \u00b7 last \u2248 40 ms", true},
      {0, 1, std::nullopt, 0, "holes 0 in 10 min \u00b7 1 in 30", true},
      {1, 3, 40, 2.6, "holes 1 in 10 min \u00b7 3 in 30 \u00b7 last \u2248 40 ms \u00b7 link congested 3 min", true},
      {0, 0, std::nullopt, 0.2, "no holes \u00b7 link congested under a minute", true},
      {0, 2, std::nullopt, 0, "holes 0 in 10 min \u00b7 2 in 30 \u00b7 link down 2 min", true, 1.6},
      {0, 0, std::nullopt, 0, "no holes \u00b7 link down under a minute", true, 0.1},
  };
  for (const auto& c : holes) {
    RoomHealth::NodeSummary n;
    n.holes10 = c.h10;
    n.holes30 = c.h30;
    n.lastHoleMs = c.last;
    n.congestedMinutes = c.congestedMin;
    n.linkDownMinutes = c.linkDownMin;
    EXPECT_EQ(T::holesText(n), c.text);
    // Congestion or a lost link is enough to make the line stand, even with no holes and less than
    // a minute of it.
    EXPECT_EQ(T::holesStand(n), c.stands);
  }
}

// The clock figure follows the holes: the last one, the window's widest beside it when that was
// more than twice as wide, the widest alone while the stream is untimed, nothing without a figure.
TEST(RoomHealthTexts, ClockFigureOnTheHolesLine) {
  // Both figures are in microseconds, and large ones are printed in milliseconds: 2600 reads 2.6
  // ms. In the second row 0.8 is less than twice 0.6, so the widest is left out.
  const struct {
    std::optional<double> now, widest;
    const char* line;
  } cases[] = {
      {std::nullopt, std::nullopt, "no holes"},
      {0.6, 0.8, "no holes \u00b7 clock \u00b10.6 \u00b5s"},
      {140, 2600, "no holes \u00b7 clock \u00b1140 \u00b5s \u00b7 widest \u00b12.6 ms"},
      {std::nullopt, 2600, "no holes \u00b7 clock widest \u00b12.6 ms"},
  };
  for (const auto& c : cases) {
    RoomHealth::NodeSummary n;
    n.clockUs = c.now;
    n.worstClockUs = c.widest;
    EXPECT_EQ(T::holesLine(n), c.line);
    // A text exists as soon as either figure does, so a speaker without both adds nothing to its
    // line.
    EXPECT_EQ(T::clockText(n).has_value(), c.now || c.widest);
  }
}
