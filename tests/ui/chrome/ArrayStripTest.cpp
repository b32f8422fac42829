/*
 * Checks the strip of tasks, stats and switches under different widths, engine states and speaker
 * sets. Tasks are started through the store or by a click and end up as calls on the fake engine,
 * which the tests count. A running task disables the other buttons and turns its own into a cancel
 * button, so the order of start, progress and cancel matters.
 */
#include <gtest/gtest.h>

#include <QLayout>
#include <QTest>
#include <set>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ArrayStrip.hpp"
#include "ui/chrome/ArrayTaskButton.hpp"
#include "ui/kit/SharedControls.hpp"

class ArrayStripTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    // One speaker playing both left and right: enough for the mic tasks to be enabled, and the
    // source of the "2 ch" in the output stat.
    store->speakers.set({makeSpeaker("a", {RoleSet{Role::L}, RoleSet{Role::R}}, DeviceKind::portable,
                                     DeviceStatus::connected)});
    drainLoop();
  }
  // The height has to follow from the width because the strip wraps. Activating the layout at the
  // end makes the item geometries current before they are read.
  void layOut(QWidget& w, int width) {
    w.resize(width, w.heightForWidth(width));
    w.show();
    drainLoop();
    w.layout()->activate();
  }
  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    drainLoop();
  }
  // An empty arg matches calls with any argument; otherwise the argument must be equal too.
  size_t callsNamed(const std::string& name, const std::string& arg = {}) {
    size_t n = 0;
    for (const auto& c : engine->calls())
      if (c.name == name && (arg.empty() || c.arg == arg)) ++n;
    return n;
  }
};

TEST_F(ArrayStripTest, NarrowWidthsWrapAndTheNoteKeepsItsBasis) {
  ArrayStrip strip(context());
  layOut(strip, 2400);
  // One row: every item centred on the same line (within rounding).
  std::set<double> centres;
  for (QWidget* item : strip.items()) centres.insert(QRectF(item->geometry()).center().y());
  // Centres are compared, not tops, because items differ in height. Odd and even heights put
  // centres half a pixel apart, hence the tolerance of 1.
  EXPECT_LE(*centres.rbegin() - *centres.begin(), 1.0);
  EXPECT_EQ(strip.noteLine()->note().text, "Tasks briefly pause playback.");

  layOut(strip, 600);
  // Distinct top edges show that the strip wrapped: at least two are expected at a width of 600.
  std::set<int> rows;
  for (QWidget* item : strip.items()) rows.insert(item->geometry().top());
  EXPECT_GE(rows.size(), 2u);
  EXPECT_GE(strip.noteLine()->width(), 150);
  EXPECT_GT(strip.height(), 42 + 24);
  for (QWidget* item : strip.items()) EXPECT_LE(item->geometry().right(), 600) << item->metaObject()->className();
}

TEST_F(ArrayStripTest, RoomEQSwitchTogglesAndTheStatsFollow) {
  ArrayStrip strip(context());
  layOut(strip, 1600);
  ASSERT_TRUE(store->eqOn.get());
  EXPECT_EQ(strip.roomEQStat()->value(), QStringLiteral("tone shaping on"));
  click(strip.roomEQSwitch());
  EXPECT_FALSE(store->eqOn.get());
  EXPECT_EQ(strip.roomEQStat()->value(), QStringLiteral("bypassed"));
  EXPECT_FALSE(strip.roomEQStat()->bright());
  EXPECT_EQ(strip.engineStat()->value(), QStringLiteral("stopped"));
  EXPECT_EQ(strip.outputStat()->value(), QString::fromUtf8("Output \u00b7 2 ch"));  // one stereo speaker
  EXPECT_EQ(strip.healthChip()->health().word, "standing by");
  auto recorder = PaintRecorder::record(*strip.healthChip());
  EXPECT_TRUE(recorder->of(PaintRecord::Kind::fill).size() == 1);  // the capsule, no dot
}

TEST_F(ArrayStripTest, RunningTuneDisablesTheOthersAndCancelsOnClick) {
  ArrayStrip strip(context());
  layOut(strip, 1600);
  auto [cal, tun, reb] = strip.taskButtons();
  EXPECT_TRUE(cal->enabled());
  store->run(TaskKind::tun, nullptr, false);
  // The progress is reported while the task runs; 0.46 returns below as the bar's share of the
  // width and as the "46%" text.
  engine->progressTask(0.46, "Sweeping L");
  drainLoop();
  ASSERT_TRUE(tun->running());
  EXPECT_EQ(tun->accessibleName(), QStringLiteral("Cancel Tune"));
  EXPECT_EQ(tun->toolTip(), QString::fromUtf8("Sweeping L \u2014 click to cancel"));
  for (ArrayTaskButton* other : {cal, reb}) {
    EXPECT_DOUBLE_EQ(other->faceOpacity(), 0.4);
    const size_t before = engine->calls().size();
    click(other);
    // The total number of calls is compared, so a click on a dimmed button may not reach the
    // engine in any form.
    EXPECT_EQ(engine->calls().size(), before);
  }
  EXPECT_DOUBLE_EQ(tun->faceOpacity(), 1.0);

  // The progress bar: 2 points high, 46 % of the button's width.
  auto recorder = PaintRecorder::record(*tun);
  bool bar = false;
  for (const auto& r : recorder->of(PaintRecord::Kind::fill))
    if (std::abs(r.rect.height() - 2) < 0.01 && r.colour == context().colour(D::ink)) {
      bar = true;
      EXPECT_NEAR(r.rect.width(), 0.46 * tun->width(), 0.01);
      EXPECT_NEAR(r.rect.bottom(), tun->height(), 0.01);
    }
  EXPECT_TRUE(bar);
  EXPECT_NE(recorder->findText("46%"), nullptr);

  tun->press();
  // Read before the loop is drained: the stage text changes within the press, while the task is
  // cleared by the time of the check after the drain.
  EXPECT_EQ(store->taskStage.get(), "Canceling\u2026");
  EXPECT_EQ(callsNamed("cancelTask"), 1u);
  drainLoop();

  ASSERT_FALSE(store->task.get().has_value());
  // Clears the calls made so far, so the count below belongs to this click alone.
  engine->clearCalls();
  click(reb);
  EXPECT_EQ(callsNamed("run", "reb"), 1u);
}

TEST_F(ArrayStripTest, NothingRoutedLeavesOnlyRebuild) {
  // Emptied before the strip is built, so its first state already has no routed channel. Rebuild
  // stays enabled because it doesn't depend on one.
  store->speakers.set({});
  ArrayStrip strip(context());
  layOut(strip, 1600);
  auto [cal, tun, reb] = strip.taskButtons();
  EXPECT_FALSE(cal->enabled());
  EXPECT_FALSE(tun->enabled());
  EXPECT_TRUE(reb->enabled());
  EXPECT_EQ(cal->toolTip(),
            QString::fromUtf8("Route at least one channel first \u2014 the mic tasks need speakers to measure"));
  // Leaves rebuild out of the supported tasks, so a missing engine feature disables the button
  // that missing speakers did not, with a reason of its own in the tooltip.
  engine->script.supportedTasks = {TaskKind::cal, TaskKind::tun};
  bumpTick();
  drainLoop();
  EXPECT_FALSE(reb->enabled());
  EXPECT_EQ(reb->toolTip(), QStringLiteral("Rebuild isn't supported by this engine"));
}
