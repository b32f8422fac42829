/*
 * Checks the sync tracking row, where a manual switch and an automatic mode share control of one
 * tracking state. Flipping the switch turns auto off, and pressing AUTO hands tracking back to
 * what the routed speakers call for. Clicks go through the store, which saves them and may post a
 * notice, and the loop is drained before the row is read. The status line and lock dot also depend
 * on the live state and on a sentence from the scripted engine.
 */
#include "ui/engineer/SyncTracker.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "support/ui/UiFixture.hpp"
#include "ui/engineer/CapsuleButtons.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/SharedControls.hpp"

class SyncTrackerTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton);
    drainLoop();
  }
  std::size_t notices() const { return store->activityLog.get().size(); }
  // An ordinary speaker apart from its connection text, which alone makes it count as a
  // Bluetooth-class member.
  SpeakerDevice bluetooth() {
    SpeakerDevice d = makeSpeaker("bt", {RoleSet{Role::L}});
    d.conn = "Bluetooth";
    return d;
  }
};

TEST_F(SyncTrackerTest, FlipTakesManualControlAndAutoOnlyEverArms) {
  store->syncAutoArm.set(true);
  drainLoop();
  SyncTracker row(context());
  // Read after auto was armed and the loop drained, so the flip is checked against whatever value
  // auto had settled on.
  const bool before = store->syncTracking.get();
  EXPECT_TRUE(row.autoCapsule()->lit());
  const std::size_t n = notices();

  // A flip while auto is on: auto off (the capsule dims), tracking at the new value, no toast.
  click(row.trackingSwitch());
  EXPECT_FALSE(store->syncAutoArm.get());
  EXPECT_EQ(store->syncTracking.get(), !before);
  EXPECT_FALSE(row.autoCapsule()->lit());
  EXPECT_EQ(notices(), n);
  // The manual takeover is saved too, so auto would not be back on from the settings.
  EXPECT_FALSE(settings->boolForKey("sync.autoarm"));

  // AUTO while tracking disagrees with membership (nothing Bluetooth-class routed, tracking on):
  // auto on, tracking follows membership, the switch with it, and the store's toast.
  store->syncTracking.set(true);
  drainLoop();
  // Counted again after the store has settled, so only a notice caused by the press is measured.
  const std::size_t m = notices();
  click(row.autoCapsule());
  EXPECT_TRUE(store->syncAutoArm.get());
  EXPECT_FALSE(store->syncTracking.get());
  EXPECT_FALSE(row.trackingSwitch()->isOn());
  EXPECT_EQ(notices(), m + 1);
  EXPECT_EQ(row.statusText()->text(), QString::fromUtf8("auto \u00b7 all links clock-disciplined"));

  // AUTO while already on changes nothing.
  click(row.autoCapsule());
  EXPECT_TRUE(store->syncAutoArm.get());
  EXPECT_FALSE(store->syncTracking.get());
  EXPECT_EQ(notices(), m + 1);
}

TEST_F(SyncTrackerTest, StatusLineAndLockDotFollowLiveArmedAndTheEngineSentence) {
  // Auto would pull tracking back to match the empty array, so it is off to keep tracking on for
  // these cases.
  store->syncAutoArm.set(false);
  store->syncTracking.set(true);
  drainLoop();
  SyncTracker row(context());
  struct Case {
    bool live;
    const char* engine;
    const char* line;
    bool dot;
  };
  // The dot needs a live array and a sentence that begins with lowercase "locked". "Locked" fails
  // on case, and "unlocked" fails although it contains the word, so a search anywhere in the
  // sentence would be wrong. The first case has the right sentence but is stopped, so neither it
  // nor the dot shows.
  for (const Case& c : {Case{false, "locked \u00b10.12 ms", "starts with the array", false},
                        Case{true, "locked \u00b10.12 ms", "locked \u00b10.12 ms", true},
                        Case{true, "Locked \u00b10.12 ms", "Locked \u00b10.12 ms", false},
                        Case{true, "unlocked", "unlocked", false}}) {
    engine->script.syncStatus = c.engine;
    store->live.set(c.live);
    bumpTick();
    drainLoop();
    EXPECT_EQ(row.statusText()->text(), QString::fromUtf8(c.line)) << c.engine;
    EXPECT_EQ(!row.lockDot()->isHidden(), c.dot) << c.engine;
  }
  // Disarmed while playing: never the engine's sentence.
  click(row.trackingSwitch());
  EXPECT_EQ(row.statusText()->text(), QStringLiteral("off"));
  EXPECT_TRUE(row.lockDot()->isHidden());
  // Auto with a Bluetooth-class member routed, stopped.
  store->live.set(false);
  store->speakers.set({bluetooth()});
  drainLoop();
  click(row.autoCapsule());
  // The switch had just turned tracking off, so it is the Bluetooth member that brings it back on,
  // even before the array starts.
  EXPECT_TRUE(store->syncTracking.get());
  EXPECT_EQ(row.statusText()->text(),
            QString::fromUtf8("auto \u00b7 Bluetooth-class link \u2014 starts with the array"));
  EXPECT_EQ(row.autoCapsule()->toolTip(),
            QString::fromUtf8("Tracking follows the array: armed while a Bluetooth member is routed, dormant when "
                              "every link is clock-disciplined (wired \u00b7 node)."));
}
