/*
 * Clicks the mode capsules and watches the store and the highlight. A click writes the mode
 * through the binding, the store reports the change once the loop drains, and the watch then syncs
 * the view, so the highlight is checked only after a drain.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ModeSwitcher.hpp"

class ModeSwitcherTest : public UiFixture {
 protected:
  std::unique_ptr<ModeSwitcher> makeSwitcher() {
    UiContext& ctx = context();
    AppStore* s = store.get();
    auto view = std::make_unique<ModeSwitcher>(
        ctx, Binding<ConsoleMode>{[s] { return s->mode.get(); }, [s](ConsoleMode m) { s->mode.set(m); }});
    // Closes the circle from store to view: a mode set elsewhere reaches the switcher through this
    // call.
    ctx.storeSignal->watch(view.get(), storeChanges({StoreProp::mode}), [v = view.get()] { v->sync(); });
    view->show();
    return view;
  }
};

TEST_F(ModeSwitcherTest, ThreeSegmentsAndAClickAnywhereOnACapsuleSelectsIt) {
  auto view = makeSwitcher();
  ASSERT_EQ(view->segments().size(), 3u);
  EXPECT_EQ(view->segments()[0]->title(), "Listen");
  EXPECT_EQ(view->segments()[1]->title(), "Tune");
  EXPECT_EQ(view->segments()[2]->title(), "Engineer");
  EXPECT_TRUE(view->segments()[0]->selected());

  // The empty padding at the right end of the "Engineer" capsule, outside glyph and title.
  ModeSegment* engineer = view->segments()[2];
  QTest::mouseClick(engineer, Qt::LeftButton, {}, QPoint(engineer->width() - 8, engineer->height() / 2));
  EXPECT_EQ(store->mode.get(), ConsoleMode::engineer);
  drainLoop();
  // The position counts in segments from the left: 0 is "Listen", 1 "Tune", 2 "Engineer".
  EXPECT_DOUBLE_EQ(view->highlightPosition(), 2);
}

TEST_F(ModeSwitcherTest, TheSelectedSegmentSendsNoChangeAndTheStoreMovesTheHighlight) {
  auto view = makeSwitcher();
  // Drained before counting starts, so that changes pending from the setup are not taken for
  // deliveries.
  drainLoop();
  int deliveries = 0;
  auto subscription = store->observe([&](const StoreChanges& changes) {
    if (changes.test(size_t(StoreProp::mode))) ++deliveries;
  });
  QTest::mouseClick(view->segments()[0], Qt::LeftButton);
  drainLoop();
  EXPECT_EQ(deliveries, 0);

  store->mode.set(ConsoleMode::tune);
  drainLoop();
  EXPECT_EQ(deliveries, 1);
  EXPECT_TRUE(view->segments()[1]->selected());
  EXPECT_FALSE(view->segments()[0]->selected());
  EXPECT_DOUBLE_EQ(view->highlightPosition(), 1);
}
