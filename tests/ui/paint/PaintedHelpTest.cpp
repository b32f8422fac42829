/*
 * Checks tooltips, accessibility and keyboard use of widgets that paint their own elements, plus
 * the capsule and shadow drawing. TwoElementView describes a button and a valued control through
 * accessibleElements(), and its callbacks write presses and volume, so a test acts through Qt's
 * accessibility interfaces or key events and then reads those two fields. The tests that query
 * accessibility install the painted support before they ask for an interface. The keyboard test
 * also waits for an active window, since a widget has focus only there.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QPainter>
#include <QTest>
#include <QToolTip>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/paint/PaintedHelp.hpp"

namespace {

// A painted view with a selected button and a value control.
class TwoElementView final : public QWidget, public PaintedElements {
 public:
  double volume = 0.5;
  int presses = 0;

  // The list is built anew on every call, so whoever asks after a change gets the current volume.
  // The lambdas capture this, so a returned element must not be used once the view is gone.
  std::vector<PaintedElement> accessibleElements() const override {
    PaintedElement mute;
    mute.rect = QRectF(0, 0, 20, 20);
    mute.name = QStringLiteral("Mute");
    mute.role = PaintedElement::Role::button;
    mute.selected = true;
    // The method is const but the callback changes the view; the cast is well defined because the
    // tests create their views as non-const objects.
    mute.press = [this] { const_cast<TwoElementView*>(this)->presses++; };
    PaintedElement level;
    level.rect = QRectF(30, 0, 60, 20);
    level.name = QStringLiteral("Volume");
    level.value = QString::number(volume);
    // The last number is the step: one increase takes 0.5 to 0.55.
    level.range = PaintedElement::Range{volume, 0, 1, 0.05};
    level.setValue = [this](double v) { const_cast<TwoElementView*>(this)->volume = v; };
    return {mute, level};
  }
};

}  // namespace

TEST(PaintedHelp, ToolTipsAnswerForTheRegionUnderThePointer) {
  uiApplication();
  QWidget view;
  view.resize(100, 40);
  view.show();
  RegionToolTips tips(&view);
  // The regions overlap from x 40 to 50, so a point at x 45 lies in both.
  tips.setRegions({{QRectF(0, 0, 50, 40), QStringLiteral("Left seat")}, {QRectF(40, 0, 60, 40), QStringLiteral("Right seat")}});
  EXPECT_EQ(tips.helpAt(QPointF(10, 10)), QStringLiteral("Left seat"));
  EXPECT_EQ(tips.helpAt(QPointF(45, 10)), QStringLiteral("Right seat"));  // the later region is on top
  EXPECT_EQ(tips.helpAt(QPointF(200, 10)), std::nullopt);

  QHelpEvent over(QEvent::ToolTip, QPoint(10, 10), view.mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(&view, &over);
  EXPECT_EQ(QToolTip::text(), QStringLiteral("Left seat"));
  EXPECT_TRUE(QToolTip::isVisible());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&view, &leave);
  // Qt hides a tooltip on a short timer of its own.
  QElapsedTimer waited;
  // The hide timer fires only while events are processed, so the loop pumps them; the 10-second
  // bound ends the wait if the tip stays.
  waited.start();
  while (QToolTip::isVisible() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_FALSE(QToolTip::isVisible());
}

TEST(PaintedHelp, AccessibilityExposesPaintedElementsAsChildren) {
  uiApplication();
  // Goes before the query, because Qt keeps the first interface it makes for an object and hands
  // the same one back.
  installPaintedAccessibility();
  TwoElementView view;
  view.resize(100, 20);
  view.show();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->childCount(), 2);
  QAccessibleInterface* mute = a->child(0);
  EXPECT_EQ(mute->text(QAccessible::Name), QStringLiteral("Mute"));
  EXPECT_EQ(mute->role(), QAccessible::Button);
  EXPECT_TRUE(mute->state().selected);
  EXPECT_EQ(mute->rect().size(), QSize(20, 20));
  EXPECT_EQ(a->indexOfChild(mute), 0);
  mute->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(view.presses, 1);

  QAccessibleInterface* level = a->child(1);
  EXPECT_EQ(level->text(QAccessible::Name), QStringLiteral("Volume"));
  ASSERT_NE(level->valueInterface(), nullptr);
  EXPECT_DOUBLE_EQ(level->valueInterface()->currentValue().toDouble(), 0.5);
  level->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_DOUBLE_EQ(view.volume, 0.55);
  level->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  level->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  // Three steps of 0.05 collect rounding errors, hence the tolerance.
  EXPECT_NEAR(view.volume, 0.45, 1e-12);
  // childAt takes screen coordinates. The point (40, 5) is inside the level's rect, x 30 to 90,
  // and the pointer comparison needs the same interface object that child(1) gave.
  EXPECT_EQ(a->childAt(view.mapToGlobal(QPoint(40, 5)).x(), view.mapToGlobal(QPoint(40, 5)).y()), level);
}

// The keyboard of a painted view: Tab reaches it and goes from element to element before it
// leaves, Space presses the element it stands on, the arrows step a valued one; the element
// has the accessibility focus.
TEST(PaintedHelp, TheKeyboardGoesThroughThePaintedElements) {
  uiApplication();
  installPaintedAccessibility();
  TwoElementView view;
  view.resize(100, 20);
  view.show();
  view.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  // The view sets no policy itself and a plain QWidget starts with none, so this one comes from
  // the painted support.
  EXPECT_EQ(view.focusPolicy(), Qt::TabFocus);
  view.setFocus(Qt::TabFocusReason);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&view);
  EXPECT_TRUE(a->child(0)->state().focused);
  QTest::keyClick(&view, Qt::Key_Space);
  EXPECT_EQ(view.presses, 1);
  QTest::keyClick(&view, Qt::Key_Tab);  // to the level, still within the view
  EXPECT_TRUE(view.hasFocus());
  EXPECT_TRUE(a->child(1)->state().focused);
  EXPECT_FALSE(a->child(0)->state().focused);
  QTest::keyClick(&view, Qt::Key_Right);
  EXPECT_DOUBLE_EQ(view.volume, 0.55);
  QTest::keyClick(&view, Qt::Key_Down);
  QTest::keyClick(&view, Qt::Key_Down);
  EXPECT_NEAR(view.volume, 0.45, 1e-12);
  QTest::keyClick(&view, Qt::Key_Space);  // a valued element has no press
  EXPECT_EQ(view.presses, 1);
  QTest::keyClick(&view, Qt::Key_Backtab);
  EXPECT_TRUE(a->child(0)->state().focused);
}

TEST(KitShapes, CapsuleAndCachedShadow) {
  uiApplication();
  QPainterPath pill = capsule(QRectF(0, 0, 60, 20));
  EXPECT_EQ(pill.boundingRect(), QRectF(0, 0, 60, 20));
  // The left end is centred on (10, 10) with radius 10, and this point is about 13.4 away.
  EXPECT_FALSE(pill.contains(QPointF(0.5, 0.5)));  // corners are cut by the half-height radius
  EXPECT_TRUE(pill.contains(QPointF(10, 10)));

  Shadow shadow{QColor(0, 0, 0, 128), 6, QPointF(0, 2)};
  QImage first = shadowImage(QSizeF(40, 20), 8, shadow, 2);
  QImage again = shadowImage(QSizeF(40, 20), 8, shadow, 2);
  // QImage cache keys match only for shared data, so a second image painted with equal pixels
  // would fail here.
  EXPECT_EQ(first.cacheKey(), again.cacheKey());  // made once per size
  // The image is 24 points larger than the shape on each axis, then doubled for the ratio: 128 by
  // 88 pixels.
  EXPECT_EQ(first.size(), QSize((40 + 24) * 2, (20 + 24) * 2));
  EXPECT_GT(first.pixelColor(first.width() / 2, first.height() / 2).alpha(), 100);
  // The margin is wide enough for the blur to fade to nothing by the corner.
  EXPECT_EQ(first.pixelColor(0, 0).alpha(), 0);
  // Soft edge: part-way between the inside and the outside.
  int edge = first.pixelColor(first.width() / 2, 24 * 2 / 2 + 12).alpha();
  EXPECT_GT(edge, 0);
}
