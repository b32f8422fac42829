// The main window over a fixture store, offscreen: the activation hand-over and the menu bar's
// binding to the store.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "app/MainWindow.hpp"
#include "app/WindowStart.hpp"
#include "appservices/CrashNotice.hpp"
#include "support/ui/UiFixture.hpp"

namespace {

class WindowActivation : public UiFixture {};
class MainWindowMenus : public UiFixture {};

RootView::Services quietServices() {
  RootView::Services s;
  s.relocationOffer = [] { return true; };  // no first-show sequence
  s.crashNotice = CrashNotice::make(std::filesystem::path(::testing::TempDir()) / "no-crashes");
  return s;
}

}  // namespace

TEST_F(WindowActivation, TheHookShowsAHiddenOrMinimisedWindowAndRaisesIt) {
  context();
  WindowParts parts(store, nullptr, false, quietServices());
  MainWindow& window = parts.window();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillary"));
  EXPECT_EQ(window.size(), QSize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight));
  EXPECT_GE(window.rootView()->minimumWidth(), MainWindow::kMinContentWidth);

  for (const char* from : {"hidden", "minimised"}) {
    window.show();
    if (std::string(from) == "hidden") {
      window.hide();
    } else {
      window.showMinimized();
    }
    drainLoop();
    // As the single-instance receiver does: the hook runs as posted work on the main loop.
    mainLoop().post(window.activationHook());
    drainLoop();
    EXPECT_TRUE(window.isVisible()) << from;
    EXPECT_FALSE(window.isMinimized()) << from;
    EXPECT_TRUE(window.windowState() & Qt::WindowActive || QApplication::activeWindow() == &window) << from;
  }
}

TEST_F(MainWindowMenus, ActionsFollowTheStore) {
  context();
  setSpeakers(*store, {makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("b", {RoleSet{Role::R}})});
  MainWindow window(context(), quietServices());
  QStringList titles;
  for (QAction* menu : window.menuBar()->actions()) titles << menu->text();
  EXPECT_EQ(titles, (QStringList{"Quillary", "File", "Edit", "View", "Array"}));
  QAction* undo = window.action(QStringLiteral("Undo Array Edit"));
  QAction* mute = window.action(QStringLiteral("Mute Selection"));
  ASSERT_TRUE(undo && mute);
  EXPECT_EQ(undo->shortcut(), QKeySequence(QStringLiteral("Ctrl+Z")));
  EXPECT_FALSE(undo->isEnabled());
  EXPECT_FALSE(mute->isEnabled());

  // An edit makes undo possible; the selection enables mute, which toggles each speaker.
  store->selected.set({"a", "b"});
  store->toggleMute("a");
  store->pushUndo("role");
  drainLoop();
  EXPECT_TRUE(undo->isEnabled());
  ASSERT_TRUE(mute->isEnabled());
  mute->trigger();
  drainLoop();
  EXPECT_FALSE(listedDevice(*store, "a").muted);
  EXPECT_TRUE(listedDevice(*store, "b").muted);

  // After the last undo the item is disabled again.
  while (!store->undoStack.get().empty()) {
    undo->trigger();
    drainLoop();
  }
  EXPECT_FALSE(undo->isEnabled());

  // The tray menu is built even without a tray host.
  ASSERT_NE(window.trayMenu(), nullptr);
  EXPECT_EQ(window.trayMenu()->actions().first()->text(), QStringLiteral("Start Array"));
  EXPECT_EQ(window.trayMenu()->actions().last()->text(), QStringLiteral("Quit Quillary"));
}
