// The main window over the real engine on the simulated audio system: the tap plays a tone, the
// built-in speaker is routed, every port of the store is 0 and Qt's loop runs in real time. The
// start item starts and stops the array; "Quit Quillary", and closing the window, end Qt's loop
// through the application's quit, which writes the clean end to the lifecycle log.
#include <gtest/gtest.h>

#include <QAction>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/WindowStart.hpp"
#include "appservices/CrashNotice.hpp"
#include "engine/RealAudioEngine.hpp"
#include "model/CoreAudioDiscovery.hpp"
#include "nodes/NetNodeList.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "store/AppStore.hpp"
#include "support/TempDir.hpp"
#include "support/store/ScriptedReader.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/ChromeBar.hpp"

namespace {

template <class Pred>
bool runUntil(Pred pred, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return pred();
}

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
  uiApplication();
  TempDir dir;
  Settings::setStandard(Settings::inMemory());
  setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
  setenv("QUILLARY_DESKTOP_DIR", (dir / "desktop").c_str(), 1);
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  auto sim = std::make_shared<SimAudioSystem>();
  ASSERT_TRUE(sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::tone(1000, 0.5f)));
  setSharedAudioSystem(sim);
  UiLook look;  // animations end at once

  for (const char* ending : {"Quit Quillary", "close the window"}) {
    QtMainLoop loop(QtMainLoop::ClockKind::host);
    MainLoop::setMain(&loop);
    AppStore::Options o;
    o.remotePort = o.returnPort = o.mirrorPort = o.beaconPort = o.meterPort = 0;
    o.nowPlaying = ScriptedReader::silent();
    auto store = AppStore::make(RealAudioEngine::make(), std::make_shared<CoreAudioDiscovery>(sim), false, o);
    ASSERT_TRUE(runUntil(
        [&] {
          for (const auto& d : store->speakers.get()) {
            if (d.id == SimAudioSystem::kSpeakerUID && d.chans.size() >= 2) return true;
          }
          return false;
        },
        10));
    auto speakers = store->speakers.get();
    for (auto& d : speakers) {
      if (d.id != SimAudioSystem::kSpeakerUID) continue;
      d.chans[0].roles = RoleSet{Role::L};
      d.chans[1].roles = RoleSet{Role::R};
    }
    store->speakers.set(speakers);

    RootView::Services services;
    services.relocationOffer = [] { return true; };  // no Setup sheet over the test
    services.crashNotice = CrashNotice::make(dir / "crashes");
    {
      WindowParts parts(store, nullptr, false, services);
      MainWindow& window = parts.window();
      window.show();
      // The offscreen platform gives no keyboard focus, so the item is triggered as Ctrl+Return would.
      QAction* start = window.action(QStringLiteral("Start Array"));
      ASSERT_NE(start, nullptr);
      ASSERT_TRUE(runUntil([&] { return start->isEnabled(); }, 10)) << store->statusLabel();
      start->trigger();
      ASSERT_TRUE(runUntil([&] { return store->live.get(); }, 10)) << store->statusLabel();
      runUntil([] { return false; }, 0.05);
      EXPECT_EQ(window.rootView()->chromeBar()->startButton()->face().label, "Stop");
      QAction* stop = window.action(QStringLiteral("Stop Array"));
      ASSERT_EQ(stop, start);
      stop->trigger();
      EXPECT_TRUE(runUntil([&] { return !store->live.get(); }, 10));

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
    }
    const std::string last = lastLine(dir / "support" / "lifecycle.log");
    EXPECT_NE(last.find("clean terminate (Cmd-Q / system quit)"), std::string::npos) << ending << ": " << last;
    store.reset();
    loop.drain();
    MainLoop::setMain(nullptr);
  }
  setSharedAudioSystem(nullptr);
  NetNode::setHostsOverride(std::nullopt);
  Settings::setStandard(nullptr);
  unsetenv("QUILLARY_SUPPORT_DIR");
  unsetenv("QUILLARY_DESKTOP_DIR");
}
