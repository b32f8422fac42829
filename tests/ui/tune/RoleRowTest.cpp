/*
 * Tests the role-editing widgets: the full row, its trim scrubber and the compact line. Clicks,
 * drags and accessible actions go in through a widget and change the store; the result is read
 * back from the store's device, from the widget or from both. The fixture feeds store changes to
 * the full row, so the loop is drained between a change and a look at the row. Channel numbers
 * given to the widgets and the store start at 1, while the chans array starts at 0.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QTextDocument>

#include "support/ui/UiFixture.hpp"
#include "ui/tune/CompactRoleLine.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/tune/RoleRow.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/tune/TrimScrubber.hpp"

namespace RR = RoleRowRules;

class RoleRowTest : public UiFixture {
 protected:
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    drainLoop();
  }
  // A row that follows the store, as the section keeps it.
  std::unique_ptr<RoleRow> rowFor(const std::string& id) {
    auto row = std::make_unique<RoleRow>(context(), listedDevice(*store, id));
    // The lambda needs a plain pointer because the owner is returned. With the row as the
    // connection's receiver, Qt drops the connection when the row is destroyed. If the speaker has
    // left the store, the row keeps its last device.
    RoleRow* raw = row.get();
    QObject::connect(storeSignal.get(), &StoreSignal::changed, raw, [this, raw, id] {
      if (const SpeakerDevice* d = findDevice(*store, id)) raw->setDevice(*d);
    });
    row->resize(360, 300);
    row->show();
    return row;
  }
  const SpeakerDevice& dev(const std::string& id) { return listedDevice(*store, id); }
};

TEST_F(RoleRowTest, RailChipAppliesToEveryChannel) {
  context();
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}, RoleSet{}})});
  auto row = rowFor("den");
  // L sits on one of two channels, hence some. The first click fills in the missing channel; the
  // second, with the state at all, takes L off both.
  RailChip* l = row->railChip(Role::L);
  EXPECT_EQ(l->state(), RR::ChipState::some);
  EXPECT_TRUE(l->toolTip().endsWith(QString::fromUtf8(" \u00b7 on some channels \u2014 tap to apply to all")));
  click(l);
  EXPECT_TRUE(dev("den").chans[0].roles.contains(Role::L));
  EXPECT_TRUE(dev("den").chans[1].roles.contains(Role::L));
  EXPECT_EQ(row->railChip(Role::L)->state(), RR::ChipState::all);
  click(row->railChip(Role::L));
  EXPECT_TRUE(dev("den").chans[0].roles.empty());
  EXPECT_TRUE(dev("den").chans[1].roles.empty());

  // A speaker without channels: every chip none, a click changes nothing.
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}, RoleSet{}}), makeSpeaker("bare")});
  auto bare = rowFor("bare");
  EXPECT_EQ(bare->railChip(Role::C)->state(), RR::ChipState::none);
  click(bare->railChip(Role::C));
  EXPECT_TRUE(dev("bare").chans.empty());
  EXPECT_EQ(bare->meters(), nullptr);
}

TEST_F(RoleRowTest, DivergedChannelsOpenTheRowsWhateverExpandedHolds) {
  context();
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}, RoleSet{Role::L}})});
  auto row = rowFor("den");
  EXPECT_FALSE(row->channelRowsShown());
  EXPECT_FALSE(row->chevronUp());
  // A SUB on the second channel makes the two role sets differ, which forces the rows open while
  // expanded() stays false. Taking it off makes them equal again, and with nothing expanded by
  // hand the rows close.
  store->toggleRole("den", 2, Role::SUB);
  drainLoop();
  EXPECT_FALSE(row->expanded());
  EXPECT_TRUE(row->channelRowsShown());
  EXPECT_TRUE(row->chevronUp());
  store->toggleRole("den", 2, Role::SUB);
  drainLoop();
  EXPECT_FALSE(row->channelRowsShown());
  click(row->chevron());
  EXPECT_TRUE(row->expanded());
  EXPECT_TRUE(row->channelRowsShown());
}

TEST_F(RoleRowTest, ChannelRowsRemoveAndAddRoles) {
  context();
  RoleSet every;
  for (Role r : allRoles) every.insert(r);
  // One full channel and one empty one: out 1 has no role left to add, so it has no add menu, and
  // out 2 offers all eight.
  setSpeakers(*store, {makeSpeaker("den", {every, RoleSet{}})});
  auto row = rowFor("den");
  ASSERT_TRUE(row->channelRowsShown());  // diverged
  EXPECT_EQ(row->addMenu(1), nullptr);
  EXPECT_EQ(row->roleChips(1).size(), 8u);
  EXPECT_EQ(row->roleChips(1)[3]->toolTip(), "Remove bass (SUB) from out 1");
  AddRoleButton* add = row->addMenu(2);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->toolTip(), "Add a role to out 2");
  const auto items = add->menu()->actions();
  ASSERT_EQ(items.size(), 8);
  QAction* bass = nullptr;
  for (QAction* a : items) {
    if (a->text() == QString::fromUtf8("Bass \u00b7 SUB")) bass = a;
  }
  ASSERT_NE(bass, nullptr);
  bass->trigger();
  drainLoop();
  EXPECT_TRUE(dev("den").chans[1].roles.contains(Role::SUB));

  click(row->roleChips(1)[0]);  // removes L from out 1
  EXPECT_FALSE(dev("den").chans[0].roles.contains(Role::L));
}

TEST_F(RoleRowTest, MetersWhileAudible) {
  discovery->tapIsPresent = true;
  context();
  SpeakerDevice eight = makeSpeaker("eight", std::vector<RoleSet>(8, RoleSet{Role::L}));
  setSpeakers(*store, {makeSpeaker("one", {RoleSet{Role::R}}), eight});
  engine->script.channelRms[{"one", 0}] = 10;  // far above full scale: level 1
  engine->script.channelRms[{"one", 1}] = 0;
  store->startStop();
  drainLoop();
  ASSERT_TRUE(store->live.get());
  auto one = rowFor("one");
  auto many = rowFor("eight");
  ASSERT_NE(one->meters(), nullptr);
  // A speaker with one channel still gets two bars, and one with eight stops at six. Heights run
  // from 3 for silence to 12 at level 1.
  ASSERT_EQ(one->meters()->bars().size(), 2u);
  EXPECT_EQ(one->meters()->bars()[0].height(), 12);
  EXPECT_EQ(one->meters()->bars()[1].height(), 3);
  EXPECT_EQ(many->meters()->bars().size(), 6u);
  engine->script.channelRms[{"one", 0}] = 0;
  bumpTick();
  drainLoop();
  EXPECT_EQ(one->meters()->bars()[0].height(), 3);  // in place, on the tick
}

TEST_F(RoleRowTest, SoloAndMuteActOnTheirOwnRowOnly) {
  context();
  setSpeakers(*store, {makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("b", {RoleSet{Role::R}})});
  // Both are selected, so a solo or mute that spread to the selection would show on the other
  // speaker.
  store->selected.set({"a", "b"});
  auto a = rowFor("a");
  auto b = rowFor("b");
  EXPECT_EQ(a->soloChip()->toolTip(), QString::fromUtf8("Solo \u2014 hear only this speaker"));
  EXPECT_EQ(a->muteChip()->toolTip(), "Mute this speaker");
  click(a->soloChip());
  EXPECT_TRUE(dev("a").solo);
  EXPECT_FALSE(dev("b").solo);
  click(b->muteChip());
  EXPECT_TRUE(dev("b").muted);
  EXPECT_FALSE(dev("a").muted);
}

// ---- TrimScrubber ----

class TrimScrubberTest : public RoleRowTest {
 protected:
  void SetUp() override {
    RoleRowTest::SetUp();
    context();
    SpeakerDevice den = makeSpeaker("den", {RoleSet{Role::L}});
    den.chans[0].trim = 2.0;
    setSpeakers(*store, {den});
    scrubber = std::make_unique<TrimScrubber>(context(), "den", 1);
    scrubber->show();
  }
  // Sends the event without draining the loop: the trim and the display text must already be right
  // when the handler returns.
  void mouse(QEvent::Type type, double x, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QPointF at(x, 12);
    QMouseEvent e(type, at, scrubber->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, mods);
    QApplication::sendEvent(scrubber.get(), &e);
  }
  double trim() { return dev("den").chans[0].trim; }
  std::unique_ptr<TrimScrubber> scrubber;
};

TEST_F(TrimScrubberTest, DragScalesTheWholeTravelFromTheBase) {
  mouse(QEvent::MouseButtonPress, 0);
  // Travel counts from the press at 0.06 dB per pixel, added to the trim of 2.0 held at that
  // moment: 100 pixels ask 2 + 6 = 8. The clamp to 6.0 leaves that base alone, so at 50 pixels the
  // sum is 2 + 3 = 5 and not 3 less than 6.
  mouse(QEvent::MouseMove, 100);  // asks +8.0
  EXPECT_EQ(trim(), 6.0);         // the store clamps
  EXPECT_EQ(scrubber->displayText(), "+6.0 dB");
  mouse(QEvent::MouseMove, 50);  // asks +5.0: no dead zone
  EXPECT_NEAR(trim(), 5.0, 1e-12);
  // Alt lowers the rate to 0.01 dB per pixel for all 50 pixels, so 2 + 0.5 = 2.5.
  mouse(QEvent::MouseMove, 50, Qt::AltModifier);  // fine: the whole travel rescaled
  EXPECT_NEAR(trim(), 2.5, 1e-12);
  mouse(QEvent::MouseButtonRelease, 50);
  EXPECT_FALSE(scrubber->dragging());
  // The next drag starts from the value then in force.
  mouse(QEvent::MouseButtonPress, 0);
  // 2.5 - 10 × 0.06 = 1.9; a base left over from the first drag would give 1.4.
  mouse(QEvent::MouseMove, -10);
  EXPECT_NEAR(trim(), 1.9, 1e-12);
  mouse(QEvent::MouseButtonRelease, -10);

  QTest::mouseDClick(scrubber.get(), Qt::LeftButton);
  EXPECT_EQ(trim(), 0.0);
  EXPECT_EQ(scrubber->toolTip(), QString::fromUtf8("Drag to trim \u00b7 Alt fine \u00b7 double-click to zero"));
}

TEST_F(TrimScrubberTest, AccessibleIncrementAndDisplays) {
  store->setTrim("den", 1, 5.8);
  QAccessibleInterface* view = QAccessible::queryAccessibleInterface(scrubber.get());
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->childCount(), 1);
  QAccessibleInterface* element = view->child(0);
  EXPECT_EQ(element->text(QAccessible::Name), "Trim, out 1");
  EXPECT_EQ(element->text(QAccessible::Value), "+5.8 dB");
  element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_EQ(trim(), 6.0);

  // 0.05 and 0.06 round to the same text but differ in colour, so the colour follows the stored
  // value: 0.05 still counts as zero and gets ink3.
  const std::tuple<double, const char*, const ColourToken*> displays[] = {
      {0, "+0.0 dB", &D::ink3}, {0.05, "+0.1 dB", &D::ink3}, {0.06, "+0.1 dB", &D::ink}, {-12, "-12.0 dB", &D::ink}};
  for (const auto& [value, text, colour] : displays) {
    store->setTrim("den", 1, value);
    EXPECT_EQ(scrubber->displayText(), text);
    EXPECT_EQ(scrubber->displayColour(), context().colour(*colour)) << value;
  }
}

// ---- CompactRoleLine ----

class CompactRoleLineTest : public RoleRowTest {};

TEST_F(CompactRoleLineTest, CompactLineSelectsOnlyItsSpeakerAndShowsNamesAsTyped) {
  context();
  SpeakerDevice odd = makeSpeaker("odd");
  odd.name = "<b>x</b>";
  setSpeakers(*store, {makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("b"), odd});
  // All three are selected first, so the click has to drop the other two, not merely add a.
  store->selected.set({"a", "b", "odd"});
  CompactRoleLine line(context(), dev("a"));
  line.resize(300, 30);
  line.show();
  EXPECT_EQ(line.badgeText()->text(), "L");
  EXPECT_EQ(line.badgeText()->colour(), context().colour(D::ink2));
  EXPECT_FALSE(line.showsDot());
  click(&line);
  EXPECT_EQ(store->selected.get(), (std::set<std::string>{"a"}));

  CompactRoleLine oddLine(context(), dev("odd"));
  EXPECT_EQ(oddLine.nameText()->text(), "<b>x</b>");
  EXPECT_EQ(oddLine.badgeText()->text(), "unrouted");
  EXPECT_EQ(oddLine.badgeText()->colour(), context().colour(D::ink3));
  // The tooltip is read as rich text, the way Qt would render it. An unescaped name would lose its
  // tags here and come out as a plain x.
  QTextDocument shown;
  shown.setHtml(oddLine.toolTip());
  EXPECT_EQ(shown.toPlainText(), "Select <b>x</b> to edit its roles");
}
