/*
 * Builds a real panel over the fixture's store and scripted engine, changes one of them, and then
 * reads what the panel shows through its visible texts, chips and child accessors. A test calls
 * context() before it touches the store, then creates the panel and lays it out with show(). Store
 * changes reach the panel through the event loop, so settle() has to run between a change and the
 * check on it. Values scripted in the engine arrive differently: the panel picks them up on a tick
 * or on a direct rebuild().
 */
#include <gtest/gtest.h>

#include <QTest>

#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/listen/ListenPanel.hpp"
#include "ui/kit/ResponseCurveView.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/WrappingText.hpp"

class ListenPanelTest : public UiFixture {
 protected:
  // Gives the panel a fixed size and delivers the posted layout requests at once, so that
  // positions used for clicks are final before a test goes on.
  void show(ListenPanel& panel) {
    panel.resize(320, 640);
    panel.show();
    drainLoop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  // Lets a store change take full effect. Deferred deletes are sent by hand because Qt holds
  // deleteLater() back until control returns to an event loop; widgets the panel has dropped would
  // otherwise still turn up in findChildren(). Layout requests come last, so the layout runs
  // without the deleted widgets.
  void settle() {
    drainLoop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  // Collects texts from the whole widget tree below the panel. Visibility is asked relative to the
  // panel, so a hidden section is left out even though its widgets still exist.
  static QStringList texts(const QWidget& panel) {
    QStringList out;
    for (auto* w : panel.findChildren<QWidget*>()) {
      if (!w->isVisibleTo(&panel)) continue;
      if (auto* t = dynamic_cast<KitText*>(w)) out << t->text();
      if (auto* t = dynamic_cast<WrappingText*>(w)) out << t->text();
    }
    return out;
  }
  // Returns the first visible chip whose label matches exactly, or null. Tests use the null result
  // as well, to tell which view the panel is in.
  static ChipButton* chip(const QWidget& panel, const QString& label) {
    for (auto* w : panel.findChildren<QWidget*>()) {
      auto* c = dynamic_cast<ChipButton*>(w);
      if (c && c->isVisibleTo(&panel) && c->label() == label) return c;
    }
    return nullptr;
  }
  // A null point means the widget's centre, so the corner (0, 0) itself cannot be asked for. The
  // assertion on a null widget leaves this helper only; the calling test runs on.
  void click(QWidget* w, QPoint at = {}) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
    settle();
  }
  void select(std::set<std::string> ids) {
    store->selected.set(std::move(ids));
    settle();
  }
};

TEST_F(ListenPanelTest, IdsThatNameNoSpeakerShowNothingSelected) {
  context();
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}})});
  ListenPanel panel(context());
  show(panel);
  select({"ghost", "gone"});
  EXPECT_TRUE(texts(panel).contains("Nothing selected"));
  EXPECT_TRUE(texts(panel).contains("Click a speaker in the room to see what it plays."));
}

TEST_F(ListenPanelTest, LostSpeakerWithRolesSaysItIsAwayAndKeepsItsPlace) {
  context();
  // The speaker has a role but is lost, which must read differently from a speaker with nothing
  // routed to it.
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}}, DeviceKind::woofer, DeviceStatus::lost)});
  ListenPanel panel(context());
  show(panel);
  select({"den"});
  const QStringList shown = texts(panel);
  EXPECT_TRUE(shown.contains("ROUTED TO PLAY"));
  EXPECT_TRUE(shown.contains("This speaker is away \u2014 it plays its lanes again when it is back."));
  EXPECT_FALSE(shown.contains("Nothing routed to this speaker yet."));
  // The sentence wraps at the pane's width rather than being cut off.
  bool wraps = false;
  for (auto* w : panel.findChildren<WrappingText*>()) {
    wraps = wraps || w->text() == QStringLiteral("This speaker is away \u2014 it plays its lanes again when it is back.");
  }
  EXPECT_TRUE(wraps) << "the away sentence is one line that the pane cuts off";
  ASSERT_NE(panel.stateLineText(), nullptr);
  EXPECT_TRUE(panel.stateLineText()->text().startsWith("Away"));
  EXPECT_EQ(panel.roomResponse(), nullptr);  // no curve scripted

  // Scripting a curve sends no signal, so rebuild() is called directly to make the panel ask the
  // engine again.
  engine->script.tuneCurve["den"] = TuneCurve{{50, 100, 200}, {1, -2, 3}, {-1, 2}};
  panel.rebuild();
  ASSERT_NE(panel.roomResponse(), nullptr);
  EXPECT_EQ(panel.roomResponse()->accessibleName(), "Measured room response and correction for den");
  EXPECT_EQ(panel.roomResponse()->values().measured, (std::vector<double>{1, -2, 3}));
  EXPECT_EQ(panel.roomResponse()->height(), 60);
}

TEST_F(ListenPanelTest, LinkedGroupChipsAndRowFocus) {
  context();
  SpeakerDevice a = makeSpeaker("a", {RoleSet{Role::L}}), b = makeSpeaker("b", {RoleSet{Role::R}});
  // The two start in different mute states. "Mute all" must set both: flipping each one would mute
  // a and unmute b.
  b.muted = true;
  setSpeakers(*store, {a, b});
  ListenPanel panel(context());
  show(panel);
  select({"a", "b"});
  EXPECT_TRUE(texts(panel).contains("2 LINKED"));

  click(chip(panel, "Mute all"));
  EXPECT_TRUE(listedDevice(*store, "a").muted);
  EXPECT_TRUE(listedDevice(*store, "b").muted);  // not toggled back
  click(chip(panel, "Unmute all"));
  EXPECT_FALSE(listedDevice(*store, "a").muted);
  EXPECT_FALSE(listedDevice(*store, "b").muted);

  click(chip(panel, "Solo group"));
  EXPECT_TRUE(listedDevice(*store, "a").solo && listedDevice(*store, "b").solo);
  ASSERT_NE(chip(panel, "Unsolo group"), nullptr);

  // A click on the row itself (its name, not its chips) focuses that speaker.
  QWidget* row = nullptr;
  for (auto* w : panel.findChildren<QWidget*>()) {
    // The row has no accessor of its own, so its tooltip identifies it.
    if (w->isVisibleTo(&panel) && w->toolTip() == "Click to focus b") row = w;
  }
  // Four points from the left edge lies on the row beside its chips. The height is guarded here
  // because the arguments are evaluated before click() can assert on a null row.
  click(row, QPoint(4, row ? row->height() / 2 : 0));
  EXPECT_EQ(store->selected.get(), (std::set<std::string>{"b"}));
  EXPECT_NE(chip(panel, "Hide"), nullptr);  // now the one-speaker view
}

TEST_F(ListenPanelTest, HideExcludesTheSpeakerOnce) {
  context();
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}}), makeSpeaker("loft", {RoleSet{Role::R}})});
  ListenPanel panel(context());
  show(panel);
  select({"den"});
  // Hiding has to add exactly one undo step, so the depth is taken after the selection and
  // compared with one more.
  const size_t undoBefore = store->undoStack.get().size();
  click(chip(panel, "Hide"));
  EXPECT_EQ(store->excludedDevices.get(), (std::set<std::string>{"den"}));
  EXPECT_EQ(store->undoStack.get().size(), undoBefore + 1);
  EXPECT_EQ(store->lastUndoTag.get(), "exclude");
}

TEST_F(ListenPanelTest, PlayerCardShowsExactlyWhileLive) {
  discovery->tapIsPresent = true;
  context();
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}})});
  // The second argument makes the player card. A plain widget is enough here, since the test asks
  // just whether a card exists.
  ListenPanel panel(context(), [](QWidget*) { return new QWidget; });
  show(panel);
  EXPECT_EQ(panel.playerCard(), nullptr);
  // The same call starts and stops: the first makes the store live, the second near the end takes
  // it back.
  store->startStop();
  settle();
  ASSERT_TRUE(store->live.get());
  EXPECT_NE(panel.playerCard(), nullptr);
  // Changing the selection while live must not lose the card.
  select({"den"});
  EXPECT_NE(panel.playerCard(), nullptr);
  EXPECT_TRUE(texts(panel).contains("PLAYING NOW"));
  store->startStop();
  settle();
  EXPECT_FALSE(store->live.get());
  EXPECT_EQ(panel.playerCard(), nullptr);
}

TEST_F(ListenPanelTest, StateLineFollowsTheTick) {
  context();
  SpeakerDevice den = makeSpeaker("den", {RoleSet{Role::L}});
  den.lat = 24;
  setSpeakers(*store, {den});
  ListenPanel panel(context());
  show(panel);
  select({"den"});
  EXPECT_EQ(panel.stateLineText()->text(), QString::fromUtf8("Routed \u00b7 24 ms reported"));
  // The measured time replaces the reported 24 ms once the tick makes the panel read it; 31.2 is
  // shown as +31.
  engine->script.measurement["den"].measuredArrivalMs = 31.2;
  bumpTick();
  settle();
  EXPECT_EQ(panel.stateLineText()->text(), QString::fromUtf8("Routed \u00b7 +31 ms measured"));
}

// The engine reads a tune curve from its file, so a tick asks it once; a changed curve still
// reaches the curve view on the next tick.
TEST_F(ListenPanelTest, ATickReadsTheTuneCurveOnceAndFollowsItsChange) {
  context();
  setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::L}})});
  engine->script.tuneCurve["den"] = TuneCurve{{50, 100, 200}, {1, -2, 3}, {-1, 2}};
  ListenPanel panel(context());
  show(panel);
  select({"den"});
  ASSERT_NE(panel.roomResponse(), nullptr);
  for (int tick = 0; tick < 3; ++tick) {
    // The count is taken anew for each tick, so the reads made while the panel was built and the
    // speaker selected do not matter.
    const int before = engine->reads["tuneCurve"];
    bumpTick();
    settle();
    EXPECT_EQ(engine->reads["tuneCurve"] - before, 1) << "tick " << tick;
  }
  // Just the measured values change, with the same number of points, so the view has to compare
  // contents to notice it.
  engine->script.tuneCurve["den"].measured = {4, 5, 6};
  bumpTick();
  settle();
  EXPECT_EQ(panel.roomResponse()->values().measured, (std::vector<double>{4, 5, 6}));
}
