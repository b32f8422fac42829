// The root view over a fixture store on Qt's loop with a manual clock, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "app/MainWindow.hpp"
#include "app/RootView.hpp"
#include "appservices/CrashNotice.hpp"
#include "platform/Settings.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ArrayDock.hpp"
#include "ui/chrome/ArrayStrip.hpp"
#include "ui/chrome/ChromeBar.hpp"
#include "ui/chrome/CrashNoticeBar.hpp"
#include "ui/chrome/FormatHero.hpp"
#include "ui/engineer/LinkBudgetControl.hpp"
#include "ui/listen/PlayerCards.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/listen/SoundstageView.hpp"
#include "ui/bridge/UiDesktop.hpp"

namespace {

class RootViewTest : public UiFixture {
 protected:
  // A root view whose move offer answers `relocating` (and counts its calls).
  std::unique_ptr<RootView> makeRoot(bool relocating = false) {
    RootView::Services s;
    s.relocationOffer = [this, relocating] {
      ++offers;
      return relocating;
    };
    s.crashNotice = CrashNotice::make(std::filesystem::path(::testing::TempDir()) / "no-crashes");
    return std::make_unique<RootView>(context(), s);
  }
  void layOut(QWidget& w, QSize size) {
    w.resize(size);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  int offers = 0;
};

QPushButton* button(QDialog* dialog, const char* name) { return dialog->findChild<QPushButton*>(name); }

}  // namespace

TEST_F(RootViewTest, StageColumnFollowsModeAndLive) {
  auto root = makeRoot();
  AppStore& s = *store;
  struct Case {
    ConsoleMode mode;
    bool live, card, strip;
  } cases[] = {{ConsoleMode::listen, false, false, false}, {ConsoleMode::listen, true, false, false},
               {ConsoleMode::tune, false, false, true},    {ConsoleMode::tune, true, true, true},
               {ConsoleMode::engineer, true, true, true},  {ConsoleMode::engineer, false, false, true}};
  for (const auto& c : cases) {
    s.mode.set(c.mode);
    s.live.set(c.live);
    drainLoop();
    EXPECT_EQ(root->playerCard() != nullptr, c.card) << toRaw(c.mode) << " live " << c.live;
    EXPECT_EQ(root->arrayStrip() != nullptr, c.strip) << toRaw(c.mode) << " live " << c.live;
    EXPECT_NE(root->stage(), nullptr);
  }
}

TEST_F(RootViewTest, AModeChangeSpringsTheStripInAndAway) {
  auto root = makeRoot();
  root->show();
  layOut(*root, QSize(1500, 1000));
  AppStore& s = *store;
  ManualMotion clock;
  s.mode.set(ConsoleMode::tune);
  drainLoop();
  ArrayStrip* strip = root->arrayStrip();
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->maximumHeight(), 0);  // enters from no height
  clock.at(2);                          // long after the spring (0.35 s, damping 0.85) settled
  EXPECT_TRUE(QTest::qWaitFor([&] { return strip->maximumHeight() == QWIDGETSIZE_MAX; }, 5000));

  // Back to listen: the strip leaves the view at once and shrinks away before it is deleted.
  QPointer<ArrayStrip> leaving(strip);
  s.mode.set(ConsoleMode::listen);
  drainLoop();
  EXPECT_EQ(root->arrayStrip(), nullptr);
  ASSERT_TRUE(leaving);
  EXPECT_GT(leaving->maximumHeight(), 0);
  clock.at(4);
  EXPECT_TRUE(QTest::qWaitFor([&] { return leaving.isNull(); }, 5000));

  // With reduced motion the strip comes and goes at once.
  look.motion.setForced(true);
  s.mode.set(ConsoleMode::engineer);
  drainLoop();
  ASSERT_NE(root->arrayStrip(), nullptr);
  EXPECT_EQ(root->arrayStrip()->maximumHeight(), QWIDGETSIZE_MAX);
}

// The dock's shadow reaches over the panels' feet without taking their clicks: just above the
// glass the mode panel is hit, on the glass the dock is.
TEST_F(RootViewTest, DockShadowLeavesThePanelsTheirClicks) {
  auto root = makeRoot();
  store->mode.set(ConsoleMode::tune);
  drainLoop();
  root->show();
  layOut(*root, QSize(1180, 820));
  // The capsule: the dock less its shadow margins.
  const QRect slot = root->dock()->geometry().marginsRemoved(
      QMargins(FloatingGlass::kShadowSide, FloatingGlass::kShadowSide, FloatingGlass::kShadowSide,
               FloatingGlass::kShadowBelow));
  QWidget* panel = root->modePanelFrame();
  const int x = panel->x() + panel->width() / 2;
  const QPoint aboveGlass(x, slot.y() - 20);  // past the 12-point gap, inside the panel
  const QPoint onGlass(x, slot.y() + slot.height() / 2);
  auto inPanel = [&](QWidget* w) { return w && (w == panel || panel->isAncestorOf(w)); };
  EXPECT_TRUE(inPanel(root->childAt(aboveGlass)));
  QWidget* hit = root->childAt(onGlass);
  ASSERT_NE(hit, nullptr);
  EXPECT_FALSE(inPanel(hit));
  EXPECT_EQ(slot.x(), 12);
  EXPECT_EQ(slot.width(), 1180 - 24);
}

TEST_F(RootViewTest, ModePanelStaysBetween330And392) {
  for (ConsoleMode mode : {ConsoleMode::listen, ConsoleMode::tune, ConsoleMode::engineer}) {
    auto root = makeRoot();
    store->mode.set(mode);
    drainLoop();
    for (int width : {1180, 2560}) {
      layOut(*root, QSize(width, 900));
      const int w = root->modePanelFrame()->width();
      EXPECT_GE(w, RootView::kPanelMinWidth) << toRaw(mode) << " at " << width;
      EXPECT_LE(w, RootView::kPanelMaxWidth) << toRaw(mode) << " at " << width;
    }
  }
}

TEST_F(RootViewTest, ToastPillDismissesOnClickAndCarriesTheAnnouncement) {
  auto root = makeRoot();
  UiDesktop desktop;
  // The window's hooks, counting what the store announces through them.
  store->desktop = desktop.hooks();
  std::vector<std::string> spoken;
  store->desktop.announce = [&spoken, inner = store->desktop.announce](const std::string& text, bool urgent) {
    spoken.push_back(text);
    inner(text, urgent);
  };
  desktop.setAnnouncer(root->toastPill());
  root->show();
  layOut(*root, QSize(1440, 900));
  store->showToast("Bar joined the array", "failure");
  drainLoop();
  ASSERT_TRUE(root->toastShown());
  // One announcement, spoken as the pill's alert: the pill carries the text as its name. (The
  // offscreen platform never turns accessibility on, so Qt hands the alert to no handler here.)
  EXPECT_EQ(spoken, std::vector<std::string>{"Bar joined the array"});
  EXPECT_EQ(root->toastPill()->accessibleName(), QStringLiteral("Bar joined the array"));
  EXPECT_EQ(root->toastPill()->toolTip(), QStringLiteral("Click to dismiss"));

  // The frame's corner, well away from the text, still takes the click.
  const QRectF frame = root->toastPill()->frameRect();
  QTest::mouseClick(root->toastPill(), Qt::LeftButton, {}, (frame.topLeft() + QPointF(3, 3)).toPoint());
  drainLoop();
  EXPECT_FALSE(store->toast.get().has_value());
  EXPECT_FALSE(root->toastShown());
  store->desktop = {};
}

TEST_F(RootViewTest, FirstShowRunsSetupAndResumeUnlessTheAppIsMoving) {
  Settings::standard().setBool("wasLive", true);
  for (bool relocating : {true, false}) {
    store.reset();
    storeSignal.reset();
    auto root = makeRoot(relocating);
    root->show();
    drainLoop();
    EXPECT_EQ(offers, 1);
    EXPECT_EQ(store->showSetup.get(), !relocating) << "relocating " << relocating;
    EXPECT_EQ(store->resumeDeadline.get().has_value(), !relocating) << "relocating " << relocating;
    offers = 0;
    root.reset();
    drainLoop();
  }
}

TEST_F(RootViewTest, SaveScenePromptPassesTheNameAsTypedAndLeavesTheFieldEmpty) {
  auto root = makeRoot();
  const size_t before = context().store->scenes.get().size();
  // Save with a name, then Save with an empty field (the store saves nothing), then Cancel.
  struct Step {
    QString typed;
    const char* button;
    size_t scenesAfter;
  } steps[] = {{QStringLiteral("Evening"), "Save", before + 1}, {QString(), "Save", before + 1},
               {QStringLiteral("Night"), "Cancel", before + 1}};
  for (const auto& step : steps) {
    store->sceneSavePrompt.set(true);
    drainLoop();
    QDialog* prompt = root->savePrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(root->sceneNameField()->placeholderText(), QStringLiteral("Scene name"));
    EXPECT_TRUE(root->sceneNameField()->text().isEmpty());
    QTest::keyClicks(root->sceneNameField(), step.typed);
    EXPECT_EQ(store->sceneNameDraft.get(), step.typed.toStdString());
    QTest::mouseClick(button(prompt, step.button), Qt::LeftButton);
    drainLoop();
    EXPECT_EQ(store->scenes.get().size(), step.scenesAfter) << step.button;
    EXPECT_EQ(store->sceneNameDraft.get(), "");
    EXPECT_FALSE(store->sceneSavePrompt.get());
    EXPECT_EQ(root->savePrompt(), nullptr);
  }
  EXPECT_EQ(store->scenes.get().back().name, "Evening");
}

TEST_F(RootViewTest, ClosingTheSetupSheetClearsTheFlagAndArrangesOnce) {
  auto root = makeRoot();
  setSpeakers(*store, {makeSpeaker("a", {RoleSet{}, RoleSet{}}), makeSpeaker("b", {RoleSet{}})});
  store->showSetup.set(true);
  drainLoop();
  ASSERT_NE(root->setupSheet(), nullptr);
  root->setupSheet()->reject();
  drainLoop();
  EXPECT_FALSE(store->showSetup.get());
  EXPECT_EQ(root->setupSheet(), nullptr);
  // setupDidClose arranged the speakers and said so, once.
  EXPECT_GT(store->routedCount(), 0);
  int arranged = 0;
  for (const auto& row : store->activityLog.get()) arranged += row.text.rfind("Arranged for you", 0) == 0;
  EXPECT_EQ(arranged, 1);
}

TEST_F(RootViewTest, FormatHeroCoversTheChromeBar) {
  auto root = makeRoot();
  store->live.set(true);
  store->showFormatHero.set(true);
  store->toast.set("A toast under the card");
  drainLoop();
  root->show();
  layOut(*root, QSize(1440, 900));
  drainLoop();
  QWidget* chrome = root->chromeBar();
  const QPoint centre = chrome->mapTo(root.get(), chrome->rect().center());
  QWidget* top = root->childAt(centre);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top == root->formatHero() || root->formatHero()->isAncestorOf(top));
  EXPECT_TRUE(root->formatHero()->geometry().contains(chrome->geometry()));
}

// A mode change takes the keyboard focus into the shown panel: nothing hidden keeps it, so the
// arrow keys never change what cannot be seen (the Engineer budget stepper, after Listen shows).
TEST_F(RootViewTest, AModeChangeMovesTheFocusIntoTheShownPanel) {
  auto root = makeRoot();
  root->show();
  layOut(*root, QSize(1500, 1000));
  store->showSetup.set(false);  // the first show's Setup sheet would hold the keyboard
  drainLoop();
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
  store->mode.set(ConsoleMode::engineer);
  drainLoop();
  BudgetStepper* stepper = nullptr;  // no meta-object of its own: found by its type
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<BudgetStepper*>(w)) stepper = found;
  }
  ASSERT_NE(stepper, nullptr);
  stepper->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(stepper->hasFocus());
  const double budget = stepper->value();

  store->mode.set(ConsoleMode::listen);
  drainLoop();
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(focus->isVisible());
  // Listen's first control, or the mode switcher while Listen has none.
  const bool inPanel = root->modePanel()->isAncestorOf(focus);
  EXPECT_TRUE(inPanel || root->chromeBar()->isAncestorOf(focus)) << focus->metaObject()->className();
  QTest::keyClick(focus, Qt::Key_Up);
  QTest::keyClick(focus, Qt::Key_Up);
  EXPECT_EQ(stepper->value(), budget);
}
