/*
 * Exercises the voicing pad by sending it mouse events and reading back three things: the
 * speakers' sound settings in the store, the pad's own point and the saved coordinates. A point
 * runs from -1 to 1 on each axis with y pointing up, while widget coordinates grow downwards, so
 * the sign of y flips between the two. Drags apply a blend as they move and save the point on
 * release; label clicks and double clicks apply and save in one go. With nothing selected, changes
 * go to the routed speakers.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QMouseEvent>
#include <QTest>

#include "support/ui/UiFixture.hpp"
#include "ui/tune/VoicingPad.hpp"
#include "ui/kit/WrappingText.hpp"

namespace V = VoicingPadLogic;

// Fixture with two routed speakers, "den" on the left and "loft" on the right, ahead of "attic".
// Tests that edit the list by index rely on that order.
class VoicingPadTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}}), makeSpeaker("loft", {RoleSet{Role::R}}),
                         makeSpeaker("attic")});
    drainLoop();
  }
  // Sizes the pad and forces its layout through, because the tests compute their mouse positions
  // from its centre and radius.
  void show(VoicingPad& pad) {
    pad.resize(300, 320);
    pad.show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    drainLoop();
  }
  // Sends one mouse event synchronously, so its effect can be checked on the next line. As Qt
  // defines it, a move has no causing button, and buttons names those still held afterwards: the
  // left one for a press or move, none for a release.
  void send(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, w->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
  }
  const DSPParams& dsp(const std::string& id) { return listedDevice(*store, id).dsp; }
  // Empty as long as nothing has been saved under the key, which is how the tests tell "not
  // written" from a saved 0.
  std::optional<double> stored(const char* key) { return settings->doubleValue(key); }
  // Compares the four blended values with a tolerance, since pixel positions turned into points
  // carry rounding errors.
  void expectVoicing(const std::string& id, const DSPParams& want) {
    EXPECT_NEAR(dsp(id).loud, want.loud, 1e-9) << id;
    EXPECT_NEAR(dsp(id).bass, want.bass, 1e-9) << id;
    EXPECT_NEAR(dsp(id).bleed, want.bleed, 1e-9) << id;
    EXPECT_NEAR(dsp(id).center, want.center, 1e-9) << id;
  }
};

TEST_F(VoicingPadTest, DragAppliesEveryMoveAndStoresThePointOnceAtTheEnd) {
  VoicingPad pad(context(), V::PadPoint{});
  show(pad);
  QWidget* area = pad.padArea();
  const QPointF c = pad.centre();
  const double r = pad.radius();
  const size_t undoBefore = store->undoStack.get().size();

  send(area, QEvent::MouseButtonPress, c + QPointF(0.2 * r, 0), Qt::LeftButton);
  EXPECT_TRUE(pad.dragging());
  // The press already applies the blend at its position, before any movement.
  expectVoicing("den", V::blend({0.2, 0}));
  // Screen offsets and the points they become, with y flipped. The last lies outside the disc: (3,
  // 4) has length 5, so it is pulled back to the rim at (0.6, 0.8), which is y = -0.8 on the pad.
  const QPointF moves[] = {c + QPointF(0.5 * r, -0.5 * r), c + QPointF(-0.3 * r, 0.1 * r), c + QPointF(3 * r, 4 * r)};
  const V::PadPoint points[] = {{0.5, 0.5}, {-0.3, -0.1}, {0.6, -0.8}};
  for (int i = 0; i < 3; ++i) {
    send(area, QEvent::MouseMove, moves[i], Qt::LeftButton);
    expectVoicing("den", V::blend(points[i]));
    expectVoicing("loft", V::blend(points[i]));  // nothing selected: every routed speaker
    EXPECT_FALSE(stored("tune.pad.x")) << "never written during a drag";
  }
  // The press and three moves share a single undo step, so one undo takes back the whole drag.
  EXPECT_EQ(store->undoStack.get().size(), undoBefore + 1);
  EXPECT_EQ(store->lastUndoTag.get(), "voicing");
  EXPECT_NEAR(pad.point().x, 0.6, 1e-12);
  EXPECT_NEAR(pad.point().y, -0.8, 1e-12);
  // The knob travels 0.86 of the radius, so at x = 0.6 it sits 0.516 of the radius right of the
  // centre. On the next line y = -0.8 puts it below the centre, hence the plus.
  EXPECT_NEAR(pad.knobCentre().x(), c.x() + 0.6 * 0.86 * r, 1e-9);
  EXPECT_NEAR(pad.knobCentre().y(), c.y() + 0.8 * 0.86 * r, 1e-9);
  EXPECT_EQ(pad.knobDiameter(), 22);

  // Ending the drag shrinks the knob from 22 to 18 and writes the point to the settings for the
  // first time.
  send(area, QEvent::MouseButtonRelease, moves[2], Qt::NoButton);
  EXPECT_FALSE(pad.dragging());
  EXPECT_EQ(pad.knobDiameter(), 18);
  EXPECT_NEAR(*stored("tune.pad.x"), 0.6, 1e-12);
  EXPECT_NEAR(*stored("tune.pad.y"), -0.8, 1e-12);
  drainLoop();
  // The drag made the targets custom: the note shows and the knob dims.
  EXPECT_TRUE(pad.customNote()->isVisibleTo(&pad));
  EXPECT_EQ(pad.knobFill(), context().colour(D::ink3));
}

TEST_F(VoicingPadTest, PressOutsideTheDiscDoesNothing) {
  VoicingPad pad(context(), V::PadPoint{});
  show(pad);
  const QPointF corner(2, 2);  // inside the area, outside the disc
  send(pad.padArea(), QEvent::MouseButtonPress, corner, Qt::LeftButton);
  send(pad.padArea(), QEvent::MouseButtonRelease, corner, Qt::NoButton);
  EXPECT_FALSE(pad.dragging());
  // Also shows that the fixture's own speaker setup leaves no undo step behind.
  EXPECT_TRUE(store->undoStack.get().empty());
  EXPECT_FALSE(stored("tune.pad.x"));
}

TEST_F(VoicingPadTest, PoleClickAppliesThePresetToTheSelectionOrTheArray) {
  VoicingPad pad(context(), V::PadPoint{});
  show(pad);
  // One speaker selected: applyPreset on it alone.
  store->selected.set({"den"});
  drainLoop();
  QTest::mouseClick(pad.padArea(), Qt::LeftButton, {}, pad.poleLabelRect(Preset::night).center().toPoint());
  EXPECT_EQ(listedDevice(*store, "den").preset, Preset::night);
  EXPECT_FALSE(listedDevice(*store, "den").presetIsCustom);
  // The other routed speaker keeps its preset, because a selection limits the click to the
  // selected one.
  EXPECT_NE(listedDevice(*store, "loft").preset, Preset::night);
  // The pad's own "voicing" step, then the store's "preset" step.
  EXPECT_EQ(store->undoStack.get().size(), 2u);
  // The pad jumps to the pole itself, the leftmost point for night, and saves it exactly, so
  // equality can be tested without a tolerance.
  EXPECT_EQ(pad.point(), (V::PadPoint{-1, 0}));
  EXPECT_EQ(*stored("tune.pad.x"), -1);
  EXPECT_EQ(*stored("tune.pad.y"), 0);

  // Nothing selected: applyPresetToArray onto every routed speaker.
  store->selected.set({});
  drainLoop();
  QTest::mouseClick(pad.padArea(), Qt::LeftButton, {}, pad.poleLabelRect(Preset::party).center().toPoint());
  EXPECT_EQ(listedDevice(*store, "den").preset, Preset::party);
  EXPECT_EQ(listedDevice(*store, "loft").preset, Preset::party);
  EXPECT_EQ(pad.point(), (V::PadPoint{1, 0}));
  EXPECT_EQ(pad.nearestPole(), Preset::party);
  EXPECT_EQ(pad.caption()->text(), QString::fromUtf8("Everything to every driver \u2014 maximum output."));

  // The labels are buttons for assistive technology too.
  QAccessibleInterface* area = QAccessible::queryAccessibleInterface(pad.padArea());
  // One child per pole label. Asserted, because child(2) is dereferenced below.
  ASSERT_EQ(area->childCount(), 4);
  QAccessibleInterface* movie = area->child(2);
  EXPECT_EQ(movie->text(QAccessible::Name), "Movie voicing");
  EXPECT_EQ(movie->role(), QAccessible::Button);
  // Pressing through the accessibility interface must have the same result as a mouse click: the
  // preset is applied, still with nothing selected, and the point moves to the pole.
  movie->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(listedDevice(*store, "den").preset, Preset::movie);
  EXPECT_EQ(pad.point(), (V::PadPoint{0, -1}));
}

TEST_F(VoicingPadTest, DoubleClickOnTheDiscAppliesTheEvenMix) {
  VoicingPad pad(context(), V::PadPoint{0.5, 0.5});
  show(pad);
  // About 0.67 of the radius from the centre, so inside the disc but away from the middle. The
  // even mix must come out wherever the double click lands.
  const QPoint at = (pad.centre() + QPointF(pad.radius() * 0.6, pad.radius() * 0.3)).toPoint();
  QTest::mouseDClick(pad.padArea(), Qt::LeftButton, {}, at);
  expectVoicing("den", V::blend({0, 0}));
  expectVoicing("loft", V::blend({0, 0}));
  EXPECT_EQ(pad.point(), (V::PadPoint{0, 0}));
  EXPECT_EQ(*stored("tune.pad.x"), 0);
  EXPECT_EQ(*stored("tune.pad.y"), 0);
  EXPECT_EQ(pad.caption()->text(), QString::fromUtf8("Neutral \u2014 the even blend of all four voicings."));
}

TEST_F(VoicingPadTest, SelectionSharingAPresetMovesTheKnobOntoItsPole) {
  // Set before the pad is built, so the pad meets the differing presets from the start.
  store->speakers.mutate([](std::vector<SpeakerDevice>& list) {
    list[0].preset = Preset::music;
    list[1].preset = Preset::movie;
  });
  VoicingPad pad(context(), V::PadPoint{0.2, 0.1});
  show(pad);
  // Different presets, none custom: mixed, the knob stays and dims.
  EXPECT_EQ(pad.point(), (V::PadPoint{0.2, 0.1}));
  EXPECT_TRUE(pad.selectionIsMixed());
  EXPECT_EQ(pad.caption()->text(), QString::fromUtf8("Mixed voicings \u2014 drag to blend the selection as one."));
  EXPECT_EQ(pad.knobFill(), context().colour(D::ink3));

  store->selected.set({"loft"});
  drainLoop();
  // One selected speaker leaves one preset, so the knob leaves its given point for the movie pole
  // at the bottom.
  EXPECT_EQ(pad.point(), (V::PadPoint{0, -1}));
  EXPECT_FALSE(pad.selectionIsMixed());
  EXPECT_EQ(pad.knobFill(), context().colour(D::ink));
  const QPointF c = pad.centre();
  EXPECT_NEAR(pad.knobCentre().y(), c.y() + 0.86 * pad.radius(), 1e-9);  // no animation
}
