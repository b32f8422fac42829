/*
 * Drives the stage with hand-made Qt events sent straight to the view and checks the result in the
 * store, in the nodes and in recorded painting. makeStage() fills the store before it builds and
 * sizes the view, and markerOf() then tells where to press. Input changes the store, and the view
 * catches up when the loop is drained, so the tests drain before they read a position or state
 * again. Several tests switch to Tune mode first, because dragging, the pushed cursor and the room
 * width scrubber exist there alone.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>
#include <cmath>
#include <set>

#include "model/SnapshotMode.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/listen/SoundstageView.hpp"
#include "ui/listen/StageControls.hpp"

#include "ui/StageTestSupport.hpp"

namespace {

// Follows Qt's rules for a left-button drag: a move names no button as its cause but still reports
// the left one as held, and a release reports none held. The event is handled before the call
// returns.
void send(QWidget& w, QEvent::Type type, QPointF at, Qt::KeyboardModifiers mods = {}) {
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
  QMouseEvent e(type, at, w.mapToGlobal(at), button, buttons, mods);
  QApplication::sendEvent(&w, &e);
}

// A move with no button held. send() cannot stand in for it, because its moves report the left
// button as down.
void hover(QWidget& w, QPointF at) {
  QMouseEvent e(QEvent::MouseMove, at, w.mapToGlobal(at), Qt::NoButton, Qt::NoButton, {});
  QApplication::sendEvent(&w, &e);
}

// Qt does not tell how many override cursors are stacked, so they are taken off one by one,
// counted and put back. The application's cursor is the same afterwards.
int overrideDepth() {
  int depth = 0;
  std::vector<QCursor> popped;
  while (QGuiApplication::overrideCursor()) {
    // Copied before the restore, since Qt's pointer refers to the entry that the restore removes.
    popped.push_back(*QGuiApplication::overrideCursor());
    QGuiApplication::restoreOverrideCursor();
    ++depth;
  }
  // The first one popped was on top, so pushing in reverse brings back the original order.
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) QGuiApplication::setOverrideCursor(*it);
  return depth;
}

// Beams: the dashed 1-on-5-off strokes.
std::vector<PaintRecord> beamsOf(const PaintRecorder& r) {
  std::vector<PaintRecord> out;
  for (const auto& s : r.of(PaintRecord::Kind::stroke)) {
    // The dash pattern is what tells a beam from the stage's other strokes, so it is compared
    // exactly.
    if (s.dashes == QVector<qreal>{1, 5}) out.push_back(s);
  }
  return out;
}

// The help the view shows at a point (none: empty).
QString helpAt(QWidget& w, QPointF at) {
  QToolTip::hideText();
  // The position is rounded to whole points because a help event takes no fractions. The view
  // answers it directly, with no wait for the pointer to rest.
  QHelpEvent help(QEvent::ToolTip, at.toPoint(), w.mapToGlobal(at.toPoint()));
  QApplication::sendEvent(&w, &help);
  return QToolTip::text();
}

}  // namespace

class StageTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  // The second drain lets the view place its nodes for the test size; node frames are meaningful
  // from then on. The caller owns the view.
  std::unique_ptr<SoundstageView> makeStage(std::vector<SpeakerDevice> list) {
    setSpeakers(*store, std::move(list));
    drainLoop();
    auto view = std::make_unique<SoundstageView>(context());
    view->resize(kStage);
    drainLoop();
    return view;
  }
  // Computed from the node's frame as it is now. After a speaker has moved it must be asked again,
  // since an earlier point no longer hits the marker.
  QPointF markerOf(SoundstageView& v, const std::string& id) { return StageNode::markerCentre(v.nodeFrame(id)); }
  // Presses, moves through the steps and releases at the last one. With no steps it releases where
  // it pressed, which makes it a plain click. Draining after each move lets the view take in the
  // new position before the next one.
  void drag(SoundstageView& v, QPointF from, std::vector<QPointF> steps, Qt::KeyboardModifiers mods = {}) {
    send(v, QEvent::MouseButtonPress, from, mods);
    for (QPointF s : steps) {
      send(v, QEvent::MouseMove, s, mods);
      drainLoop();
    }
    send(v, QEvent::MouseButtonRelease, steps.empty() ? from : steps.back(), mods);
    drainLoop();
  }
  const SpeakerDevice& device(const std::string& id) { return listedDevice(*store, id); }
};

TEST_F(StageTest, OutsideTuneModeNothingDragsAndTheKeyLetsClicksThrough) {
  auto v = makeStage({placed("a", 0.3, 0.4), placed("b", 0.7, 0.6)});
  for (ConsoleMode mode : {ConsoleMode::listen, ConsoleMode::engineer}) {
    store->mode.set(mode);
    drainLoop();
    const QPointF m = markerOf(*v, "a");
    drag(*v, m, {m + QPointF(30, 0), m + QPointF(60, 20)});
    // Compared exactly: the position must not have been written at all, not even with a value
    // close to the old one.
    EXPECT_EQ(device("a").x, 0.3);
    const QPointF L = v->listenerPoint();
    drag(*v, L, {L + QPointF(80, 0)});
    EXPECT_EQ(store->listenerX.get(), 0.5);
    const QRect key = v->statusKey()->geometry();
    // childAt() passes over widgets that are transparent to the mouse, so null here means the
    // click lands on the stage itself.
    EXPECT_EQ(v->childAt(key.center()), nullptr);  // the stage under the key takes the click
    EXPECT_EQ(v->childAt(v->headingColumn()->geometry().center()), nullptr);
  }
  store->mode.set(ConsoleMode::tune);
  drainLoop();
  // In Tune mode the key takes the mouse itself, so the same lookup now finds a widget near its
  // corner.
  EXPECT_NE(v->childAt(v->statusKey()->geometry().topLeft() + QPoint(2, 5)), nullptr);
}

TEST_F(StageTest, TuneModeDragsSpeakersFromAFixedBaseWithinTheStoreLimits) {
  auto v = makeStage({placed("a", 0.3, 0.4), placed("b", 0.7, 0.6)});
  store->mode.set(ConsoleMode::tune);
  drainLoop();

  // A 5-point movement stays a click.
  const QPointF m = markerOf(*v, "a");
  // Too short to count as a drag, so the release selects the speaker and its place stays as it
  // was.
  drag(*v, m, {m + QPointF(5, 0)});
  EXPECT_EQ(store->selected.get(), AppStore::IdSet{"a"});
  EXPECT_EQ(device("a").x, 0.3);

  // A 60-point drag writes every move from the position at its start.
  send(*v, QEvent::MouseButtonPress, m);
  for (int dx : {20, 40, 60}) {
    send(*v, QEvent::MouseMove, m + QPointF(dx, 0));
    drainLoop();
    // The offsets are measured from the press: the move to 40 gives 0.34. Adding each one to the
    // position already reached would give 0.3 + 0.02 + 0.04 = 0.36.
    EXPECT_NEAR(device("a").x, 0.3 + dx / 1000.0, 1e-12) << dx;
  }
  send(*v, QEvent::MouseButtonRelease, m + QPointF(60, 0));
  drainLoop();
  EXPECT_EQ(store->selected.get(), AppStore::IdSet{"a"});  // a drag is no click

  // Past the edge: the store's limits.
  const QPointF m2 = markerOf(*v, "b");
  // Far beyond the stage in both directions, so the exact values that follow are the limits
  // themselves: 0.96 and 0.94 here, 0.04 and 0.06 on the way back.
  drag(*v, m2, {m2 + QPointF(2000, 2000)});
  EXPECT_EQ(device("b").x, 0.96);
  EXPECT_EQ(device("b").y, 0.94);
  const QPointF m3 = markerOf(*v, "b");
  drag(*v, m3, {m3 - QPointF(3000, 3000)});
  EXPECT_EQ(device("b").x, 0.04);
  EXPECT_EQ(device("b").y, 0.06);

  // The listener stays within 0.1 … 0.9 and 0.15 … 0.9.
  const QPointF L = v->listenerPoint();
  // A modest first step gets the drag going, and the second goes far past the top left corner to
  // reach both lower limits.
  drag(*v, L, {L + QPointF(-40, 0), L + QPointF(-5000, -5000)});
  EXPECT_EQ(store->listenerX.get(), 0.1);
  EXPECT_EQ(store->listenerY.get(), 0.15);
}

TEST_F(StageTest, ModifiersMakeAdditiveClicksButAltDoesNot) {
  auto v = makeStage({placed("a", 0.3, 0.4), placed("b", 0.7, 0.6)});
  const QPointF a = markerOf(*v, "a"), b = markerOf(*v, "b");
  drag(*v, a, {});
  EXPECT_EQ(store->selected.get(), AppStore::IdSet{"a"});
  // Control adds b to the selection; Shift on the already selected a then takes it out again. Alt
  // counts as no modifier, so the last click replaces b with a.
  drag(*v, b, {}, Qt::ControlModifier);
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"a", "b"}));
  drag(*v, a, {}, Qt::ShiftModifier);
  EXPECT_EQ(store->selected.get(), AppStore::IdSet{"b"});
  drag(*v, a, {}, Qt::AltModifier);
  EXPECT_EQ(store->selected.get(), AppStore::IdSet{"a"});
}

TEST_F(StageTest, RoleDropsGoToTheNodeUnderThePointer) {
  auto v = makeStage({placed("a", 0.3, 0.4, {}), placed("b", 0.7, 0.6)});
  ASSERT_TRUE(v->acceptsRoleDrops());
  const QPointF a = markerOf(*v, "a");
  // Plays a whole drag over a's marker: enter, move, drop. It returns whether the node was
  // highlighted before the drop and whether the drop was accepted. The highlight must be gone
  // afterwards in both cases.
  auto dropText = [&](const QString& text) {
    QMimeData mime;
    mime.setText(text);
    QDragEnterEvent enter(a.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(v.get(), &enter);
    QDragMoveEvent move(a.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(v.get(), &move);
    // Read between the move and the drop, the one moment at which the highlight can be seen.
    const bool highlighted = v->node("a")->dropTargeted;
    QDropEvent drop(a, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(v.get(), &drop);
    drainLoop();
    EXPECT_FALSE(v->node("a")->dropTargeted);
    return std::pair{highlighted, drop.isAccepted()};
  };
  EXPECT_EQ(dropText("SUB"), (std::pair{true, true}));
  EXPECT_EQ(device("a").routingBadge(), "SUB");
  // Role names are matched with their case, and other text such as a file path is refused. The
  // badge checked below shows that neither attempt changed the routing.
  EXPECT_EQ(dropText("sub").second, false);
  EXPECT_EQ(dropText("/home/me/Music/track.flac").second, false);
  EXPECT_EQ(device("a").routingBadge(), "SUB");

  // Of two strings, the speaker ends up with L alone, and an empty list is refused.
  EXPECT_TRUE(v->dropStrings({"L", "R"}, "b"));
  EXPECT_EQ(device("b").routingBadge(), "L");
  EXPECT_FALSE(v->dropStrings({}, "b"));

  // Off screen or in the snapshot mode: no drops, no highlight.
  context().offscreenRender = true;
  // Built while the flag is on, so the drop setting the widget receives at its creation is checked
  // too.
  SoundstageView offscreen(context());
  offscreen.resize(kStage);
  EXPECT_FALSE(offscreen.acceptsRoleDrops());
  EXPECT_FALSE(offscreen.acceptDrops());
  context().offscreenRender = false;
  // The view was created before this flag was set, so it has to look at the flag when asked and
  // not remember an earlier answer.
  SnapshotMode::enabled = true;
  EXPECT_FALSE(v->acceptsRoleDrops());
  const auto [highlighted, accepted] = dropText("C");
  SnapshotMode::enabled = false;
  EXPECT_FALSE(highlighted);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(device("a").routingBadge(), "SUB");
}

TEST_F(StageTest, HoverInTunePushesOneCursorAndLeavingOrRemovalPopsIt) {
  auto v = makeStage({placed("a", 0.3, 0.4), placed("b", 0.7, 0.6)});
  // Depths are compared with this start value, so cursors pushed by anything else do not disturb
  // the test.
  const int before = overrideDepth();
  hover(*v, markerOf(*v, "a"));
  EXPECT_TRUE(v->node("a")->hovering);
  EXPECT_EQ(overrideDepth(), before);  // outside Tune mode the marker grows, the cursor stays
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(v.get(), &leave);

  store->mode.set(ConsoleMode::tune);
  drainLoop();
  hover(*v, markerOf(*v, "a"));
  // A second move within the same marker must not push another cursor; a single leave could not
  // take both off again.
  hover(*v, markerOf(*v, "a") + QPointF(1, 0));
  EXPECT_EQ(overrideDepth(), before + 1);
  QApplication::sendEvent(v.get(), &leave);
  EXPECT_EQ(overrideDepth(), before);

  hover(*v, v->listenerPoint());
  EXPECT_TRUE(v->listenerCursorPushed());
  EXPECT_EQ(overrideDepth(), before + 1);
  QApplication::sendEvent(v.get(), &leave);
  EXPECT_EQ(overrideDepth(), before);

  hover(*v, markerOf(*v, "b"));
  EXPECT_EQ(overrideDepth(), before + 1);
  // No leave event is sent here. The cursor has to go together with the node, or it would stay
  // over the whole application.
  setSpeakers(*store, {placed("a", 0.3, 0.4)});  // the hovered speaker goes
  drainLoop();
  EXPECT_EQ(v->node("b"), nullptr);
  EXPECT_EQ(overrideDepth(), before);
}

TEST_F(StageTest, BeamsFollowTheArraySoloAndSelection) {
  SpeakerDevice lost = placed("lost", 0.5, 0.3);
  lost.status = DeviceStatus::lost;
  auto v = makeStage({placed("a", 0.3, 0.4), placed("b", 0.7, 0.6), placed("unrouted", 0.2, 0.2, {}), lost});
  EXPECT_TRUE(beamsOf(*PaintRecorder::record(*v, kStage)).empty());  // stopped

  store->live.set(true);
  // The selected speaker and the other one get beams of different strength, so two different
  // alphas are expected below.
  store->selected.set({"a"});
  drainLoop();
  auto beams = beamsOf(*PaintRecorder::record(*v, kStage));
  ASSERT_EQ(beams.size(), 2u);  // neither the lost nor the unrouted speaker
  std::vector<double> alphas;
  // Rounded to two decimals because a QColor stores its alpha in integer steps and does not return
  // exactly the value it was given. Sorting makes the check independent of the drawing order.
  for (const auto& b : beams) alphas.push_back(std::round(b.colour.alphaF() * 100) / 100);
  std::sort(alphas.begin(), alphas.end());
  EXPECT_NEAR(alphas[0], 0.1, 0.005);
  EXPECT_NEAR(alphas[1], 0.22, 0.005);

  // Index 1 is b, in the order given to makeStage(). Its solo removes a's beam although a is still
  // selected.
  store->speakers.mutate([](std::vector<SpeakerDevice>& l) { l[1].solo = true; });
  drainLoop();
  beams = beamsOf(*PaintRecorder::record(*v, kStage));
  ASSERT_EQ(beams.size(), 1u);
  // The beam starts at b's place: 0.7 of a width of 1000 and 0.6 of a height of 700.
  EXPECT_NEAR(beams[0].points.first().x(), 700, 1);
  EXPECT_NEAR(beams[0].points.first().y(), 420, 1);
}

TEST_F(StageTest, RadarOnlyWhileScanningAndNeverUnderReduceMotion) {
  auto v = makeStage({});
  EXPECT_EQ(v->rescanButton()->label(), QString::fromUtf8("Rescan"));
  // Kept to show that the heading is the same again once a scan has found nothing.
  const QString heading = v->heading()->text();
  EXPECT_EQ(heading, QString::fromUtf8("No speakers nearby"));
  EXPECT_TRUE(v->emptyPrompt()->isVisibleTo(v.get()));

  QTest::mouseClick(v->rescanButton(), Qt::LeftButton);
  drainLoop();
  EXPECT_TRUE(store->scanning.get());
  EXPECT_EQ(v->rescanButton()->label(), QString::fromUtf8("Scanning\u2026"));
  EXPECT_TRUE(v->radarShown());
  EXPECT_TRUE(v->radarClock()->running());
  EXPECT_TRUE(v->emptyPrompt()->accessibleName().endsWith(QString::fromUtf8("Looking for speakers\u2026")));
  // Pinning the clock makes the painted angle independent of how long the test has been running.
  v->radarClock()->pin(0.375);  // a quarter turn: straight down from the listener
  auto rec = PaintRecorder::record(*v, kStage);
  bool sweep = false;
  // The sweep is recognised by its line width of 1.5.
  for (const auto& s : rec->of(PaintRecord::Kind::stroke)) sweep = sweep || s.lineWidth == 1.5;
  EXPECT_TRUE(sweep);

  // Moves the test loop's time past the end of the scan without really waiting.
  qtLoop.advance(2.2);
  drainLoop();
  EXPECT_FALSE(store->scanning.get());
  EXPECT_EQ(v->rescanButton()->label(), QString::fromUtf8("Rescan"));
  EXPECT_FALSE(v->radarClock()->running());
  EXPECT_EQ(v->heading()->text(), heading);

  look.motion.setForced(true);
  // Scans again under reduced motion: the radar and its clock must both stay off.
  store->rescan();
  drainLoop();
  EXPECT_FALSE(v->radarShown());
  EXPECT_FALSE(v->radarClock()->running());
  // Runs the time on past the length of a scan, as above, before the test ends.
  qtLoop.advance(2.2);
}

TEST_F(StageTest, HiddenMenuRestoresExcludedSpeakers) {
  auto v = makeStage({placed("a", 0.3, 0.4)});
  EXPECT_FALSE(v->hiddenMenu()->isVisibleTo(v.get()));
  store->excludedDevices.set({"x2", "x1"});
  // Just one of the two has a known name; the other must fall back to a general text.
  store->excludedNames.set({{"x2", "Den"}});
  drainLoop();
  ASSERT_TRUE(v->hiddenMenu()->isVisibleTo(v.get()));
  EXPECT_EQ(v->hiddenMenu()->face(), QString::fromUtf8("Hidden (2)"));
  const auto actions = v->hiddenMenu()->menu()->actions();
  ASSERT_EQ(actions.size(), 2);
  // The entries follow the sorted ids and not the order they were written in: x1, without a name,
  // comes before x2.
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Restore speaker"));
  EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Restore Den"));
  actions[1]->trigger();
  drainLoop();
  EXPECT_FALSE(store->excludedDevices.get().contains("x2"));
}

TEST_F(StageTest, LowerNodesDrawLastAndTakeTheClick) {
  // Two overlapping speakers: "low" lies lower on the stage, listed first.
  auto v = makeStage({placed("low", 0.5, 0.52), placed("high", 0.5, 0.5)});
  auto rec = PaintRecorder::record(*v, kStage);
  const auto texts = rec->texts();
  const auto high = std::find(texts.begin(), texts.end(), QString("high"));
  const auto low = std::find(texts.begin(), texts.end(), QString("low"));
  ASSERT_NE(high, texts.end());
  ASSERT_NE(low, texts.end());
  // Texts are recorded in painting order, so a smaller index was painted earlier. "low" is listed
  // first and must still be painted later, on top.
  EXPECT_LT(high - texts.begin(), low - texts.begin());
  // A point that lies in both frames, where the order alone decides which node is hit.
  const QPointF overlap = v->nodeFrame("high").intersected(v->nodeFrame("low")).center();
  EXPECT_EQ(v->nodeAt(overlap), "low");
  drag(*v, overlap, {});
  EXPECT_EQ(store->selected.get(), AppStore::IdSet{"low"});
}

TEST_F(StageTest, EachNodesHelpNamesItsOwnGradeWhateverTheDrawingOrder) {
  // Listed first but drawn last ("low" lies lower on the stage), on links of different grades.
  SpeakerDevice low = placed("low", 0.5, 0.8);
  // Link and latency differ strongly between the two, to give them different grades and so
  // different help.
  low.conn = "Bluetooth";
  low.lat = 220;
  SpeakerDevice high = placed("high", 0.5, 0.2);
  high.conn = "USB";
  high.lat = 4;
  auto v = makeStage({low, high});
  v->show();  // the help shows over a shown view only
  drainLoop();
  std::set<QString> helps;
  for (const char* id : {"low", "high"}) {
    const SpeakerDevice& d = device(id);
    const AppStore::Grade grade = store->grade(d);
    const QString help = helpAt(*v, markerOf(*v, id));
    // The expected text is built from the store's own grade for the same speaker, so help taken
    // from the other node would not match.
    EXPECT_EQ(help, QString::fromStdString(d.metaLine() + "\n" + grade.label + "\n" + grade.reason)) << id;
    helps.insert(help);
  }
  // Makes sure that the two texts differ; with equal ones, mixing up the nodes would go unnoticed.
  EXPECT_EQ(helps.size(), 2u);
}

TEST_F(StageTest, RoomWidthScrubberInTuneMode) {
  auto v = makeStage({placed("a", 0.3, 0.4)});
  EXPECT_EQ(v->roomWidthScrubber(), nullptr);
  store->mode.set(ConsoleMode::tune);
  drainLoop();
  RoomWidthScrubber* s = v->roomWidthScrubber();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->text(), QString::fromUtf8("room 4.0 m"));
  const QPointF at(5, 12);
  send(*s, QEvent::MouseButtonPress, at);
  send(*s, QEvent::MouseMove, at + QPointF(100, 0));
  // 100 points to the right add 2 m to the 4.0 m at the press, or 0.02 m a point.
  EXPECT_DOUBLE_EQ(store->roomWidthM.get(), 6.0);
  send(*s, QEvent::MouseMove, at + QPointF(-150, 0));
  // At that rate, 150 points left of the press would give 4.0 - 3.0 = 1.0 m, but the width stops
  // at 2.0.
  EXPECT_DOUBLE_EQ(store->roomWidthM.get(), 2.0);
  send(*s, QEvent::MouseButtonRelease, at + QPointF(-150, 0));
  EXPECT_EQ(s->text(), QString::fromUtf8("room 2.0 m"));
}
