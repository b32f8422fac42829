/*
 * Checks how changes reach Qt on the event loop: several assignments in one turn come out as a
 * single delivery carrying the set of changed properties, and a watching view repaints just for
 * the ones it named. Nothing arrives inside the assignment itself, so the tests drain the loop
 * before they count.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "appservices/ChangeObservers.hpp"

#include "support/ui/UiFixture.hpp"

#include "ui/CountingView.hpp"

class StoreSignalTest : public UiFixture {
 protected:
  // Lets the event loop paint what was updated.
  void settle() {
    drainLoop();
    // A delivery may ask for a repaint, which Qt handles as a later event, so a few more rounds
    // follow the drain.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
};

TEST_F(StoreSignalTest, ThreeChangesInOneTurnGiveOneDeliveryWithThreeIds) {
  UiContext& ctx = context();
  std::vector<StoreChanges> seen;
  QObject::connect(ctx.storeSignal, &StoreSignal::changed, [&](const StoreChanges& c) { seen.push_back(c); });
  store->showRemote.set(true);
  store->scanning.set(true);
  store->tick.set(7);
  EXPECT_TRUE(seen.empty());  // delivered on the loop, not inside the assignment
  drainLoop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], storeChanges({StoreProp::showRemote, StoreProp::scanning, StoreProp::tick}));
}

TEST_F(StoreSignalTest, ViewRepaintsOnlyForThePropertiesItReads) {
  UiContext& ctx = context();
  CountingView view;
  view.resize(40, 40);
  ctx.storeSignal->watch(&view, storeChanges({StoreProp::tick}));
  view.show();
  settle();
  // Showing the view has painted it already, so the checks below compare with this count, not with
  // zero.
  int before = view.paints;
  ASSERT_GT(before, 0);

  store->master.set(0.25);
  settle();
  EXPECT_EQ(view.paints, before);

  bumpTick();
  settle();
  EXPECT_EQ(view.paints, before + 1);
}

TEST_F(StoreSignalTest, ModelSignalTellsOncePerTurn) {
  ChangeObservers model;  // what CrashNotice, UpdateController and PermissionsModel observe with
  struct Observable {
    ChangeObservers& o;
    uint64_t observe(std::function<void()> f) { return o.observe(std::move(f)); }
    void unobserve(uint64_t id) { o.unobserve(id); }
  } observable{model};
  int changed = 0;
  {
    // The inner block ends the signal's life before the last model.changed(), while the model
    // lives on.
    std::unique_ptr<ModelSignal> signal(ModelSignal::of(observable));
    QObject::connect(signal.get(), &ModelSignal::changed, [&] { ++changed; });
    model.changed();
    model.changed();
    drainLoop();
    EXPECT_EQ(changed, 1);
  }
  model.changed();  // the signal is gone and unobserved
  drainLoop();
  EXPECT_EQ(changed, 1);
}
