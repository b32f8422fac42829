/*
 * Checks the signal path rail stopped, live, with a discrete source and in a narrow panel. Level
 * and source facts come from the scripted engine and are read after a tick and a drained loop,
 * while connectors can only be seen in a recording of the painting. The flag for the expanded bars
 * belongs to the test and reaches the rail through a binding, which is how it can survive a stop.
 */
#include "ui/engineer/SignalPathRail.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"

class SignalPathRailTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    // The source dot needs both a live array and a present tap, so with the tap present the tests
    // can show or hide it by the live state alone.
    discovery->tapIsPresent = true;
    rail = std::make_unique<SignalPathRail>(context(), Binding<bool>{[this] { return open; }, [this](bool v) { open = v; }});
    rail->resize(420, 80);
  }
  void setLive(bool live) {
    store->live.set(live);
    bumpTick();
    drainLoop();
  }
  void tapExtract() {
    QTest::mouseClick(rail->extractCard(), Qt::LeftButton, {}, QPoint(5, 5));
    drainLoop();
  }
  // Counts connectors by what is painted: fills 10 wide and 1 high in the given colour, with a
  // small tolerance for fractional geometry. The colour tells lit from dark, so the same three
  // connectors are found under a different colour in each state.
  int connectorFills(const QColor& colour) {
    auto rec = PaintRecorder::record(*rail, QSize(420, 80));
    int n = 0;
    for (const auto& f : rec->of(PaintRecord::Kind::fill))
      if (f.colour == colour && std::abs(f.rect.width() - 10) < 0.01 && std::abs(f.rect.height() - 1) < 0.01) ++n;
    return n;
  }
  bool open = false;
  std::unique_ptr<SignalPathRail> rail;
};

TEST_F(SignalPathRailTest, StoppedRailIsDarkCollapsedAndIgnoresTaps) {
  // Real levels are scripted although the rail is stopped; the read count of 0 below then shows
  // that it did not even ask for them.
  engine->script.busLevels = {0.3, 0.2, 0.1};
  EXPECT_EQ(connectorFills(context().colour(D::hair)), 3);
  EXPECT_TRUE(rail->sourceDot()->isHidden());
  EXPECT_EQ(rail->sourceTitle()->text(), QStringLiteral("2.0"));
  EXPECT_FALSE(rail->extractDetail()->isHidden());
  EXPECT_EQ(rail->extractDetail()->text(), QString::fromStdString(store->engineDetail()));
  EXPECT_TRUE(rail->laneBars()->isHidden());
  EXPECT_EQ(engine->readCount("busLevels"), 0);
  tapExtract();
  EXPECT_FALSE(open);
  EXPECT_EQ(rail->rateLine()->text(), QString::fromUtf8("48 kHz \u00b7 1.9 ms"));
  EXPECT_EQ(rail->laneLetters()->text(), QString());  // nothing covered
  EXPECT_EQ(rail->laneCount()->text(), QStringLiteral("0"));

  engine->script.sourceMode = "discrete 7.1.4";
  bumpTick();
  drainLoop();
  EXPECT_EQ(rail->extractDetail()->text(), QStringLiteral("direct"));
  EXPECT_EQ(rail->extractDetail()->colour(), context().colour(D::ink3));
}

TEST_F(SignalPathRailTest, LiveRailLightsBarsExpandAndTheOpenFlagOutlivesAStop) {
  // Two channels carry three roles, so the letters list L, R and SUB while the count is 2. The
  // letters come in a fixed order, since R is on the first channel here.
  store->speakers.set({makeSpeaker("a", {RoleSet{Role::R}, RoleSet{Role::L, Role::SUB}})});
  engine->script.sampleRateKHz = 44;
  engine->script.engineLatency = "3.2 ms";
  setLive(true);
  EXPECT_EQ(connectorFills(context().colour(D::live, 0.25)), 3);
  EXPECT_FALSE(rail->sourceDot()->isHidden());
  EXPECT_EQ(rail->laneLetters()->text(), QStringLiteral("L R SUB"));
  EXPECT_EQ(rail->laneCount()->text(), QStringLiteral("2"));
  EXPECT_EQ(rail->rateLine()->text(), QString::fromUtf8("44 kHz \u00b7 3.2 ms"));

  // Level 0: 4-point collapsed bars; then 3-point expanded bars and "  0%".
  EXPECT_FALSE(rail->laneBars()->isHidden());
  EXPECT_TRUE(rail->extractDetail()->isHidden());
  EXPECT_EQ(rail->laneBars()->barWidths(), (std::array<double, 3>{4, 4, 4}));
  tapExtract();
  EXPECT_TRUE(open);
  EXPECT_TRUE(rail->laneBars()->expanded());
  EXPECT_EQ(rail->laneBars()->barWidths(), (std::array<double, 3>{3, 3, 3}));
  // Percentages are padded to four characters, which keeps the text the same length from 0% to
  // 100%.
  EXPECT_EQ(rail->laneBars()->percents()[0], QStringLiteral("  0%"));

  // A level of 1/2.2 or more fills the bar; the percentage is not scaled.
  engine->script.busLevels = {1 / 2.2, 0.5, 0.01};
  bumpTick();
  drainLoop();
  // The first two bars reach the same limit: 1/2.2 times 2.2 is 1, and 0.5 times 2.2 is 1.1 and
  // gets cut to 1. The level 0.01 gives 0.022 and stays short. The widget is made 200 wide so that
  // a full bar is clearly longer than 100.
  rail->laneBars()->resize(200, rail->laneBars()->height());
  const auto widths = rail->laneBars()->barWidths();
  EXPECT_GT(widths[0], 100);
  EXPECT_EQ(widths[0], widths[1]);
  EXPECT_LT(widths[2], widths[0]);
  EXPECT_EQ(rail->laneBars()->percents()[1], QStringLiteral(" 50%"));

  // Stop: collapsed with the detail, the flag kept; start again: expanded without a tap.
  setLive(false);
  EXPECT_TRUE(open);
  EXPECT_TRUE(rail->laneBars()->isHidden());
  EXPECT_EQ(connectorFills(context().colour(D::hair)), 3);
  setLive(true);
  // No tap happened since the stop, so the expansion comes from reading the bound flag again.
  EXPECT_TRUE(rail->laneBars()->expanded());

  // A discrete source while live: the badge code, "direct", no expansion, taps ignored.
  engine->script.sourceMode = "discrete 7.1.4";
  bumpTick();
  drainLoop();
  EXPECT_EQ(rail->sourceTitle()->text(), QStringLiteral("7.1.4"));
  EXPECT_EQ(rail->extractDetail()->text(), QStringLiteral("direct"));
  EXPECT_TRUE(rail->laneBars()->isHidden());
  tapExtract();
  // Had the tap been taken, the flag would have flipped to false; it stays as it was for when an
  // analysed source returns.
  EXPECT_TRUE(open);
}

TEST_F(SignalPathRailTest, DotNeedsTheTapAfterARescan) {
  setLive(true);
  EXPECT_FALSE(rail->sourceDot()->isHidden());
  // Presence is a plain field of the test's discovery object, so the epoch is bumped to announce
  // the rescan that makes the rail look again. The array stays live throughout, which leaves the
  // tap as the only cause of the dot going out.
  discovery->tapIsPresent = false;
  bumpDiscoveryEpoch();
  drainLoop();
  EXPECT_TRUE(rail->sourceDot()->isHidden());
}

TEST_F(SignalPathRailTest, EngineActionShrinksRatherThanBeingCutInTheNarrowestPanel) {
  store->separation.set(1.0);
  bumpTick();
  drainLoop();
  ASSERT_EQ(rail->actionLine()->text(), QStringLiteral("Full extraction"));
  // The rail across the narrowest Engineer panel (330 points less its padding).
  rail->resize(306, 80);
  // Sends the pending layout requests to all widgets now, so the sizes checked next belong to the
  // new width and not to the old one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // Equal texts mean that nothing was elided to fit.
  EXPECT_EQ(rail->actionLine()->shownText(), rail->actionLine()->text());
  // The other cards still share what is left.
  EXPECT_GT(rail->roomLine()->width(), 0);
}
