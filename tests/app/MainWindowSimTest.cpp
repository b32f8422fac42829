// The main window over the real engine on the simulated audio system: the tap plays a tone, the
// built-in speaker is routed, every port of the store is 0 and Qt's loop runs in real time. The
// start item starts and stops the array; "Quit Quillary", and closing the window, end Qt's loop
// through the application's quit, which writes the clean end to the lifecycle log. A fresh start
// reaches sound the way a new user gets there: Setup opens, closing it arranges the speakers
// found, and Start plays.
#include <gtest/gtest.h>

#include <QAction>
#include <QTimer>
#include <cstdlib>
#include <fstream>

#include <QDialog>
#include <QTest>

#include "app/WindowStart.hpp"
#include "appservices/CrashNotice.hpp"
#include "setup/SetupRowView.hpp"
#include "setup/SetupView.hpp"
#include "support/ui/SimArray.hpp"
#include "ui/chrome/ChromeBar.hpp"

namespace {

std::string lastLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace

TEST(MainWindowSim, StartStopAndQuitOverTheSimulatedSystem) {
  // Before the array's loop is made: the loop joins the application's aboutToQuit when it is made.
  uiApplication();
  for (const char* ending : {"Quit Quillary", "close the window"}) {
    SimArray array;  // Qt's loop on the host clock, its own will-terminate for each ending
    ASSERT_TRUE(array.tapFed);
    ASSERT_TRUE(array.routeBuiltIn());
    auto& store = array.store;
    const std::filesystem::path lifecycle = std::filesystem::path(std::getenv("QUILLARY_SUPPORT_DIR")) / "lifecycle.log";

    RootView::Services services;
    services.relocationOffer = [] { return true; };  // no Setup sheet over the test
    services.crashNotice = CrashNotice::make(lifecycle.parent_path() / "crashes");
    WindowParts parts(store, nullptr, false, services);
    MainWindow& window = parts.window();
    window.show();
    // The offscreen platform gives no keyboard focus, so the item is triggered as Ctrl+Return would.
    QAction* start = window.action(QStringLiteral("Start Array"));
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(runQtUntil([&] { return start->isEnabled(); }, 10)) << store->statusLabel();
    start->trigger();
    ASSERT_TRUE(runQtUntil([&] { return store->live.get(); }, 10)) << store->statusLabel();
    runQtUntil([] { return false; }, 0.05);
    EXPECT_EQ(window.rootView()->chromeBar()->startButton()->face().label, "Stop");
    ASSERT_EQ(window.action(QStringLiteral("Stop Array")), start);
    start->trigger();
    EXPECT_TRUE(runQtUntil([&] { return !store->live.get(); }, 10));

    // Qt emits aboutToQuit (the store's will-terminate) only when exec() returns after the quit.
    bool timedOut = false;
    QTimer::singleShot(0, &window, [&] {
      if (std::string(ending) == "Quit Quillary") {
        window.action(QStringLiteral("Quit Quillary"))->trigger();
      } else {
        window.close();
      }
    });
    QTimer::singleShot(20000, &window, [&] {
      timedOut = true;
      QCoreApplication::quit();
    });
    QApplication::exec();
    EXPECT_FALSE(timedOut) << ending;
    const std::string last = lastLine(lifecycle);
    EXPECT_NE(last.find("clean terminate (Ctrl+Q / window closed / system quit)"), std::string::npos)
        << ending << ": " << last;
  }
}

TEST(MainWindowSim, AFreshStartReachesSoundThroughTheSetupSheet) {
  uiApplication();
  SimArray array;  // fresh settings: Setup never done, nothing routed
  ASSERT_TRUE(array.tapFed);
  auto& store = array.store;
  RootView::Services services;
  services.relocationOffer = [] { return false; };
  services.crashNotice = CrashNotice::make(std::filesystem::path(std::getenv("QUILLARY_SUPPORT_DIR")) / "crashes");
  WindowParts parts(store, nullptr, false, services);
  MainWindow& window = parts.window();
  window.show();

  // The first show opens Setup; the array cannot start yet, and the phone is told why.
  ASSERT_TRUE(runQtUntil([&] { return window.rootView()->setupSheet() != nullptr; }, 10));
  QAction* start = window.action(QStringLiteral("Start Array"));
  ASSERT_NE(start, nullptr);
  EXPECT_FALSE(start->isEnabled());
  EXPECT_EQ(store->remoteSnapshot(false)["startHelp"],
            "Route at least one channel first \u2014 speakers are routed in Quillary\u2019s window on the computer");

  // The user waits for the sheet to list the speaker, then presses its footer pill.
  auto* sheet = window.rootView()->setupSheet()->findChild<SetupView*>();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(runQtUntil(
      [&] {
        for (const auto& d : store->speakers.get()) {
          if (d.id == SimAudioSystem::kSpeakerUID && d.chans.size() >= 2) return true;
        }
        return false;
      },
      10));
  QTest::mouseClick(sheet->footerPill(), Qt::LeftButton);
  ASSERT_TRUE(runQtUntil([&] { return window.rootView()->setupSheet() == nullptr; }, 10));
  EXPECT_GE(store->routedCount(), 1) << "closing Setup arranges the speakers found";

  // The waits end as soon as the state is reached; their bounds leave room for a sanitizer tree.
  ASSERT_TRUE(runQtUntil([&] { return start->isEnabled(); }, 30)) << store->statusLabel();
  EXPECT_EQ(store->remoteSnapshot(false)["startHelp"], "");
  start->trigger();
  ASSERT_TRUE(runQtUntil([&] { return store->live.get(); }, 30)) << store->statusLabel();
  start->trigger();
  EXPECT_TRUE(runQtUntil([&] { return !store->live.get(); }, 30));
}
