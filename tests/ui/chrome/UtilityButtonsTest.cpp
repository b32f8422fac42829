#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/Popover.hpp"
#include "ui/chrome/UtilityButtons.hpp"

class UtilityButtonsTest : public UiFixture {
 protected:
  // The row in a window with a spare widget below it, shown.
  void showRow() {
    UiContext& ctx = context();
    // The spare widget lies far from where the popovers open below the row.
    window.resize(1000, 700);
    row = new UtilityButtons(ctx);
    row->setParent(&window);
    row->move(10, 10);
    elsewhere = new QWidget(&window);
    elsewhere->setGeometry(900, 600, 80, 80);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // Clicks through the window system, as a user's do, so an open popup sees them first.
  void click(QWidget* target) {
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, target->mapTo(&window, target->rect().center()));
    drainLoop();
  }
  // Whether the glyph paints its on state (a D.raised capsule behind the symbol).
  bool drawnOn(GlyphButton* button) {
    auto rec = PaintRecorder::record(*button, button->size());
    for (const auto& r : rec->of(PaintRecord::Kind::fill)) {
      if (r.colour == context().colour(D::raised)) return true;
    }
    return false;
  }

  QWidget window;
  UtilityButtons* row = nullptr;
  QWidget* elsewhere = nullptr;
};

TEST_F(UtilityButtonsTest, ActivityStaysOffWhileThePhoneGlyphFollowsItsPopover) {
  showRow();
  EXPECT_EQ(row->activityButton()->accessibleName(), "Activity");
  EXPECT_EQ(row->activityButton()->toolTip(), "Activity \u2014 recent array events");
  click(row->activityButton());
  EXPECT_TRUE(store->showActivity.get());
  EXPECT_TRUE(row->activityPopover()->isVisible());
  EXPECT_FALSE(drawnOn(row->activityButton()));
  click(elsewhere);
  EXPECT_FALSE(store->showActivity.get());

  EXPECT_FALSE(drawnOn(row->phoneButton()));
  click(row->phoneButton());
  EXPECT_TRUE(store->showRemote.get());
  EXPECT_TRUE(row->phonePopover()->isVisible());
  EXPECT_TRUE(drawnOn(row->phoneButton()));
  click(row->phoneButton());  // closes (the press is the popup's, not replayed to the button)
  EXPECT_FALSE(store->showRemote.get());
  EXPECT_FALSE(row->phonePopover()->isVisible());
  EXPECT_FALSE(drawnOn(row->phoneButton()));

  click(row->phoneButton());
  ASSERT_TRUE(store->showRemote.get());
  click(elsewhere);
  EXPECT_FALSE(store->showRemote.get());
  EXPECT_FALSE(row->phoneButton()->isOn());
}

TEST_F(UtilityButtonsTest, VideoModeWaitsForTheTaskThenToggles) {
  discovery->tapIsPresent = true;
  showRow();
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
  store->run(TaskKind::reb);
  drainLoop();
  ASSERT_TRUE(store->task.get());
  GlyphButton* video = row->videoButton();
  EXPECT_EQ(video->opacity(), 0.4);
  click(video);
  EXPECT_FALSE(store->videoMode.get());

  engine->finishTask(std::nullopt);
  drainLoop();
  ASSERT_FALSE(store->task.get());
  EXPECT_EQ(video->opacity(), 1.0);
  EXPECT_EQ(video->accessibleDescription(), "Off");
  click(video);
  EXPECT_TRUE(store->videoMode.get());
  EXPECT_EQ(video->symbol(), "tv.fill");
  EXPECT_TRUE(video->isOn());
  EXPECT_EQ(video->accessibleDescription(), "On");
  EXPECT_EQ(video->toolTip(), "Video mode \u2014 park high-latency links so the array stays lip-sync tight");
}
