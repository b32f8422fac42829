/*
 * Drives the roles section and the arrange control with real widgets over the fixture's store, and
 * checks both against what the store holds. The first group changes speakers or selection in the
 * store, runs the event loop and reads the rebuilt rows. The second opens the control by clicking
 * it, picks a layout, then cancels or applies, comparing the texts shown with the store's own
 * proposal. Store changes reach the widgets through the loop, so drainLoop() belongs between a
 * change and the check that depends on it.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <algorithm>
#include <QMimeData>
#include <QTest>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/tune/ArrangeControl.hpp"
#include "ui/tune/CompactRoleLine.hpp"
#include "ui/tune/RoleRow.hpp"
#include "ui/tune/RolesSection.hpp"
#include "ui/kit/WrappingText.hpp"

class RolesSectionTest : public UiFixture {
 protected:
  // Clicks the widget's centre and lets the loop settle, so callers can check the result at once.
  // The null assertion returns from this helper alone; the calling test carries on.
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    drainLoop();
  }
};

TEST_F(RolesSectionTest, HeadingAndPaletteWithoutSpeakers) {
  RolesSection section(context());
  EXPECT_TRUE(section.speakerRows().empty());
  // The section is never shown here, so isVisible() would be false whatever its state.
  // isVisibleTo() asks whether the warning would appear along with the section.
  EXPECT_FALSE(section.coverageWarning()->isVisibleTo(&section));
  PaletteChip* sub = section.paletteChip(Role::SUB);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->toolTip(), QString::fromUtf8("Bass (SUB) \u2014 drag onto a speaker on the stage"));
  for (Role r : allRoles) {
    auto data = section.paletteChip(r)->dragData();
    EXPECT_EQ(data->formats(), QStringList{"text/plain"});
    EXPECT_EQ(data->text().toStdString(), toRaw(r));
  }
}

TEST_F(RolesSectionTest, EditorsFollowStoreOrderAndKeepTheirState) {
  context();
  setSpeakers(*store, {makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("b", {RoleSet{Role::R}}),
                       makeSpeaker("c", {RoleSet{Role::C}})});
  RolesSection section(context());
  store->selected.set({"c"});
  drainLoop();
  // Selected as c then a, yet the rows below come out a, b, c: the store's list decides the order,
  // and b, unselected, gets the compact line.
  store->selected.set({"c", "a"});
  drainLoop();
  auto rows = section.speakerRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(dynamic_cast<RoleRow*>(rows[0])->device().id, "a");
  EXPECT_NE(dynamic_cast<CompactRoleLine*>(rows[1]), nullptr);
  EXPECT_EQ(dynamic_cast<RoleRow*>(rows[2])->device().id, "c");

  RoleRow* c = section.roleRow("c");
  c->toggleExpanded();
  store->toggleRole("a", 1, Role::SUB);  // a redraw
  drainLoop();
  // Comparing pointers proves the redraw kept the same editor; one built anew would have lost its
  // expanded state.
  EXPECT_EQ(section.roleRow("c"), c);
  EXPECT_TRUE(c->expanded());
  store->selected.set({"a"});
  drainLoop();
  store->selected.set({"a", "c"});
  drainLoop();
  // Looked up again, because the pointer in c need not outlive the row's removal while "a" was
  // selected alone.
  ASSERT_NE(section.roleRow("c"), nullptr);
  EXPECT_FALSE(section.roleRow("c")->expanded());  // a new selection starts collapsed
}

TEST_F(RolesSectionTest, LongCoverageWarningWraps) {
  context();
  setSpeakers(*store, {makeSpeaker("a", {RoleSet{Role::SUB}})});
  RolesSection section(context());
  section.resize(240, 600);
  section.show();
  // Delivers the posted layout requests now, so the section is laid out before its warning is
  // examined.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  ASSERT_TRUE(store->coverageWarning().has_value());
  ASSERT_TRUE(section.coverageWarning()->isVisibleTo(&section));
  EXPECT_EQ(section.coverageWarning()->text().toStdString(), *store->coverageWarning());
  // Wrapped text needs more height at 120 pixels than at 2000; a label that did not wrap would
  // give equal heights.
  EXPECT_GT(section.coverageWarning()->heightForWidth(120), section.coverageWarning()->heightForWidth(2000));
}

// ---- ArrangeControl ----

class ArrangeControlTest : public RolesSectionTest {
 protected:
  void SetUp() override {
    RolesSectionTest::SetUp();
    context();
    // Three speakers with one unrouted channel each, which leaves the proposals something to
    // assign.
    setSpeakers(*store, {makeSpeaker("a", {RoleSet{}}), makeSpeaker("b", {RoleSet{}}), makeSpeaker("c", {RoleSet{}})});
    control = std::make_unique<ArrangeControl>(context());
    control->show();
  }
  // Belongs to the derived fixture, so it is destroyed before the base fixture's members.
  std::unique_ptr<ArrangeControl> control;
};

TEST_F(ArrangeControlTest, SegmentsShowTheirOwnPlanAndTheLayoutSurvivesReopening) {
  click(control.get());
  ASSERT_TRUE(control->isOpen());
  // Anchor comes last on purpose: it is the layout the checks after reopening expect to find.
  for (auto layout : {ArrangeControl::Layout::automatic, ArrangeControl::Layout::stereo, ArrangeControl::Layout::anchor}) {
    click(control->segment(layout));
    EXPECT_TRUE(control->isOpen());
    const auto plan = store->arrangeProposal(layout);
    EXPECT_EQ(control->reasoning()->text().toStdString(), plan.reasoning);
    QStringList lines;
    for (const auto& m : plan.moves) lines << QString::fromStdString(m.line);
    EXPECT_EQ(control->moveLines(), lines);
  }
  click(control->cancelButton());
  EXPECT_FALSE(control->isOpen());
  click(control.get());
  EXPECT_TRUE(control->isOpen());
  EXPECT_EQ(control->layout(), ArrangeControl::Layout::anchor);
  EXPECT_TRUE(control->segment(ArrangeControl::Layout::anchor)->isChecked());
}

TEST_F(ArrangeControlTest, SegmentsFollowTheWindowsAppearance) {
  click(control.get());
  QWidget* chosen = control->segment(control->layout());
  // Stands for an unchosen segment, which holds as long as the control does not open on anchor.
  QWidget* other = control->segment(ArrangeControl::Layout::anchor);
  for (Appearance appearance : {Appearance::dark, Appearance::light}) {
    // The widgets are not rebuilt between appearances, so the expected colours, read from the
    // context after the switch, match only if painting looks them up afresh.
    look.appearance.setForced(appearance);
    auto picker = PaintRecorder::record(*chosen->parentWidget());
    const auto fills = picker->of(PaintRecord::Kind::fill);
    const bool raised = std::any_of(fills.begin(), fills.end(),
                                    [&](const auto& f) { return f.colour == context().colour(D::raised); });
    EXPECT_TRUE(raised) << toString(appearance);
    ASSERT_NE(picker->findText(static_cast<QAbstractButton*>(chosen)->text()), nullptr);
    EXPECT_EQ(picker->findText(static_cast<QAbstractButton*>(chosen)->text())->colour, context().colour(D::ink));
    EXPECT_EQ(picker->findText(static_cast<QAbstractButton*>(other)->text())->colour, context().colour(D::ink2));
  }
}

TEST_F(ArrangeControlTest, CancelLeavesEverythingAsItWas) {
  const auto before = store->speakers.get();
  const auto undo = store->undoStack.get().size();
  click(control.get());
  click(control->cancelButton());
  EXPECT_FALSE(control->isOpen());
  EXPECT_EQ(store->speakers.get(), before);
  EXPECT_EQ(store->undoStack.get().size(), undo);
}

TEST_F(ArrangeControlTest, ApplyAlwaysCloses) {
  click(control.get());
  // With an empty plan, the unchanged speakers below would not show that the store refused
  // anything.
  ASSERT_FALSE(control->shownPlan().moves.empty());
  store->task.set(TaskKind::cal);  // refused with the store's notice
  drainLoop();
  const auto before = store->speakers.get();
  click(control->applyButton());
  EXPECT_FALSE(control->isOpen());
  EXPECT_EQ(store->speakers.get(), before);
  EXPECT_EQ(store->lastNotice.get(), "Routing is locked while a measurement runs.");

  store->task.set(std::nullopt);
  click(control.get());
  // Copied before the click, so the comparison does not depend on what the control holds once it
  // has closed.
  const auto shown = control->shownPlan();
  click(control->applyButton());
  EXPECT_FALSE(control->isOpen());
  for (const auto& move : shown.moves) {
    const auto& d = listedDevice(*store, move.id);
    EXPECT_EQ(d.chans.front().roles, move.roles.front()) << move.id;
  }
}

TEST_F(ArrangeControlTest, ApplyWithNobodyAwakeChangesNothing) {
  setSpeakers(*store, {});
  drainLoop();
  click(control.get());
  EXPECT_EQ(control->reasoning()->text(), "No speakers awake.");
  EXPECT_TRUE(control->moveLines().isEmpty());
  // Counted after the speakers were emptied, so that the setup cannot affect the comparison.
  const auto undo = store->undoStack.get().size();
  click(control->applyButton());
  EXPECT_FALSE(control->isOpen());
  EXPECT_EQ(store->undoStack.get().size(), undo);
}
