/*
 * Checks the folds, dynamics and latency budget sections by recording what they paint and
 * comparing texts, colours and rectangles. Engine values come from engine->script, and a section
 * picks them up after a tick or a store change once the loop has drained. The engine also counts
 * its reads, which lets the tests prove that a stopped section does not ask for folds, ride or
 * reduction. A recording is a snapshot, so each change needs a new one.
 */
#include "ui/engineer/EngineerSections.hpp"

#include <gtest/gtest.h>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/Sparkline.hpp"

namespace {
const QSize kSectionSize(360, 240);

// Counts fills whose colour is exactly equal, so a token at another opacity is not counted.
int countFill(const PaintRecorder& recorder, const QColor& colour) {
  int n = 0;
  for (const auto& r : recorder.of(PaintRecord::Kind::fill))
    if (r.colour == colour) ++n;
  return n;
}
}  // namespace

class EngineerSectionTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  // Going live is followed by a tick and a drain, so engine values scripted beforehand are on show
  // when this returns.
  void setLive(bool live) {
    store->live.set(live);
    bumpTick();
    drainLoop();
  }
  QColor colour(const ColourToken& token, double opacity = 1.0) { return context().colour(token, opacity); }
};


TEST_F(EngineerSectionTest, EngineerFoldsPlaceholdersAndLinesInEngineOrder) {
  // A stale fold is scripted while stopped, so a section that asked the engine too early would be
  // caught by the read count.
  engine->script.activeFolds = {"left over from the last plan"};
  EngineerFolds folds(context());
  EXPECT_EQ(engine->readCount("activeFolds"), 0);  // stopped: no plan runs, the engine is not asked
  // Emptied before going live, so the next placeholder means a running plan without folds, not a
  // stopped array.
  engine->script.activeFolds.clear();
  auto rec = PaintRecorder::record(folds, kSectionSize);
  const auto* placeholder = rec->findText("start the array to see the plan's folds");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->colour, colour(D::ink3));
  EXPECT_DOUBLE_EQ(placeholder->points_, 11.5);

  setLive(true);
  EXPECT_NE(PaintRecorder::record(folds, kSectionSize)->findText("no folds \u2014 every lane has a carrier"), nullptr);

  engine->script.activeFolds = {"surrounds \u2192 fronts \u22123 dB", "LFE \u2192 fronts", "top \u2192 fronts"};
  // The count is taken after the script change and compared with greater-than, so the check does
  // not depend on how many reads one tick makes.
  const int before = engine->readCount("activeFolds");
  bumpTick();
  drainLoop();
  EXPECT_GT(engine->readCount("activeFolds"), before);  // re-read on every tick
  rec = PaintRecorder::record(folds, kSectionSize);
  std::vector<QString> lines;
  for (const auto& t : rec->texts()) lines.push_back(t);
  // Three texts in all: the placeholder is gone, and each fold is painted as one text in the order
  // the engine gave.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], QString::fromUtf8("surrounds \u2192 fronts \u22123 dB"));
  EXPECT_EQ(lines[2], QString::fromUtf8("top \u2192 fronts"));
  EXPECT_EQ(countFill(*rec, colour(D::hair)), 3);  // a hairline over every row, the first included
}

TEST_F(EngineerSectionTest, EngineerDynamicsLimiterRowsTable) {
  store->speakers.set({makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("quiet"), makeSpeaker("b", {RoleSet{Role::R}})});
  setLive(true);
  EngineerDynamics dynamics(context());
  dynamics.resize(kSectionSize);
  struct Case {
    double r;
    double width;  // of the level capsule; 0 = none drawn
    const char* text;
    const ColourToken* bar;
    const ColourToken* ink;
  };
  const double W = EngineerDynamics::kPlotWidth;
  // The cases sit on either side of each limit. At 0.1 dB the number is a dash and the bar keeps
  // its bare scaled width; at 0.11 dB the number appears and the bar is raised to 4 points. At 3.0
  // dB the bar is still plain and at 3.01 it turns to the alert colour, though both print as 3.0.
  // At 20 dB the bar stops at the full width of the 12 dB scale while the number goes on to 20.0.
  for (const Case& c : {Case{0.1, 0.1 * W / 12, "\u2014", &D::ink, &D::ink3}, Case{0.11, 4, "\u22120.1 dB", &D::ink, &D::ink},
                        Case{3.0, 3.0 * W / 12, "\u22123.0 dB", &D::ink, &D::ink},
                        Case{3.01, 3.01 * W / 12, "\u22123.0 dB", &D::alert, &D::ink},
                        Case{20, W, "\u221220.0 dB", &D::alert, &D::ink}}) {
    engine->script.limiterReductionDB["a"] = c.r;
    bumpTick();
    drainLoop();
    ASSERT_EQ(dynamics.limiterRows().size(), 2u);  // the unrouted speaker has no row
    auto rec = PaintRecorder::record(dynamics, kSectionSize);
    const auto* number = rec->findText(QString::fromUtf8(c.text));
    ASSERT_NE(number, nullptr) << c.r;
    EXPECT_EQ(number->colour, colour(*c.ink)) << c.r;
    // Row 0 belongs to "a", the first routed speaker and the one whose reduction is scripted.
    const QRectF track = dynamics.barTrack(0);
    bool found = false;
    for (const auto& f : rec->of(PaintRecord::Kind::fill)) {
      // The fill must match in colour, start at the track's top left corner and have the expected
      // width. The tolerance of 0.01 absorbs floating-point error in the scaled widths.
      if (f.colour == colour(*c.bar) && std::abs(f.rect.left() - track.left()) < 0.01 &&
          std::abs(f.rect.top() - track.top()) < 0.01 && std::abs(f.rect.width() - c.width) < 0.01)
        found = true;
    }
    EXPECT_TRUE(found) << c.r;
  }
}

TEST_F(EngineerSectionTest, EngineerDynamicsRideInksAndStoppedReadsNothing) {
  EngineerDynamics dynamics(context());
  // Stopped: +0.0 in the faint ink, and the engine is never asked.
  engine->script.levelerRideDB = -5;
  bumpTick();
  drainLoop();
  auto rec = PaintRecorder::record(dynamics, kSectionSize);
  ASSERT_NE(rec->findText("+0.0 dB"), nullptr);
  EXPECT_EQ(rec->findText("+0.0 dB")->colour, colour(D::ink3));
  EXPECT_EQ(engine->readCount("levelerRideDB"), 0);
  // No routed speaker: the ride row and the footer only.
  EXPECT_EQ(rec->texts().size(), 3u);
  EXPECT_NE(rec->findText(QString::fromUtf8("leveler: last 12 s \u00b7 0\u2026\u221212 dB \u2014 limiter bars: 12 dB scale")), nullptr);
  EXPECT_EQ(dynamics.ridePlot()->toolTip(), QString::fromUtf8("Ride history \u2014 last 12 s, scale 0\u2026\u221212 dB"));

  setLive(true);
  // Up to 0.2 dB either way the ride stays in the faint ink. The value -0.25 also prints as -0.2
  // dB, so the ink follows the unrounded value. The minus is a plain hyphen here, unlike in the
  // limiter rows.
  for (auto [ride, text, ink] : {std::tuple{0.2, "+0.2 dB", &D::ink3}, std::tuple{-0.2, "-0.2 dB", &D::ink3},
                                 std::tuple{-0.25, "-0.2 dB", &D::ink}}) {
    engine->script.levelerRideDB = ride;
    bumpTick();
    drainLoop();
    rec = PaintRecorder::record(dynamics, kSectionSize);
    ASSERT_NE(rec->findText(text), nullptr) << ride;
    EXPECT_EQ(rec->findText(text)->colour, colour(*ink)) << ride;
  }
}

TEST_F(EngineerSectionTest, EngineerDynamicsStoppedShowsDashesWithoutReductionReads) {
  store->speakers.set({makeSpeaker("a", {RoleSet{Role::L}})});
  // 9 dB would give an alert-coloured bar while live, as it is above the 3 dB limit, so finding no
  // alert fill shows that the value is ignored when stopped.
  engine->script.limiterReductionDB["a"] = 9;
  drainLoop();
  EngineerDynamics dynamics(context());
  auto rec = PaintRecorder::record(dynamics, kSectionSize);
  EXPECT_NE(rec->findText("\u2014"), nullptr);
  EXPECT_EQ(engine->readCount("limiterReductionDB"), 0);
  EXPECT_EQ(countFill(*rec, colour(D::alert)), 0);
}

namespace {
// A speaker on the left role with the two values that add up in its budget row: claimed latency
// and applied delay, in milliseconds.
SpeakerDevice routed(const std::string& id, int lat, double delay) {
  SpeakerDevice s = makeSpeaker(id, {RoleSet{Role::L}});
  s.lat = lat;
  s.dsp.delay = delay;
  return s;
}
}  // namespace

TEST_F(EngineerSectionTest, LatencyBudgetRowsMarksAndSegments) {
  LatencyBudget budget(context());
  budget.resize(320, 240);
  // No speaker: the legend alone.
  auto rec = PaintRecorder::record(budget, QSize(320, 240));
  EXPECT_EQ(rec->texts().size(), 4u);
  EXPECT_NE(rec->findText(QString::fromUtf8("160 ms scale \u00b7 hollow = claimed, not measured")), nullptr);

  // One speaker: never the mark, however large.
  store->speakers.set({routed("a", 150, 50)});
  drainLoop();
  rec = PaintRecorder::record(budget, QSize(320, 240));
  EXPECT_EQ(rec->findText("limits lip-sync"), nullptr);
  EXPECT_NE(rec->findText("200 ms"), nullptr);

  // Equal totals: the earlier one is marked; the unrouted one has no row and no mark.
  engine->script.measurement["a"].measuredArrivalMs = 20;
  engine->script.measurement["b"].measuredArrivalMs = 20;
  engine->script.measurement["z"].measuredArrivalMs = 500;
  store->speakers.set({routed("a", 0, 8), routed("b", 0, 8), makeSpeaker("z")});
  drainLoop();
  ASSERT_EQ(budget.rows().size(), 2u);
  rec = PaintRecorder::record(budget, QSize(320, 240));
  const auto* mark = rec->findText("limits lip-sync");
  ASSERT_NE(mark, nullptr);
  // The mark lies above b's name, which places it in a's row.
  EXPECT_LT(mark->rect.top(), rec->findText("b")->rect.top());

  // A claimed path with a −3 ms trim becomes the largest total.
  engine->script.measurement["b"] = {};
  engine->script.measurement["b"].syncTrimMs = -3;
  store->speakers.set({routed("a", 0, 8), routed("b", 40, 0.6)});
  drainLoop();
  rec = PaintRecorder::record(budget, QSize(320, 240));
  ASSERT_NE(rec->findText(QString::fromUtf8("limits lip-sync \u00b7 claim-derived")), nullptr);
  ASSERT_NE(rec->findText("44 ms"), nullptr);  // 40 + 0.6 + 3
  EXPECT_EQ(rec->findText("44 ms")->colour, colour(D::ink2));
  EXPECT_NE(rec->findText("claimed"), nullptr);
  // The tooltip is looked up by position, so the point takes its height from b's painted name.
  const QPointF inB(10, rec->findText("b")->rect.center().y());
  // The delay of 0.6 ms is rounded to a whole millisecond, while the trim keeps its sign and one
  // decimal.
  EXPECT_EQ(budget.toolTipAt(inB),
            QString::fromUtf8("b: path 40 ms (claimed) \u00b7 applied delay 1 ms \u00b7 sync trim -3.0 ms"));
  // The claimed path is a 1-point outline at 40 %; the 0.6 ms delay is at least 3 points wide.
  bool outline = false;
  for (const auto& s : rec->of(PaintRecord::Kind::stroke))
    if (s.colour == colour(D::ink, 0.40) && std::abs(s.lineWidth - 1) < 0.01) outline = true;
  EXPECT_TRUE(outline);
  // Even if all 320 points carried the 160 ms scale, 0.6 ms would span 1.2 points, so a width of 3
  // comes from the minimum.
  bool delay = false;
  for (const auto& f : rec->of(PaintRecord::Kind::fill))
    if (f.colour == colour(D::ink, 0.30) && std::abs(f.rect.height() - 4) < 0.01 && std::abs(f.rect.width() - 3) < 0.01)
      delay = true;
  EXPECT_TRUE(delay);
  // One measurement read per routed speaker per refresh.
  const int before = engine->readCount("measurement");
  budget.refresh();
  EXPECT_EQ(engine->readCount("measurement") - before, 2);
}
