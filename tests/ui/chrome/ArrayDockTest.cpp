/*
 * Drives the dock's controls with real clicks and a manual clock and checks the store, the
 * captions and the recorded paint. The trim stepper holds clicks back and writes once they have
 * paused, while the switch, the capsule and the sliders write to the store at once. Engine values
 * are scripted and reach the dock after a tick and a drained loop.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGraphicsOpacityEffect>
#include <QTest>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ArrayDock.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/SharedControls.hpp"

class ArrayDockTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    // Logs the trim after each delivery that names it, so the list counts deliveries and holds the
    // value current at that moment. Clicks that are still pending leave no entry.
    QObject::connect(storeSignal.get(), &StoreSignal::changed, [this](const StoreChanges& c) {
      if (c.test(size_t(StoreProp::lipsyncTrimMs))) trimWrites.push_back(store->lipsyncTrimMs.get());
    });
  }
  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton);
    drainLoop();
  }
  QString trimText(const ArrayDock& dock) { return dock.trimReadout()->text(); }
  QColor trimColour(const ArrayDock& dock) { return dock.trimReadout()->colour(); }

  std::vector<double> trimWrites;
};

TEST_F(ArrayDockTest, TrimStepperCollectsClicksAndWritesOnceAfterOneAndAHalfSeconds) {
  ArrayDock dock(context());
  EXPECT_EQ(trimText(dock), QStringLiteral("+0 ms"));
  EXPECT_EQ(trimColour(dock), context().colour(D::ink3));  // a settled zero is dim

  store->lipsyncTrimMs.set(5);
  drainLoop();
  // The set to 5 above was delivered as well; clearing keeps it out of the count.
  trimWrites.clear();
  click(dock.minusChip());
  // One click moves the trim by 5 ms, so 5 becomes 0. The ellipsis and the full ink colour mark it
  // as waiting, although a settled zero is dim.
  EXPECT_EQ(trimText(dock), QString::fromUtf8("+0 ms\u2026"));
  EXPECT_EQ(trimColour(dock), context().colour(D::ink));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(dock.trimReadout())->text(QAccessible::Value),
            QStringLiteral("+0 milliseconds, waiting to apply"));
  // Stops just short of the 1.5 s wait: the store must still hold 5 at 1.4 s and take 0 at 1.5 s.
  qtLoop.advance(1.4);
  EXPECT_EQ(store->lipsyncTrimMs.get(), 5);
  qtLoop.advance(0.1);
  EXPECT_EQ(store->lipsyncTrimMs.get(), 0);
  EXPECT_EQ(trimWrites, std::vector<double>{0});
  EXPECT_EQ(trimText(dock), QStringLiteral("+0 ms"));
  EXPECT_EQ(trimColour(dock), context().colour(D::ink3));

  trimWrites.clear();
  for (int i = 0; i < 10; ++i) {
    click(dock.plusChip());
    // The ten clicks are spread over 3 s, twice the wait, yet no write may fall between them:
    // every click starts the wait again.
    qtLoop.advance(0.3);
  }
  qtLoop.advance(1.5);
  // Ten steps of 5 ms from 0 arrive as a single write of 50.
  EXPECT_EQ(trimWrites, std::vector<double>{50});

  trimWrites.clear();
  click(dock.plusChip());
  click(dock.minusChip());  // back to the stored value within 1.5 s
  EXPECT_FALSE(dock.stepper().pending());
  qtLoop.advance(3);
  EXPECT_TRUE(trimWrites.empty());
}

TEST_F(ArrayDockTest, TrimEndsLeaveNothingPending) {
  ArrayDock dock(context());
  // 150 and -50 ms are the ends of the range. A click outwards changes nothing there, so no wait
  // may start and no ellipsis may show.
  for (auto [stored, chip] : {std::pair{150.0, dock.plusChip()}, std::pair{-50.0, dock.minusChip()}}) {
    store->lipsyncTrimMs.set(stored);
    drainLoop();
    click(chip);
    EXPECT_FALSE(dock.stepper().pending()) << stored;
    EXPECT_FALSE(trimText(dock).endsWith(QString::fromUtf8("\u2026")));
  }
}

TEST_F(ArrayDockTest, DiscreteSourceBypassesSeparation) {
  ArrayDock dock(context());
  store->separation.set(0.35);
  drainLoop();
  ASSERT_NE(PaintRecorder::record(*dock.separationSlider())->findText("35%"), nullptr);
  EXPECT_TRUE(dock.discreteNote()->isHidden());

  engine->script.sourceMode = "discrete 7.1.4";
  bumpTick();
  drainLoop();
  CapsuleSlider* slider = dock.separationSlider();
  EXPECT_TRUE(PaintRecorder::record(*slider)->texts().empty());  // no "%" readout
  EXPECT_FALSE(slider->isEnabled());
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(slider->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  // This 0.35 is the dimming of a bypassed slider; that the separation is also 0.35 in this test
  // is a coincidence.
  EXPECT_DOUBLE_EQ(effect->opacity(), 0.35);
  EXPECT_FALSE(dock.discreteNote()->isHidden());
  EXPECT_EQ(dock.discreteNote()->text(), QString::fromUtf8("discrete source \u2014 bypassed"));
  // Bypassing leaves the stored separation alone, so it is there again when a stereo source
  // returns.
  EXPECT_EQ(store->separation.get(), 0.35);

  engine->script.sourceMode = "stereo 2.0";
  bumpTick();
  drainLoop();
  EXPECT_TRUE(slider->isEnabled());
  EXPECT_TRUE(dock.discreteNote()->isHidden());
  // The effect object stays on the slider and is merely switched off, so the test reads its
  // enabled flag, not its opacity.
  EXPECT_FALSE(slider->graphicsEffect()->isEnabled());  // back at full opacity
}

TEST_F(ArrayDockTest, SliderFillsFollowLiveAndDialogueReadout) {
  ArrayDock dock(context());
  store->dialogEnhance.set(0.04);
  drainLoop();
  auto idle = PaintRecorder::record(*dock.dialogueSlider());
  EXPECT_NE(idle->findText(QString::fromUtf8("\u22121 dB")), nullptr);
  // Index 1 is the second fill painted, the one whose colour follows the live flag: ink when idle,
  // the live colour when running.
  EXPECT_EQ(idle->of(PaintRecord::Kind::fill)[1].colour, context().colour(D::ink));
  store->live.set(true);
  drainLoop();
  EXPECT_EQ(PaintRecorder::record(*dock.dialogueSlider())->of(PaintRecord::Kind::fill)[1].colour, context().colour(D::live));
  EXPECT_EQ(PaintRecorder::record(*dock.separationSlider())->of(PaintRecord::Kind::fill)[1].colour, context().colour(D::live));
  QTest::mouseClick(dock.dialogueSlider(), Qt::LeftButton, {}, QPoint(55, 12));
  // The click sets the value from its position, whatever it was before: 0.04 goes straight to 0.5.
  EXPECT_DOUBLE_EQ(store->dialogEnhance.get(), 0.5);
}

TEST_F(ArrayDockTest, LevelerCaptionAndFullCapsule) {
  ArrayDock dock(context());
  store->levelerOn.set(false);
  drainLoop();
  EXPECT_TRUE(dock.levelerCaption()->isHidden());
  EXPECT_TRUE(dock.fullCapsule()->isHidden());

  QTest::mouseClick(dock.levelerSwitch(), Qt::LeftButton);  // the switch writes the store
  drainLoop();
  EXPECT_TRUE(store->levelerOn.get());
  EXPECT_FALSE(dock.levelerCaption()->isHidden());
  EXPECT_FALSE(dock.fullCapsule()->isHidden());

  store->live.set(true);
  engine->script.levelerRideDB = -2.5;
  // 0.8 is the last master value tested with the riding caption; one hundredth more switches the
  // caption to the lift.
  store->master.set(0.8);
  bumpTick();
  drainLoop();
  // The two numbers use different signs: a true minus (U+2212) before 16, a plain hyphen before
  // 2.5. The expected text has to keep both.
  EXPECT_EQ(dock.levelerCaption()->text(), QString::fromUtf8("rides to \u221216 LUFS \u00B7 -2.5 dB"));
  store->master.set(0.81);
  drainLoop();
  EXPECT_EQ(dock.levelerCaption()->text(), QString::fromUtf8("+4 dB lift \u00B7 -2.5 dB"));

  QTest::mouseClick(dock.fullCapsule(), Qt::LeftButton);
  drainLoop();
  EXPECT_TRUE(store->levelerFullLoud.get());
  EXPECT_EQ(dock.levelerCaption()->text(), QString::fromUtf8("full loud \u00B7 -2.5 dB"));
  QAccessibleInterface* full = QAccessible::queryAccessibleInterface(dock.fullCapsule());
  EXPECT_EQ(full->text(QAccessible::Name), QStringLiteral("Full loud"));
  EXPECT_TRUE(full->state().selected);
}

TEST_F(ArrayDockTest, WholeHomeTextInVideoMode) {
  ArrayDock dock(context());
  EXPECT_TRUE(dock.wholeHome()->isHidden());
  // The store's setters never let both be on; a state saved that way still loads.
  store->wholeHome.initialise(true);
  store->videoMode.initialise(true);
  // Called by hand, so the dock takes up the two initialised values without depending on a change
  // delivery.
  dock.refresh();
  EXPECT_FALSE(dock.wholeHome()->isHidden());
  EXPECT_EQ(dock.wholeHome()->text(), QStringLiteral("whole-home +0 ms"));
  EXPECT_EQ(dock.wholeHome()->colour(), context().colour(D::ink3));
  EXPECT_EQ(dock.wholeHome()->toolTip(), QStringLiteral("Whole-home step is off while video mode is on"));
}
