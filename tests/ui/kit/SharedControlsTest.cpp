/*
 * Drives the shared controls as a user or a screen reader would and checks both the bound value
 * and what is painted. Input arrives as mouse, key, enter and leave events or through Qt's
 * accessibility interface, the control writes through its Binding, and the test reads the variable
 * behind it. Painting is checked through recorded fills and texts, where the index of a fill
 * follows the painting order. The fixture's SetUp installs the accessibility support, and the
 * keyboard test must also install the keyboard controls before it sends keys.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QTest>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/SharedControls.hpp"

namespace {

// A value kept outside the control, as a store property would be.
struct Bound {
  double value = 0;
  // Both functions hold a pointer to this object, so a Bound must outlive the control it is given
  // to and must not be moved meanwhile. The tests declare it before the control for that reason.
  Binding<double> binding() {
    return {[this] { return value; }, [this](double v) { value = v; }};
  }
};

// Built by hand so that x may lie outside the widget, as in a drag that runs past the end of the
// track. The height is always the middle.
void mouse(QWidget& w, QEvent::Type type, double x, Qt::MouseButtons buttons = Qt::LeftButton) {
  QPointF at(x, w.height() / 2.0);
  // Qt's convention is that a move names no button of its own and reports held ones in buttons; a
  // release passes NoButton there, since nothing is held afterwards.
  QMouseEvent e(type, at, w.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

// Sent directly, so hovering does not depend on where the real pointer happens to be.
void enter(QWidget& w) {
  QEnterEvent e(QPointF(1, 1), w.mapToGlobal(QPointF(1, 1)), w.mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(&w, &e);
}

void leave(QWidget& w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(&w, &e);
}

// A scrubbed value: draws a number and its affordance.
class ScrubbedValue final : public QWidget {
 public:
  ScrubbedValue(UiContext& context, bool enabled)
      : affordance(this, enabled, Shade{&D::position, 1}), context_(context) {
    resize(60, 20);
  }
  // Public so that a test can switch it on and off while the widget is hovered.
  ScrubAffordance affordance;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The rectangle stops at 16 although the widget is 20 tall, which leaves room for the
    // underline beneath it.
    affordance.paint(p, QRectF(0, 0, 60, 16), context_);
  }

 private:
  UiContext& context_;
};

}  // namespace

class SharedControlsTest : public UiFixture {
 protected:
  // The base fixture goes first, since it sets up what the tests' contexts come from; the
  // accessibility support is needed before any interface is queried.
  void SetUp() override {
    UiFixture::SetUp();
    installSharedControlsAccessibility();
  }
  std::vector<bool> editing;
  // The callback keeps a pointer to the fixture, which outlives the controls made inside a test
  // body.
  std::function<void(bool)> recordEditing() {
    return [this](bool on) { editing.push_back(on); };
  }
};

TEST_F(SharedControlsTest, SliderClickAndDragsSetTheValueInsideZeroToOne) {
  Bound v;
  CapsuleSlider slider(valueContext(), v.binding(), Shade{&D::live}, 140, "Separation", {}, recordEditing());
  // The track is 140 wide, so a click at 56 means 56 / 140 = 0.4.
  QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(56, 12));
  EXPECT_DOUBLE_EQ(v.value, 0.4);
  EXPECT_EQ(editing, (std::vector<bool>{true, false}));

  struct Drag {
    // The value follows the pointer's position, not the distance dragged: 10 to 35 ends at 35 /
    // 140 = 0.25. Ends beyond the track are held to 0 and 1.
    double from, to, expected;
  } drags[] = {{70, -40, 0}, {70, 400, 1}, {10, 35, 0.25}};
  for (const auto& d : drags) {
    editing.clear();
    mouse(slider, QEvent::MouseButtonPress, d.from);
    mouse(slider, QEvent::MouseMove, d.to);
    // The button is still down here, so the drag has to count as running until the release.
    EXPECT_TRUE(slider.dragging());
    mouse(slider, QEvent::MouseButtonRelease, d.to, Qt::NoButton);
    EXPECT_DOUBLE_EQ(v.value, d.expected) << d.to;
    EXPECT_EQ(editing, (std::vector<bool>{true, false}));  // one pair around the whole drag
  }
}

TEST_F(SharedControlsTest, SliderFillIsADotAtZeroAndUnclippedOutOfRange) {
  Bound v;
  CapsuleSlider slider(valueContext(), v.binding(), Shade{&D::live}, 140, "Separation");
  auto zero = PaintRecorder::record(slider);
  auto fills = zero->of(PaintRecord::Kind::fill);
  ASSERT_EQ(fills.size(), 2u);
  // The rail is 7 tall and centred in a height of 24: (24 - 7) / 2 = 8.5.
  EXPECT_EQ(fills[0].rect, QRectF(0, 8.5, 140, 7));  // the rail
  EXPECT_EQ(fills[0].colour, valueContext().colour(D::rail));
  // At zero the fill keeps a width equal to its height, so a round dot stays visible instead of
  // nothing.
  EXPECT_EQ(fills[1].rect, QRectF(0, 8.5, 7, 7));  // the fill: a dot
  EXPECT_EQ(fills[1].colour, valueContext().colour(D::live));
  EXPECT_TRUE(zero->texts().empty());  // no readout: only the track

  v.value = 1.3;  // set from elsewhere
  // The slider reads the binding when it paints and does not correct a value set elsewhere: 1.3 ×
  // 140 = 182, past the end of the rail.
  EXPECT_DOUBLE_EQ(PaintRecorder::record(slider)->of(PaintRecord::Kind::fill)[1].rect.width(), 182);
  // Only input from the user is held to the range: 139 / 140 is about 0.99, and writing it brings
  // the value back inside.
  QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(139, 12));
  EXPECT_LE(v.value, 1.0);
}

TEST_F(SharedControlsTest, SliderAccessibilityStepsAndDisabling) {
  Bound v{0.4};
  CapsuleSlider slider(valueContext(), v.binding(), Shade{&D::ink}, 110, "Dialogue enhance", {}, recordEditing());
  // Qt keeps this interface in its own cache for as long as the widget lives, so the test must not
  // delete it.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&slider);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Dialogue enhance"));
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("40 percent"));
  EXPECT_EQ(a->childCount(), 0);
  // One step is 0.05: up from 0.4 to 0.45, then twice down to 0.35.
  a->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_DOUBLE_EQ(v.value, 0.45);
  a->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  a->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_DOUBLE_EQ(v.value, 0.35);
  EXPECT_TRUE(editing.empty());  // increments call no editing callback
  // A screen reader's set (clamped, non-finite ignored) and the arrow keys; the spoken value
  // rides in the description too (Qt 6.4's bridge publishes no value text).
  a->valueInterface()->setCurrentValue(0.6);
  EXPECT_DOUBLE_EQ(v.value, 0.6);
  EXPECT_EQ(a->text(QAccessible::Description), QStringLiteral("60 percent"));
  a->valueInterface()->setCurrentValue(7.0);
  EXPECT_DOUBLE_EQ(v.value, 1.0);
  // NaN compares false with both limits, so clamping cannot be relied on to stop it; it has to be
  // dropped and the old value kept.
  a->valueInterface()->setCurrentValue(std::nan(""));
  EXPECT_DOUBLE_EQ(v.value, 1.0);
  EXPECT_TRUE(a->state().focusable);
  // Arrow keys move by the same 0.05 as the accessible steps, so 1.0 goes to 0.95 and back, and
  // Home jumps to the low end.
  QTest::keyClick(&slider, Qt::Key_Left);
  EXPECT_DOUBLE_EQ(v.value, 0.95);
  QTest::keyClick(&slider, Qt::Key_Up);
  EXPECT_DOUBLE_EQ(v.value, 1.0);
  QTest::keyClick(&slider, Qt::Key_Home);
  EXPECT_DOUBLE_EQ(v.value, 0.0);
  // Puts a known value in place for the rest of the test: the disabled checks and the 35% readout
  // below both count on 0.35.
  a->valueInterface()->setCurrentValue(0.35);

  slider.setEnabled(false);
  auto disabledLook = PaintRecorder::record(slider);
  slider.setEnabled(true);
  auto enabledLook = PaintRecorder::record(slider);
  // Disabling must not dim the fill by itself; the two recordings differ only in the enabled
  // state.
  EXPECT_EQ(disabledLook->of(PaintRecord::Kind::fill)[1].colour, enabledLook->of(PaintRecord::Kind::fill)[1].colour);
  slider.setEnabled(false);
  // On an enabled slider this click would set about 0.71, so an unchanged 0.35 shows that it was
  // refused.
  QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(100, 12));
  a->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_DOUBLE_EQ(v.value, 0.35);
  // Still empty after steps, direct sets and keys: only pointer input reports the start and end of
  // editing.
  EXPECT_TRUE(editing.empty());

  // With a readout: the text in the 52-point frame and as the accessible value.
  CapsuleSlider withReadout(valueContext(), v.binding(), Shade{&D::ink}, 140, "Separation",
                            [](double x) { return QString::number(std::lround(x * 100)) + "%"; });
  // The track of 140, a gap of 10 and the readout's frame of 52 make 202.
  EXPECT_EQ(withReadout.width(), 140 + 10 + 52);
  auto rec = PaintRecorder::record(withReadout);
  ASSERT_NE(rec->findText("35%"), nullptr);
  EXPECT_TRUE(rec->findText("35%")->monospaced);
  EXPECT_EQ(rec->findText("35%")->colour, valueContext().colour(D::ink2));
  // The given formatter also replaces the default wording, so this reads 35% and not 35 percent.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&withReadout)->text(QAccessible::Value), QStringLiteral("35%"));
}

TEST_F(SharedControlsTest, SwitchTogglesOnATapAndReadsOnOrOff) {
  bool on = false;
  // The binding refers to the local variable, which is declared first and so outlives the switch.
  DockSwitch sw(valueContext(), Binding<bool>{[&] { return on; }, [&](bool v) { on = v; }}, Shade{&D::ink2}, "Steady volume");
  EXPECT_EQ(sw.size(), QSize(40, 24));
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&sw);
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("off"));
  // A toggle with its checked state, its toggle action and "on"/"off" as it is spoken.
  EXPECT_EQ(a->role(), QAccessible::CheckBox);
  EXPECT_TRUE(a->state().checkable);
  EXPECT_FALSE(a->state().checked);
  EXPECT_TRUE(a->state().focusable);
  EXPECT_EQ(a->text(QAccessible::Description), QStringLiteral("off"));
  // Recorded before the first click, because the off look is compared only after the switch has
  // been turned on.
  auto off = PaintRecorder::record(sw);
  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_TRUE(on);
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("on"));
  EXPECT_TRUE(a->state().checked);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Steady volume"));
  ASSERT_TRUE(a->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
  // The accessible toggle goes through the same binding as a tap, so it turns off what the click
  // has just turned on.
  a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_FALSE(on);
  QTest::keyClick(&sw, Qt::Key_Space);
  EXPECT_TRUE(on);
  EXPECT_EQ(a->text(QAccessible::Description), QStringLiteral("on"));
  auto onLook = PaintRecorder::record(sw);
  EXPECT_EQ(off->of(PaintRecord::Kind::fill)[0].colour, valueContext().colour(D::rail));
  EXPECT_EQ(onLook->of(PaintRecord::Kind::fill)[0].colour, valueContext().colour(D::ink2));
  // The knob (the last fill, white, 20 across) sits 2 in from the trailing end.
  auto knob = onLook->of(PaintRecord::Kind::fill).back();
  // Width 40 less the 2 inset and the 20 of the knob puts it at x 18; (24 - 20) / 2 gives y 2.
  EXPECT_EQ(knob.rect, QRectF(18, 2, 20, 20));
  EXPECT_EQ(knob.colour, QColor(Qt::white));
  EXPECT_TRUE(onLook->texts().empty());  // the label is not drawn
}

TEST_F(SharedControlsTest, ScrubAffordanceUnderlineAndCursorPairs) {
  // An override left by another test would make the null checks below fail or pass for the wrong
  // reason.
  ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
  auto underline = [&](QWidget& w) {
    for (const auto& f : PaintRecorder::record(w)->of(PaintRecord::Kind::fill)) {
      // The value's rectangle ends at 16; the underline is one point thick and starts one point
      // below that, at 17.
      if (f.rect == QRectF(0, 17, 60, 1)) return true;
    }
    return false;
  };
  {
    ScrubbedValue disabled(valueContext(), false);
    // The affordance has to remember this hover even while it is disabled, since enabling it below
    // shows the underline with no new enter event.
    enter(disabled);
    EXPECT_FALSE(underline(disabled));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    disabled.affordance.setEnabled(true);  // enabled under the pointer: underline now, cursor later
    EXPECT_TRUE(underline(disabled));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // The cursor is pushed only on entering, so the pointer has to leave and come back before it
    // changes.
    leave(disabled);
    enter(disabled);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::SizeHorCursor);
    disabled.affordance.setEnabled(false);
    // If leaving popped only for an enabled affordance, the resize cursor would stay over the
    // whole application.
    leave(disabled);  // popped whether or not still enabled
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  }
  {
    auto* removed = new ScrubbedValue(valueContext(), true);
    enter(*removed);
    EXPECT_TRUE(underline(*removed));
    EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    // No leave event is sent here, so the destruction itself has to take the cursor back.
    delete removed;  // removed while hovered
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  }
}

TEST_F(SharedControlsTest, ChipFacesAndTheInvertedOnChip) {
  int clicks = 0;
  struct Case {
    bool compact;
    int height;
    double padding, text;
  } cases[] = {{true, 24, 10, 11.5}, {false, 28, 12, 12}};
  for (const auto& c : cases) {
    // No help text is given, so the chip falls back to its title as tooltip.
    ChipButton chip(valueContext(), "+5 ms", false, c.compact, std::nullopt, [&] { ++clicks; });
    EXPECT_EQ(chip.height(), c.height);
    auto rec = PaintRecorder::record(chip);
    const PaintRecord* text = rec->findText("+5 ms");
    ASSERT_NE(text, nullptr);
    EXPECT_DOUBLE_EQ(text->points_, c.text);
    EXPECT_EQ(text->weight, FontWeight::medium);
    EXPECT_EQ(text->colour, valueContext().colour(D::ink2));
    // Half of the width that the title leaves over is the padding on one side; a point of
    // tolerance covers rounding of the measured text.
    EXPECT_NEAR((chip.width() - text->rect.width()) / 2, c.padding, 1.0);
    EXPECT_EQ(rec->of(PaintRecord::Kind::fill)[0].colour, valueContext().colour(D::raised));
    EXPECT_EQ(chip.toolTip(), QStringLiteral("+5 ms"));
  }
  ChipButton on(valueContext(), "Rooms", true, false, QStringLiteral("Play in every room"), [&] { ++clicks; });
  auto rec = PaintRecorder::record(on);
  // An on chip swaps its colours: the face takes the ink and the title takes the ground colour.
  EXPECT_EQ(rec->of(PaintRecord::Kind::fill)[0].colour, valueContext().colour(D::ink));
  EXPECT_EQ(rec->findText("Rooms")->colour, valueContext().colour(D::ground));
  EXPECT_EQ(on.toolTip(), QStringLiteral("Play in every room"));
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(&on)->state().selected);
  // Two points in from the corner is well away from the title, so the click must count without
  // hitting the text.
  QTest::mouseClick(&on, Qt::LeftButton, {}, QPoint(2, 2));  // the whole capsule takes clicks
  EXPECT_EQ(clicks, 1);
}

TEST_F(SharedControlsTest, SectionLabelUpperCasesAndDotFills) {
  SectionLabel label(valueContext(), QStringLiteral("straße"), Shade{&D::ink2});
  auto rec = PaintRecorder::record(label, label.sizeHint());
  ASSERT_EQ(rec->texts().size(), 1u);
  // Upper-casing follows Unicode's full mapping, in which ß becomes SS, so six letters turn into
  // seven. Mapping character by character would miss this.
  EXPECT_EQ(rec->texts()[0], QStringLiteral("STRASSE"));
  const PaintRecord* text = rec->findText(QStringLiteral("STRASSE"));
  EXPECT_EQ(text->weight, FontWeight::semibold);
  EXPECT_DOUBLE_EQ(text->points_, 11);
  EXPECT_EQ(text->colour, valueContext().colour(D::ink2));
  StateDot dot(valueContext(), Shade{&D::locked}, 6);
  auto d = PaintRecorder::record(dot, QSize(6, 6));
  ASSERT_EQ(d->of(PaintRecord::Kind::fill).size(), 1u);
  EXPECT_EQ(d->of(PaintRecord::Kind::fill)[0].rect, QRectF(0, 0, 6, 6));
}

// A ground painted red on its left half and blue on its right, for the glass to lie on.
class SplitGround final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(0, 0, width() / 2, height()), Qt::red);
    p.fillRect(QRect(width() / 2, 0, width() - width() / 2, height()), Qt::blue);
  }
};

TEST_F(SharedControlsTest, GlassBlursWhatLiesUnderItButNotItsOwnContent) {
  SplitGround ground;
  ground.resize(400, 200);
  auto* content = new QWidget;
  // A plain child widget paints no background unless asked to; without this the content would be
  // invisible and the check for green would prove nothing.
  content->setAutoFillBackground(true);
  content->setPalette(QPalette(Qt::green));
  auto* glass = new FloatingGlass(valueContext(), content, &ground);
  glass->setGeometry(0, 0, 400, 200);
  ground.show();
  // The picture is taken here, after the ground is shown and the glass has its geometry, as both
  // decide what lies under it.
  glass->refreshBackdrop();
  const QImage& picture = glass->backdrop();
  const QRectF rect = glass->glassRect();
  ASSERT_FALSE(picture.isNull());
  // Compared in points; the samples below use width() and height(), which count the picture's
  // device pixels.
  EXPECT_EQ(picture.deviceIndependentSize(), rect.size());
  const int y = picture.height() / 2;
  // Both samples lie two pixels inside their edge, far enough from the seam to stay nearly pure
  // red and pure blue.
  const QColor left = picture.pixelColor(2, y), right = picture.pixelColor(picture.width() - 3, y);
  // Unblurred, this pixel would be pure red or pure blue with the other channel at zero, so some
  // of each can only come from the blur.
  const QColor middle = picture.pixelColor(picture.width() / 2, y);
  EXPECT_GT(left.red(), 200);
  EXPECT_GT(right.blue(), 200);
  // Blurred across the seam, and the green content is not part of it.
  EXPECT_GT(middle.red(), 40);
  EXPECT_GT(middle.blue(), 40);
  for (const QColor& c : {left, middle, right}) EXPECT_LT(c.green(), 10);

  // Painting draws the kept picture: it neither takes it again nor changes it.
  const qint64 key = picture.cacheKey();
  // An image's cache key changes when its pixels are altered or it is replaced, so an equal key
  // after painting shows that the same picture was kept.
  PaintRecorder::record(*glass);
  EXPECT_EQ(glass->backdrop().cacheKey(), key);
}

// A painted button is a button to the keyboard and to a screen reader: Tab reaches it, Space,
// Return and Enter press it, and its accessible press runs what a click runs. A control that is
// not a ClickArea gets the click itself (a left press and release at its centre).
TEST_F(SharedControlsTest, PaintedButtonsTakeTheFocusAndPressAsAClickDoes) {
  // Has to come before the key clicks; this is the step that sets up keyboard presses for painted
  // controls.
  installKeyboardControls();
  int presses = 0;
  ChipButton chip(valueContext(), "Flat", false, false, std::nullopt, [&] { ++presses; });
  // TabFocus alone means that a mouse click does not take the focus.
  EXPECT_EQ(chip.focusPolicy(), Qt::TabFocus);
  for (int k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&chip, Qt::Key(k));
  EXPECT_EQ(presses, 3);
  QTest::keyClick(&chip, Qt::Key_Space, Qt::ControlModifier);  // not a press
  EXPECT_EQ(presses, 3);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&chip);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_TRUE(a->state().focusable);
  // value(0) gives an empty string for an empty list, so a missing action fails the check instead
  // of reading out of bounds.
  ASSERT_EQ(a->actionInterface()->actionNames().value(0), QAccessibleActionInterface::pressAction());
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(presses, 4);
  // The accessible press has to respect the disabled state too, or a screen reader could press
  // what a mouse cannot.
  chip.setEnabled(false);
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(presses, 4);

  struct ReleaseCounter : QWidget {
    int clicks = 0;
    QPoint at;
    // Records where the release arrived as well as that it did, so the place of the synthetic
    // click can be checked.
    void mouseReleaseEvent(QMouseEvent* e) override {
      if (e->button() == Qt::LeftButton) ++clicks, at = e->position().toPoint();
    }
  } plain;
  plain.resize(40, 20);
  // The function answers whether the control is selected; returning true is what sets the selected
  // state read below.
  makePressable(&plain, PressRole::tab, [] { return true; });
  QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(&plain);
  EXPECT_EQ(tab->role(), QAccessible::PageTab);
  EXPECT_TRUE(tab->state().selected);
  tab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QTest::keyClick(&plain, Qt::Key_Space);
  // One release from the accessible press and one from the Space key.
  EXPECT_EQ(plain.clicks, 2);
  // The centre of a 40 × 20 widget, which is where a synthetic press must land.
  EXPECT_EQ(plain.at, QPoint(20, 10));
}
