/*
 * Checks the popover that lists the store's activity log: its empty state, the limit of 50 rows
 * with the newest on top, the wrapping of long rows and the button that copies the day's events.
 * Notices enter through the store and the rows follow once the loop is drained, so rows and labels
 * are looked up after a drain.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include "model/EventLog.hpp"
#include "support/TempDir.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ActivityPopover.hpp"

class ActivityPopoverTest : public UiFixture {
 protected:
  std::unique_ptr<ActivityPopover> makePopover() {
    auto view = std::make_unique<ActivityPopover>(context());
    view->show();
    drainLoop();
    return view;
  }
  // The view is sized to its content first, since the recorded texts depend on where lines wrap at
  // that size.
  std::vector<QString> texts(QWidget& view) {
    view.adjustSize();
    return PaintRecorder::record(view, view.size())->texts();
  }
};

TEST_F(ActivityPopoverTest, AnEmptyLogShowsTheHeaderAndTheSentenceOnly) {
  auto view = makePopover();
  EXPECT_EQ(view->width(), 340);
  EXPECT_EQ(view->list(), nullptr);
  const auto shown = texts(*view);
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[0], "ACTIVITY");
  EXPECT_EQ(shown[1], "Copy day log");
  // Wrapping splits the sentence into several recorded pieces, so they are joined again and the
  // spaces evened out before comparing.
  QStringList sentence(shown.begin() + 2, shown.end());  // wrapped at the width
  EXPECT_EQ(sentence.join(" ").simplified(), "Nothing yet \u2014 events land here as they happen.");
}

TEST_F(ActivityPopoverTest, FiftyOneNoticesShowFiftyRowsNewestFirstAndLongOnesWrap) {
  auto view = makePopover();
  for (int i = 0; i < 51; ++i) store->showToast("Notice " + std::to_string(i));
  drainLoop();
  // One notice more than the list shows: 51 go in and 50 rows come out.
  EXPECT_EQ(view->rowCount(), 50);
  ASSERT_NE(view->list(), nullptr);
  EXPECT_EQ(view->list()->height(), 260);
  EXPECT_EQ(view->list()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

  // Fewer rows make a shorter list; a long row wraps within the width and pushes the next down.
  store->activityLog.set({});
  store->showToast("Short one.");
  store->showToast(std::string(40, 'w') + " the quick brown fox jumps over the lazy dog and keeps running far away");
  drainLoop();
  ASSERT_EQ(view->rowCount(), 2);
  EXPECT_LT(view->list()->height(), 260);
  auto labels = view->list()->widget()->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  QLabel* longRow = labels[0];  // newest first
  QLabel* shortRow = labels[1];
  EXPECT_TRUE(longRow->text().startsWith("wwww"));
  // The long row must take about two lines or more: with a short row of 16 pixels it has to be
  // taller than 30. The 2 pixels allow for rounding.
  EXPECT_GT(longRow->height(), 2 * shortRow->height() - 2);
  // Positions are mapped into the popover's coordinates, since the labels sit inside a scrolled
  // child widget.
  EXPECT_LE(longRow->mapTo(view.get(), QPoint(longRow->width(), 0)).x(), 340);
  EXPECT_GE(shortRow->mapTo(view.get(), QPoint()).y(), longRow->mapTo(view.get(), QPoint(0, longRow->height())).y());
}

TEST_F(ActivityPopoverTest, CopyDayLogCopiesTheDayAndTheConfirmationLandsOnTop) {
  TempDir tmp;
  auto previous = EventLog::shared();
  // A fresh log in a temporary folder has no events today, which fixes both the count of 0 and the
  // path in the confirmation.
  EventLog::setShared(std::make_shared<EventLog>(tmp.path(), 1 << 20));
  auto view = makePopover();
  EXPECT_TRUE(view->copyButton()->toolTip().startsWith("Copy every event the app logged today ("));
  EXPECT_TRUE(view->copyButton()->toolTip().endsWith("events.log, one JSON line per event)"));
  QTest::mouseClick(view->copyButton(), Qt::LeftButton);
  drainLoop();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0], "(no events today)");
  // The log was empty before the click, so this one row is the confirmation itself.
  ASSERT_EQ(view->rowCount(), 1);
  const std::string expected = "Copied today's log \u2014 0 events (" + (tmp.path() / "events.log").string() + ").";
  auto labels = view->list()->widget()->findChildren<QLabel*>();
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels[0]->text().toStdString(), expected);
  EventLog::setShared(previous);
}
