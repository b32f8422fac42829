// The bass and target sections of the Tune inspector over a fixture store.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>
#include <gtest/gtest.h>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/tune/BassSection.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/SharedControls.hpp"

// Fixture for the bass section: it shows a BassSection over the fixture's store and drives it with
// hand-built mouse events. Tests change the store or the engine script, drain the loop, then read
// the rows back.
class BassSectionTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  std::unique_ptr<BassSection> show() {
    auto view = std::make_unique<BassSection>(context());
    view->resize(340, 300);
    view->show();
    drainLoop();
    return view;
  }
  double xover(const std::string& id) { return listedDevice(*store, id).dsp.xover; }
  // Sends one left-button event straight to the widget at height 12. A release reports no button
  // held, as Qt does for a real one. Draining the loop lets the effect settle before the caller
  // looks.
  void mouse(QWidget* w, QEvent::Type type, double x, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QPointF at(x, 12);
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, mods);
    QApplication::sendEvent(w, &e);
    drainLoop();
  }
  // Presses at x 28, moves in two steps and releases. The first move covers only a third of the
  // way, so a scrubber that added each move's full offset to the running value would overshoot and
  // fail the cases.
  void drag(QWidget* w, double dx, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    mouse(w, QEvent::MouseButtonPress, 28, mods);
    mouse(w, QEvent::MouseMove, 28 + dx / 3, mods);
    mouse(w, QEvent::MouseMove, 28 + dx, mods);
    mouse(w, QEvent::MouseButtonRelease, 28 + dx, mods);
  }
};

TEST_F(BassSectionTest, RowsForRoutedSpeakersWithShareAndNameColour) {
  setSpeakers(*store, {makeSpeaker("idle", {RoleSet{}})});
  store->selected.set({"idle"});
  auto view = show();
  EXPECT_TRUE(view->rows().empty());  // the label alone

  // Rows follow routing and not selection: bar and desk each have a channel with a role, idle has
  // none, so two rows are expected though only desk is selected. Selection shows in the name
  // colour instead.
  setSpeakers(*store, {makeSpeaker("bar", {RoleSet{Role::C}, RoleSet{Role::SUB}}), makeSpeaker("desk", {RoleSet{Role::L}}),
                       makeSpeaker("idle", {RoleSet{}})});
  engine->script.playingReport["bar"] = {{"C", "centre", "1\u00d7"}, {"SUB", "bass", "1/2"}};
  engine->script.playingReport["desk"] = {{"SUB", "bass", "1/2"}};  // no SUB channel: never shown
  store->selected.set({"desk"});
  drainLoop();
  ASSERT_EQ(view->rows().size(), 2u);
  EXPECT_EQ(view->rows()[0], view->row("bar"));
  EXPECT_EQ(view->row("bar")->share()->text(), "bass 1/2");
  EXPECT_FALSE(view->row("bar")->share()->isHidden());
  EXPECT_TRUE(view->row("desk")->share()->isHidden());
  EXPECT_EQ(view->row("bar")->name()->colour(), context().colour(D::ink2));
  EXPECT_EQ(view->row("desk")->name()->colour(), context().colour(D::ink));

  // Without the SUB entry in the report the share text goes. Only the script changed, not the
  // store, so refresh() is called by hand.
  engine->script.playingReport["bar"] = {{"C", "centre", "1\u00d7"}};
  view->refresh();
  EXPECT_TRUE(view->row("bar")->share()->isHidden());
}

TEST_F(BassSectionTest, CrossoverScrubberDragsDoubleClicksAndSteps) {
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}})});
  auto view = show();
  XoverScrubber* scrubber = view->row("den")->scrubber();
  EXPECT_EQ(scrubber->displayText(), "120 Hz");
  EXPECT_EQ(scrubber->toolTip(), QString::fromUtf8("High-pass handoff \u00b7 drag to set \u00b7 Alt fine \u00b7 double-click resets"));
  struct Case {
    double dx;
    Qt::KeyboardModifiers mods;
    double hz;
  };
  // Each case starts from 120 Hz. Plain drags move 1.2 Hz per pixel: 50 pixels add 60 and give
  // 180. With Alt it is 0.2, so 50 pixels add 10. At -100 the plain sum would be 0, and 40 is the
  // floor that holds it.
  const Case cases[] = {{50, Qt::NoModifier, 180}, {50, Qt::AltModifier, 130}, {-100, Qt::NoModifier, 40}};
  for (const auto& c : cases) {
    store->setXover("den", 120);
    drag(scrubber, c.dx, c.mods);
    EXPECT_NEAR(xover("den"), c.hz, 1e-9) << c.dx;
    EXPECT_FALSE(scrubber->dragging());
  }
  // The row must keep its scrubber widget through store changes; a rebuilt one would lose a drag
  // half way and leave this pointer stale.
  EXPECT_EQ(view->row("den")->scrubber(), scrubber);

  // The last case left 40, so 120 here can only come from the reset.
  QTest::mouseDClick(scrubber, Qt::LeftButton, {}, QPoint(28, 12));
  drainLoop();
  EXPECT_EQ(xover("den"), 120);

  store->setXover("den", 298);
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(scrubber)->child(0);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->text(QAccessible::Name), "Crossover, den");
  EXPECT_EQ(element->text(QAccessible::Value), "298 hertz");
  element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_EQ(xover("den"), 300);  // asked 303, the store keeps 300
}

TEST_F(BassSectionTest, EqPillTogglesTheSpeakersCorrection) {
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}})});
  auto view = show();
  EqPill* pill = view->row("den")->pill();
  EXPECT_TRUE(pill->isOn());
  EXPECT_EQ(pill->fillColour(), context().colour(D::ink));
  EXPECT_EQ(pill->textColour(), context().colour(D::ground));
  EXPECT_EQ(pill->toolTip(), QString::fromUtf8("Room correction active on this speaker \u2014 tap to bypass and A/B"));
  QTest::mouseClick(pill, Qt::LeftButton, {}, pill->rect().center());
  drainLoop();
  EXPECT_FALSE(listedDevice(*store, "den").eqOn);
  pill = view->row("den")->pill();
  EXPECT_FALSE(pill->isOn());
  EXPECT_EQ(pill->fillColour(), context().colour(D::raised));
  EXPECT_EQ(pill->textColour(), context().colour(D::ink3));
  EXPECT_EQ(pill->toolTip(), "Room correction bypassed on this speaker");
  const auto* text = PaintRecorder::record(*pill)->findText("EQ");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->colour, context().colour(D::ink3));
}

// ---- target ----

class TargetSectionTest : public BassSectionTest {};

TEST_F(TargetSectionTest, ChipsFollowAndSetTheTarget) {
  // Starts from a target that matches no chip, so the lit states below come from the click and the
  // store alone.
  store->tuneTarget.set("");
  TargetSection view(context());
  view.resize(340, 120);
  view.show();
  drainLoop();
  ASSERT_EQ(view.chips().size(), 3u);
  for (ChipButton* chip : view.chips()) EXPECT_FALSE(chip->isOn()) << chip->label().toStdString();
  EXPECT_EQ(view.chips()[2]->label(), "Warm");
  EXPECT_EQ(view.chips()[2]->toolTip(), "Warm");
  QTest::mouseClick(view.chips()[2], Qt::LeftButton, {}, view.chips()[2]->rect().center());
  drainLoop();
  EXPECT_EQ(store->tuneTarget.get(), "warm");
  EXPECT_TRUE(view.chips()[2]->isOn());
  EXPECT_FALSE(view.chips()[1]->isOn());
  // Written to the store directly: the chips follow the stored value, not their own clicks.
  store->tuneTarget.set("flat");
  drainLoop();
  EXPECT_TRUE(view.chips()[0]->isOn());
  EXPECT_FALSE(view.chips()[2]->isOn());
}
