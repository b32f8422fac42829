/*
 * Checks small painting, text, cursor, animation and popup helpers by what they leave behind
 * rather than by screenshots. A widget or painter draws into a PaintRecorder, and the assertions
 * read back the recorded fills and text runs with their rectangles. Tests without the fixture that
 * build widgets call uiApplication() first, because a QWidget needs an application object; the
 * others get their context and store from UiFixture. The override cursor stack and the instant
 * animation mode are shared by the whole process, so the tests that touch them depend on the order
 * of their steps.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QPainter>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/Popover.hpp"
#include "ui/kit/ScrollCue.hpp"
#include "ui/kit/Symbols.hpp"

// Every symbol name the views pass. Each view that draws a symbol adds its names here.
static const char* const kSymbolsInUse[] = {"checkmark", "speaker.wave.2", "xmark", "waveform", "slider.horizontal.3",
                                            "chart.xyaxis.line", "list.bullet.rectangle", "square.stack.3d.up",
                                            "iphone.radiowaves.left.and.right", "tv", "tv.fill", "shuffle",
                                            "backward.fill", "pause.fill", "play.fill", "forward.fill", "repeat",
                                            "chevron.down", "chevron.right", "plus", "scope", "slider.vertical.3",
                                            "arrow.triangle.2.circlepath", "hifispeaker.2.fill"};

TEST(Symbols, EveryNameInUseIsRegisteredAndDrawsAPath) {
  for (const char* name : kSymbolsInUse) {
    EXPECT_TRUE(Symbols::has(name)) << name;
    QPainterPath path = Symbols::outline(name, 12, FontWeight::semibold);
    EXPECT_FALSE(path.isEmpty()) << name;
    QRectF bounds = path.boundingRect();
    // The outline is asked for at size 12, and half a point is allowed for curves and stroke
    // weight that reach slightly past the nominal box.
    EXPECT_LE(bounds.width(), 12.5) << name;
    EXPECT_LE(bounds.height(), 12.5) << name;
  }
  // Guards against an outline that ignores its size argument: the same name and weight at 12 must
  // come out wider than at 6.
  EXPECT_GT(Symbols::outline("checkmark", 12, FontWeight::bold).boundingRect().width(),
            Symbols::outline("checkmark", 6, FontWeight::bold).boundingRect().width());
}

TEST(Symbols, UnknownNameDrawsNothing) {
  uiApplication();
  EXPECT_FALSE(Symbols::has("no.such.symbol"));
  EXPECT_TRUE(Symbols::outline("no.such.symbol", 12).isEmpty());
  PaintRecorder recorder(QSize(20, 20));
  {
    // The inner scope ends the painter before the records are read.
    QPainter p(&recorder);
    Symbols::draw(p, "no.such.symbol", QPointF(10, 10), 12, FontWeight::regular, Qt::black);
  }
  // This must hold for the count further down too: the recorder is used again for the checkmark,
  // and exactly one fill is expected in total.
  EXPECT_TRUE(recorder.records().empty());
  {
    QPainter p(&recorder);
    Symbols::draw(p, "checkmark", QPointF(10, 10), 12, FontWeight::regular, Qt::black);
  }
  ASSERT_EQ(recorder.of(PaintRecord::Kind::fill).size(), 1u);
  // A symbol is centred on the given point: centre 10 and size 12 give a box from 4 to 16 on both
  // axes.
  EXPECT_TRUE(QRectF(4, 4, 12, 12).contains(recorder.of(PaintRecord::Kind::fill)[0].rect));
}

TEST(CursorStack, PushIsPoppedOnceWhenTheWidgetHidesOrDies) {
  uiApplication();
  // The override stack belongs to the application, so a cursor left by an earlier test would make
  // the null checks below meaningless.
  ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
  QWidget widget;
  widget.show();
  HoverCursor cursor(&widget, kResizeLeftRightCursor);
  cursor.push();
  // If this second push stacked another cursor, the single hide below would remove only one and
  // the null check after it would fail.
  cursor.push();  // at most once per hover
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::SizeHorCursor);
  // No pop is called here: hiding alone has to take the cursor off, since a hidden widget cannot
  // be relied on to see the pointer leave.
  widget.hide();
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  cursor.pop();  // already popped: nothing more comes off the stack
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

  QGuiApplication::setOverrideCursor(Qt::WaitCursor);  // someone else's cursor stays
  {
    // Allocated on the heap so that the test can destroy the widget while its cursor is still
    // pushed.
    auto* other = new QWidget;
    other->show();
    auto* hand = new HoverCursor(other, kOpenHandCursor);
    hand->push();
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::OpenHandCursor);
    delete other;  // takes its HoverCursor with it
  }
  // Exactly one entry may have gone: with none popped the open hand would still be on top, with
  // two popped there would be no cursor at all.
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  // Balances the setOverrideCursor above, so the stack is empty again for whatever runs next in
  // this process.
  QGuiApplication::restoreOverrideCursor();
}

TEST(KitInput, AdditiveClickAndOption) {
  EXPECT_TRUE(isAdditiveClick(Qt::ShiftModifier));
  EXPECT_TRUE(isAdditiveClick(Qt::ControlModifier));
  EXPECT_TRUE(isAdditiveClick(Qt::MetaModifier));
  EXPECT_FALSE(isAdditiveClick(Qt::AltModifier));
  EXPECT_FALSE(isAdditiveClick(Qt::KeypadModifier));
  // Option is looked for as one bit among the modifiers, not by equality, so Alt together with
  // Shift still counts.
  EXPECT_TRUE(isOptionHeld(Qt::AltModifier | Qt::ShiftModifier));
  EXPECT_FALSE(isOptionHeld(Qt::ShiftModifier));
}

TEST(PlainText, LabelsShowMarkupAsTypedAndMenusKeepTheirAmpersand) {
  uiApplication();
  std::unique_ptr<QLabel> label(plainLabel(QStringLiteral("<b>x</b>")));
  auto recorder = PaintRecorder::record(*label, QSize(120, 24));
  // QLabel's automatic format detection would take these tags as rich text and draw only a bold x;
  // the recorder has to see all eight characters.
  EXPECT_EQ(recorder->texts(), std::vector<QString>{QStringLiteral("<b>x</b>")});
  QAction action(menuTitle(QStringLiteral("Rock & Roll")));
  // Qt reads a single ampersand in an action's text as a mnemonic mark and drops it from the icon
  // text, so it survives here only because menuTitle escapes it.
  EXPECT_EQ(action.iconText(), QStringLiteral("Rock & Roll"));
  // Each ampersand is doubled by itself, with no attempt to spot pairs that look escaped already:
  // two become four.
  EXPECT_EQ(menuTitle(QStringLiteral("A && B")), QStringLiteral("A &&&& B"));
}

TEST(KitAnimation, SpringSettlesAndInstantModeEndsAtOnce) {
  Spring spring{0.4, 0.8};
  double settle = spring.settleTime();
  EXPECT_GT(settle, 0.1);
  EXPECT_LT(settle, 2.0);
  // Just past its settle time the spring must be within 0.001 of its target, so an animation may
  // stop there without a visible jump.
  EXPECT_NEAR(spring.value(settle + 0.01), 1.0, 0.001);
  EXPECT_GT(spring.value(settle * 0.2), 0.1);
  Spring critical{0.5, 1.0};
  // With a second argument of 1.0 the spring may approach 1 but not pass it; the 1e-12 only
  // absorbs rounding.
  for (double t = 0; t < 3; t += 0.01) EXPECT_LE(critical.value(t), 1.0 + 1e-12);  // no overshoot

  // The mode is set without an object and so is shared; it must be off here or the half-way values
  // below could not be seen.
  KitAnimation::setInstant(false);
  AnimatedValue v(Curve{Curve::Easing::linear, 1.0}, 0.0);
  // Times are passed in, so no real clock is involved: a linear second from 0 to 10 that starts at
  // 100.0 shows 5 at 100.5.
  v.setTarget(10, 100.0);
  EXPECT_DOUBLE_EQ(v.value(100.5), 5.0);
  EXPECT_TRUE(v.running(100.5));
  v.setTarget(0, 100.5);  // keyed on the change: starts from what is shown
  EXPECT_DOUBLE_EQ(v.value(100.5), 5.0);
  // Instant mode also ends a run already under way. Without it the value at 100.6 would be 4.5, a
  // tenth of the way from 5 back to 0.
  KitAnimation::setInstant(true);
  EXPECT_DOUBLE_EQ(v.value(100.6), 0.0);
  EXPECT_FALSE(v.running(100.6));
}

class PopoverTest : public UiFixture {};

TEST_F(PopoverTest, FollowsItsStoreFlagClosesOnOutsideClickAndToggles) {
  UiContext& ctx = context();
  QWidget window;
  window.resize(300, 200);
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton(QStringLiteral("Remote"));
  auto* elsewhere = new QPushButton(QStringLiteral("Elsewhere"));
  layout->addWidget(button);
  layout->addWidget(elsewhere);
  // The button knows nothing of the popover: it only flips the store flag, and the popover follows
  // that flag.
  QObject::connect(button, &QPushButton::clicked, [&] { store->showRemote.set(!store->showRemote.get()); });
  window.show();
  // The window has to be on screen first, as the checks below use global positions and send clicks
  // to its window handle.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  Popover popover(ctx, button, Popover::storeFlag(*store, &AppStore::showRemote), plainLabel(QStringLiteral("inside")),
                  storeChanges({StoreProp::showRemote}));

  store->showRemote.set(true);
  drainLoop();
  EXPECT_TRUE(popover.isVisible());
  // The popover hangs directly under its button: y equal to the button's height is the first row
  // below it.
  EXPECT_EQ(popover.geometry().top(), button->mapToGlobal(QPoint(0, button->height())).y());

  // Clicks go through the window system, as a user's do, so the open popup sees them first.
  auto click = [&](QWidget* target) {
    // The click goes to the QWindow, so the target's centre is first mapped into the window's
    // coordinates.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, target->mapTo(&window, target->rect().center()));
    drainLoop();
  };
  click(elsewhere);
  EXPECT_FALSE(popover.isVisible());
  // Closing has to write the flag back. If it stayed true, the next click on the button would flip
  // it to false and open nothing.
  EXPECT_FALSE(store->showRemote.get());

  click(button);  // opens
  EXPECT_TRUE(popover.isVisible());
  // A replayed press would flip the flag that the closing has just cleared back to true, and the
  // popover would open again.
  click(button);  // only closes: the press is not replayed to the button
  EXPECT_FALSE(popover.isVisible());
  EXPECT_FALSE(store->showRemote.get());
}

TEST_F(PopoverTest, ANewContextReadsOffscreenRenderFalse) {
  UiContext fresh;
  EXPECT_FALSE(fresh.offscreenRender);
  EXPECT_FALSE(context().offscreenRender);
}

class KitLines : public UiFixture {};

TEST_F(KitLines, ATextTooWideEndsInAnEllipsisWithItsWholeTextAsTooltip) {
  const QString whole = QStringLiteral("auto \u00b7 Bluetooth-class link \u2014 starts with the array");
  // Puts two unrelated widget classes behind one setText function, so the same checks run on both.
  struct Line {
    const char* what;
    std::unique_ptr<QWidget> widget;
    std::function<void(const QString&)> setText;
  };
  auto kit = std::make_unique<KitText>(valueContext(), QString(), kitFont(10.5), Shade{&D::ink2});
  auto elided = std::make_unique<ElidedText>(valueContext(), kitFont(10.5), Shade{&D::ink2});
  // The raw pointers are taken before the unique_ptrs are moved into the array. They stay valid to
  // the end of the test, because the array then owns the widgets.
  KitText* kitText = kit.get();
  ElidedText* elidedText = elided.get();
  Line lines[] = {
      {"KitText", std::move(kit), [kitText](const QString& t) { kitText->setText(t); }},
      {"ElidedText", std::move(elided), [elidedText](const QString& t) { elidedText->setText(t); }},
  };
  for (Line& line : lines) {
    SCOPED_TRACE(line.what);
    QWidget& w = *line.widget;
    line.setText(whole);
    // Narrow: the text ends in an ellipsis inside the box, and the tooltip holds it whole.
    auto narrow = PaintRecorder::record(w, QSize(120, 16));
    ASSERT_EQ(narrow->of(PaintRecord::Kind::text).size(), 1u);
    const PaintRecord run = narrow->of(PaintRecord::Kind::text)[0];
    EXPECT_TRUE(run.text.endsWith(QChar(0x2026))) << run.text.toStdString();
    // The box is 120 wide; the extra point allows for rounding of the text's measured rectangle.
    EXPECT_LE(run.rect.right(), 121.0);
    EXPECT_TRUE(narrow->cutTexts().empty());
    // Whether the text is cut depends on the width, so the tooltip is checked only after the
    // widget has been recorded at that width.
    EXPECT_EQ(w.toolTip(), whole);
    // Wide enough: the whole text, and no tooltip of its own.
    auto wide = PaintRecorder::record(w, QSize(600, 16));
    EXPECT_EQ(wide->texts(), std::vector<QString>{whole});
    // The tooltip set while the text was cut has to be taken back once the text fits.
    EXPECT_EQ(w.toolTip(), QString());
    // A tooltip the owner gives stands, cut or not.
    w.setToolTip(QStringLiteral("What the line means"));
    PaintRecorder::record(w, QSize(120, 16));
    EXPECT_EQ(w.toolTip(), QStringLiteral("What the line means"));
  }
  // The line's size follows each new text.
  elidedText->setText(QStringLiteral("-3.0 dB"));
  const int shortWidth = elidedText->sizeHint().width();
  elidedText->setText(QStringLiteral("-3.0 dB riding the quiet parts up"));
  // The margin of 20 makes sure the hint grew with the longer text and not by a rounding
  // difference.
  EXPECT_GT(elidedText->sizeHint().width(), shortWidth + 20);
  // At its own width the line is whole; a point narrower, it is cut.
  const QString reading = elidedText->text();
  // The hint must be exact in both directions: wide enough that nothing is cut, and with not even
  // one point to spare.
  const int fits = elidedText->sizeHint().width();
  EXPECT_EQ(PaintRecorder::record(*elidedText, QSize(fits, 16))->texts(), std::vector<QString>{reading});
  const auto narrower = PaintRecorder::record(*elidedText, QSize(fits - 1, 16))->texts();
  ASSERT_EQ(narrower.size(), 1u);
  EXPECT_TRUE(narrower[0].endsWith(QChar(0x2026))) << narrower[0].toStdString();
}

TEST_F(KitLines, AScrollingColumnShowsThatMoreLiesBelowOrAbove) {
  QWidget port;
  port.resize(200, 100);
  auto* column = new QWidget(&port);
  column->setGeometry(0, 0, 200, 100);
  // Declared after the port and so destroyed before it, which keeps the port from deleting an
  // object on the stack.
  ScrollCue cue(valueContext(), &port, column, Shade{&D::surface});
  auto fades = [&] {
    std::vector<QRectF> out;
    for (const PaintRecord& r : PaintRecorder::record(port)->of(PaintRecord::Kind::fill)) {
      // Only gradient fills carry stops, which is how a fade is told apart from plain fills in the
      // same recording.
      if (!r.stops.isEmpty()) out.push_back(r.rect);
    }
    return out;
  };
  // The column fits: no cue.
  EXPECT_FALSE(cue.moreBelow());
  EXPECT_FALSE(cue.moreAbove());
  EXPECT_TRUE(fades().empty());
  // Taller than the port: a fade over the foot.
  column->setGeometry(0, 0, 200, 300);
  EXPECT_TRUE(cue.moreBelow());
  EXPECT_EQ(fades(), std::vector<QRectF>{QRectF(0, 100 - ScrollCue::kFade, 200, ScrollCue::kFade)});
  // Scrolled half-way: fades over the head and the foot; at the end, over the head only.
  column->move(0, -100);
  // The column is 300 tall in a port of 100, so moved up by 100 it has 100 hidden above and 100
  // hidden below.
  EXPECT_EQ(fades().size(), 2u);
  // Moved up by 200, its foot at 300 - 200 = 100 meets the foot of the port and nothing is left
  // below.
  column->move(0, -200);
  EXPECT_FALSE(cue.moreBelow());
  EXPECT_TRUE(cue.moreAbove());
  EXPECT_EQ(fades(), std::vector<QRectF>{QRectF(0, 0, 200, ScrollCue::kFade)});
  // The port grows past the column: the cue covers it still, with nothing to show.
  column->move(0, 0);
  // Nothing is called on the cue after this resize; it has to follow the port's size by itself.
  port.resize(200, 400);
  EXPECT_TRUE(fades().empty());
  EXPECT_EQ(cue.geometry(), port.rect());
}

TEST_F(KitLines, APortCutByItsParentShowsTheCueAtTheCut) {
  // A panel that stands whole, its column as tall as it is, cut by the place it stands in.
  QWidget place;
  place.resize(200, 150);
  auto* panel = new QWidget(&place);
  panel->setGeometry(0, 0, 200, 400);
  auto* column = new QWidget(panel);
  column->setGeometry(0, 0, 200, 400);
  ScrollCue cue(valueContext(), panel, column, Shade{&D::surface});
  // The column fits its panel exactly, 400 in 400, so only the parent's cut makes anything hidden:
  // the panel's 400 meets the parent's 150.
  EXPECT_EQ(cue.seen(), QRect(0, 0, 200, 150));
  EXPECT_TRUE(cue.moreBelow());
  std::vector<QRectF> fades;
  for (const PaintRecord& r : PaintRecorder::record(place)->of(PaintRecord::Kind::fill)) {
    if (!r.stops.isEmpty()) fades.push_back(r.rect);
  }
  // The fade ends at 150, where the parent cuts, not at the panel's own foot at 400, where it
  // could not be seen.
  EXPECT_EQ(fades, std::vector<QRectF>{QRectF(0, 150 - ScrollCue::kFade, 200, ScrollCue::kFade)});
}
