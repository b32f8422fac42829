/*
 * Checks a seat map that draws one speaker's place among the roles of the room, with the store
 * deciding what can be auditioned. Each test builds the room for the fixture's device, which
 * carries L and R while a second speaker carries C, so filled, covered and unfilled seats all
 * occur. Clicks go in at seat positions and come out as the store's audition target; that target
 * in turn shows up as a painted ring. Names, hints and tooltips are read back from the room
 * itself.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/tune/CanonicalRoom.hpp"

class CanonicalRoomTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    device = makeSpeaker("a", {RoleSet{Role::L}, RoleSet{Role::R}}, DeviceKind::portable, DeviceStatus::connected);
    device.name = "Desk";
    store->speakers.set({device, makeSpeaker("b", {RoleSet{Role::C}}, DeviceKind::portable, DeviceStatus::connected)});
    store->live.set(true);
    drainLoop();
  }
  // Callers size and show the room first, so that the seat position and the click refer to the
  // same layout.
  void clickSeat(CanonicalRoom& room, Role role) {
    QTest::mouseClick(&room, Qt::LeftButton, {}, room.seatPoint(role).toPoint());
    drainLoop();
  }
  // Tells the ring from other strokes by the live colour and a width of 1.5, with a small
  // tolerance because the width is a floating-point value.
  static int liveRings(const PaintRecorder& recorder, const QColor& live) {
    int rings = 0;
    for (const auto& r : recorder.of(PaintRecord::Kind::stroke))
      if (r.colour == live && std::abs(r.lineWidth - 1.5) < 0.01) ++rings;
    return rings;
  }
  SpeakerDevice device;
};

TEST_F(CanonicalRoomTest, OnlyFilledSeatsAudition) {
  CanonicalRoom room(context(), device);
  room.resize(360, room.sizeHint().height());
  room.show();
  clickSeat(room, Role::C);    // covered elsewhere
  clickSeat(room, Role::SUB);  // no carrier
  EXPECT_FALSE(store->auditionTarget.get().has_value());
  clickSeat(room, Role::R);
  ASSERT_TRUE(store->auditionTarget.get().has_value());
  EXPECT_EQ(store->auditionTarget.get()->uid, "a");
  EXPECT_EQ(store->auditionTarget.get()->role, Role::R);
}

TEST_F(CanonicalRoomTest, OnlyThisDevicesAuditionDrawsTheRing) {
  CanonicalRoom room(context(), device);
  const QSize size(360, room.sizeHint().height());
  store->auditionTarget.set(AppStore::AuditionTarget{"a", Role::L});
  drainLoop();
  EXPECT_EQ(liveRings(*PaintRecorder::record(room, size), context().colour(D::live)), 1);
  // The device under test has an L seat too, so no ring here shows that the uid is compared and
  // not just the role.
  store->auditionTarget.set(AppStore::AuditionTarget{"b", Role::L});
  drainLoop();
  EXPECT_EQ(liveRings(*PaintRecorder::record(room, size), context().colour(D::live)), 0);
}

TEST_F(CanonicalRoomTest, SeatHelpAndAccessibility) {
  engine->script.sourceMode = "discrete 7.1.4";
  bumpTick();
  drainLoop();
  CanonicalRoom room(context(), device);
  room.resize(360, room.sizeHint().height());
  room.show();
  const auto elements = room.accessibleElements();
  ASSERT_EQ(elements.size(), 8u);
  struct Want {
    Role role;
    const char* name;
    const char* value;
    bool button;
    const char* hint;  // while the array plays; empty once it stops
  } wants[] = {{Role::L, "front left (L) seat", "this speaker", true, "Auditions this role"},
               {Role::C, "voice (C) seat", "covered elsewhere", false, ""},
               {Role::TL, "height left (TL) seat", "no carrier", false, ""}};
  // Matches the whole name. The iterator points into the list passed in, so that list must outlive
  // it.
  const auto find = [](const std::vector<PaintedElement>& list, const char* name) {
    return std::find_if(list.begin(), list.end(), [&](const PaintedElement& e) { return e.name == QString::fromUtf8(name); });
  };
  for (const auto& want : wants) {
    const auto it = find(elements, want.name);
    ASSERT_NE(it, elements.end()) << want.name;
    EXPECT_EQ(it->value, QString::fromUtf8(want.value));
    EXPECT_EQ(it->role == PaintedElement::Role::button, want.button) << want.name;
    EXPECT_EQ(it->description, QString::fromUtf8(want.hint)) << want.name;
  }
  store->live.set(false);
  drainLoop();
  const auto stopped = room.accessibleElements();
  for (const auto& want : wants) {
    const auto it = find(stopped, want.name);
    ASSERT_NE(it, stopped.end()) << want.name;
    EXPECT_EQ(it->description, QString()) << want.name;
  }
  // Read with the array stopped: the filled seat's tooltip still offers the tap although its
  // accessible hint is now empty.
  EXPECT_EQ(room.toolTips().helpAt(room.seatPoint(Role::L)),
            QString::fromUtf8("Desk behaves as front left (L) \u2014 tap to audition"));
  EXPECT_EQ(room.toolTips().helpAt(room.seatPoint(Role::C)), QStringLiteral("voice (C) is covered by another speaker"));
  EXPECT_EQ(room.toolTips().helpAt(room.seatPoint(Role::TL)),
            QString::fromUtf8("height left (TL) has no carrier \u2014 its content folds along the dashed path"));
  auto recorder = PaintRecorder::record(room);
  EXPECT_NE(recorder->findText("folds away"), nullptr);
  EXPECT_NE(recorder->findText("YOU"), nullptr);
  // The fold curves are dashed 2 on 3 off.
  int curves = 0;
  for (const auto& r : recorder->of(PaintRecord::Kind::stroke))
    if (r.dashes == QVector<qreal>({2, 3})) ++curves;
  // A lower bound, so the test does not fix how many roles fold.
  EXPECT_GE(curves, 1);
}
