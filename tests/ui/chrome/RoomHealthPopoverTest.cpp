/*
 * Opens the room health popover with clicks on an anchor widget and reads its rows, texts and
 * strips. Tests write samples into their own recorder, stamped relative to the loop's steady
 * clock, before they open the popover; an open view takes up later changes at its next tick. Since
 * the clock is advanced by hand, a test decides when that tick comes. Clicks go through the real
 * window, which therefore has to be exposed first.
 */
#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QToolTip>
#include <chrono>

#include "nodes/health/RoomHealthRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ChromeBar.hpp"
#include "ui/kit/Popover.hpp"
#include "ui/chrome/RoomHealthPopover.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/RoomHealthTexts.hpp"

using RoomHealth::Cls;

namespace {

// Gathers the full texts of the widgets below root, at any depth; root itself is not looked at.
QStringList textsOf(QWidget* root) {
  QStringList out;
  // The kit's text widgets declare no meta-object of their own: find them by their C++ type.
  for (auto* w : root->findChildren<QWidget*>()) {
    if (auto* t = dynamic_cast<KitText*>(w)) out << t->text();
    if (auto* t = dynamic_cast<WrappingText*>(w)) out << t->text();
  }
  return out;
}

}  // namespace

class RoomHealthPopoverTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    window.resize(800, 700);
    anchor = new QWidget(&window);
    anchor->setGeometry(300, 10, 160, 24);
    // Stands clear of the anchor, as a target for clicks that should dismiss the popover.
    elsewhere = new QWidget(&window);
    elsewhere->setGeometry(700, 600, 80, 80);
    hook = roomHealthPopover(context(), anchor, &recorder);
    window.show();
    // click() needs the native window handle, so no test body may run before the window is up; a
    // failed ASSERT here skips it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void TearDown() override {
    // The anchor carries the hook, so both go while the context still exists. Deleting a child
    // also takes it off the window's list, so the window does not delete it again.
    delete anchor;
    UiFixture::TearDown();
  }
  // Clicks through the window system, as a user's do, so an open popup sees them first.
  void click(QWidget* target, std::optional<QPoint> at = std::nullopt) {
    // Without a point the click goes to the middle of the target; either way it is translated to
    // window coordinates.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, target->mapTo(&window, at.value_or(target->rect().center())));
    drainLoop();
  }
  // The recorder's time now (the loop's steady clock, as the store records with).
  double now() const { return qtLoop.steadyNow(); }
  std::vector<QString> rowNames() const {
    std::vector<QString> out;
    for (auto* row : hook->view()->rows()) out.push_back(row->nameText()->text());
    return out;
  }

  // Declared before the window and so destroyed after it: the hook was handed this recorder's
  // address.
  RoomHealth::Recorder recorder{1800};
  QWidget window;
  QWidget* anchor = nullptr;
  QWidget* elsewhere = nullptr;
  RoomHealthHook* hook = nullptr;
};

TEST_F(RoomHealthPopoverTest, ClicksInTheCapsuleToggleItAndDismissalClearsShown) {
  EXPECT_EQ(anchor->accessibleDescription(), "Shows room health for the last 30 minutes");
  QAccessibleInterface* access = QAccessible::queryAccessibleInterface(anchor);
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->role(), QAccessible::Button);
  // Any older tooltip is cleared, so the text read below comes from this event.
  QToolTip::hideText();
  QHelpEvent help(QEvent::ToolTip, anchor->rect().center(), anchor->mapToGlobal(anchor->rect().center()));
  QApplication::sendEvent(anchor, &help);
  EXPECT_EQ(QToolTip::text(), "Room health \u2014 the last 30 minutes of every network speaker");

  EXPECT_FALSE(hook->shown());
  click(anchor, QPoint(1, 1));  // the rounded corner lies outside the capsule
  EXPECT_FALSE(hook->shown());

  click(anchor);
  ASSERT_TRUE(hook->shown());
  EXPECT_TRUE(hook->popover()->isVisible());
  // Compared in global coordinates, because the popover is a window of its own: it opens at or
  // below the anchor's lower edge.
  EXPECT_GE(hook->popover()->geometry().top(), anchor->mapToGlobal(QPoint(0, anchor->height())).y());
  EXPECT_EQ(hook->view()->width(), 400);
  EXPECT_TRUE(hook->view()->ticking());
  // The open popup sees this press first. It must end closed, not be dismissed by the press and
  // opened again by the anchor.
  click(anchor);
  EXPECT_FALSE(hook->shown());
  EXPECT_FALSE(hook->popover()->isVisible());
  EXPECT_FALSE(hook->view()->ticking());

  click(anchor);
  ASSERT_TRUE(hook->shown());
  click(elsewhere);
  EXPECT_FALSE(hook->shown());
  EXPECT_FALSE(hook->popover()->isVisible());
  // Opening again with a single click shows that the dismissal cleared the state; a stale "shown"
  // would make this click a closing one.
  click(anchor);
  ASSERT_TRUE(hook->shown());
  QTest::keyClick(hook->popover(), Qt::Key_Escape);
  drainLoop();
  EXPECT_FALSE(hook->shown());
  EXPECT_FALSE(hook->popover()->isVisible());
}

// Nothing is recorded, so the header and the two waiting lines appear, while the legend and the
// sentence about holes stay away.
TEST_F(RoomHealthPopoverTest, EmptyRecordShowsMeasuringAndCollectingWithoutFooter) {
  click(anchor);
  const QStringList texts = textsOf(hook->view());
  EXPECT_TRUE(texts.contains("ROOM HEALTH"));
  EXPECT_TRUE(texts.contains("Measuring\u2026"));
  EXPECT_TRUE(texts.contains("Collecting \u2014 the first seconds land shortly."));
  EXPECT_FALSE(texts.contains(RoomHealthTexts::kLegend));
  EXPECT_FALSE(texts.contains(RoomHealthTexts::kNoHoles));
}

TEST_F(RoomHealthPopoverTest, RowsKeepTheRecordOrderAndALeaverGoesAtTheNextTick) {
  const double t = now();
  // The load is shown with one decimal and the rate with none: 3.27 becomes "3.3 of 10 cores",
  // 18.4 becomes "18 of 30 Mbps".
  recorder.recordHost(t - 120, 3.27, 10, std::string("Wi-Fi"), 18.4, 30);
  // Last sampled 1900 seconds ago, 100 more than the 30 minutes that are kept. It is recorded
  // after the host sample, so nothing has pruned it when the popover opens.
  recorder.recordNode("n-gone", "Gone", t - 1900, Cls::array, 0, 0, 0, false);
  // "Zeta" comes before "Alpha" here, so rows sorted by name would fail the order check.
  recorder.recordNode("n-zeta", "Zeta", t - 5, Cls::array, 0, 0, 0, false);
  recorder.recordNode("n-alpha", "Alpha", t - 5, Cls::held, 0, 0, 0, false);
  click(anchor);
  ASSERT_TRUE(hook->shown());
  EXPECT_EQ(rowNames(), (std::vector<QString>{"Gone", "Zeta", "Alpha"}));
  const QStringList texts = textsOf(hook->view());
  EXPECT_TRUE(texts.contains("LOAD"));
  EXPECT_TRUE(texts.contains("3.3 of 10 cores"));
  EXPECT_TRUE(texts.contains("18 of 30 Mbps"));
  EXPECT_TRUE(texts.contains(RoomHealthTexts::kNoHoles));
  EXPECT_TRUE(texts.contains(RoomHealthTexts::kLegend));

  // The leaver's strip: 30 low stubs spanning the row, named by its minutes text.
  GradeStrip* strip = hook->view()->rows()[0]->strip();
  EXPECT_EQ(strip->accessibleName(), "Last 30 minutes: not sampled yet");
  const auto bars = strip->barRects();
  ASSERT_EQ(bars.size(), 30u);
  EXPECT_NEAR(bars.front().left(), 0, 1e-9);
  EXPECT_NEAR(bars.back().right(), strip->width(), 1e-6);
  for (const QRectF& r : bars) {
    // Each stub is 2 high and ends at 10, which puts it on the bottom line of the strip.
    EXPECT_NEAR(r.height(), 2, 1e-9);
    EXPECT_NEAR(r.bottom(), 10, 1e-9);
  }
  const auto* zeta = hook->view()->rows()[1];
  EXPECT_EQ(zeta->strip()->accessibleName(),
            "Last 30 minutes: " + zeta->minutesText()->text());
  EXPECT_EQ(zeta->holesText()->text(), "no holes");
  // The row without holes uses the fainter ink; the next test expects the full ink once there is a
  // hole.
  EXPECT_EQ(zeta->holesText()->colour(), context().colour(D::ink3));

  // A host sample prunes the node not sampled for 30 minutes; the view shows it at its next tick.
  recorder.recordHost(t, 3.27, 10, std::string("Wi-Fi"), 18.4, 30);
  ASSERT_EQ(recorder.nodeSampleCount("n-gone"), 0);
  // The recorder has already dropped the node, but the view still holds its three rows until it
  // ticks.
  EXPECT_EQ(rowNames().size(), 3u);
  qtLoop.advance(2.0);
  drainLoop();
  EXPECT_EQ(rowNames(), (std::vector<QString>{"Zeta", "Alpha"}));
}

TEST_F(RoomHealthPopoverTest, ALongNameIsCutWhileTheBadgeStaysWholeAndHolesStandOut) {
  const double t = now();
  const QString name = "The very long name of the speaker on the shelf above the kitchen doorway, left side";
  // This sample has no name for the connection, where the other test gives "Wi-Fi"; the test then
  // looks for "unknown" in the view.
  recorder.recordHost(t - 5, 1, 4, std::nullopt, 4, 30);
  recorder.recordNode("n-long", name.toStdString(), t - 30, Cls::array, 0, 0, 0, false);
  // The one hole is 20 seconds old and so falls into both spans: "1 in 10 min" and "1 in 30".
  recorder.recordNode("n-long", name.toStdString(), t - 20, Cls::array, 1, 40, 0, false);
  click(anchor);
  ASSERT_EQ(hook->view()->rows().size(), 1u);
  const NodeHealthRow* row = hook->view()->rows()[0];
  EXPECT_EQ(row->nameText()->text(), name);
  // text() keeps the full name; shownText() is what fits, cut off with an ellipsis.
  EXPECT_NE(row->nameText()->shownText(), name);
  EXPECT_TRUE(row->nameText()->shownText().endsWith(QChar(0x2026)));
  // With at least its preferred width the badge is not squeezed by the long name beside it.
  EXPECT_GE(row->badgeText()->width(), row->badgeText()->sizeHint().width());
  EXPECT_EQ(row->badgeText()->text(), QString::fromStdString(store->gradeForNode("n-long").badge));
  EXPECT_TRUE(row->holesText()->text().startsWith("holes 1 in 10 min \u00b7 1 in 30"));
  EXPECT_EQ(row->holesText()->colour(), context().colour(D::ink));
  EXPECT_TRUE(textsOf(hook->view()).contains("unknown"));
}

TEST_F(RoomHealthPopoverTest, TheChromeBarPillCarriesTheHookBehindAFailedStart) {
  ChromeBar bar(context());
  LivePill* pill = bar.livePill();
  EXPECT_EQ(pill->accessibleDescription(), "Shows room health for the last 30 minutes");
  // While a failure is set the pill leads to Activity, and clearing it brings the health
  // description back.
  pill->setFailureHelp(QString("Device not found"));
  EXPECT_EQ(pill->accessibleDescription(), "Opens Activity");
  pill->setFailureHelp(std::nullopt);
  EXPECT_EQ(pill->accessibleDescription(), "Shows room health for the last 30 minutes");
  RoomHealthHook* barHook = nullptr;
  // The hook is reached through the pill's direct children, by its C++ type.
  for (QObject* child : pill->children()) {
    if (auto* h = dynamic_cast<RoomHealthHook*>(child)) barHook = h;
  }
  ASSERT_NE(barHook, nullptr);
  EXPECT_FALSE(barHook->shown());
}
