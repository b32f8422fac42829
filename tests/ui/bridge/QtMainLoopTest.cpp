#include <gtest/gtest.h>

#include <QCoreApplication>
#include <csignal>
#include <memory>

#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/bridge/QtMainLoop.hpp"

// The backend of the conformance suite (its name ends each suite test's name).
struct QtMainLoopBackend {
  using Loop = QtMainLoop;
  static std::unique_ptr<QtMainLoop> manual() {
    uiApplication();
    return std::make_unique<QtMainLoop>(QtMainLoop::ClockKind::manual);
  }
  static void advance(QtMainLoop& loop, double seconds) { loop.advance(seconds); }
  static void drain(QtMainLoop& loop) { loop.drain(); }
  static void setWallClock(QtMainLoop& loop, std::chrono::system_clock::time_point date) { loop.setWallClock(date); }
  static void quitAndRun(QtMainLoop& loop) {
    loop.post([] { QCoreApplication::quit(); });
    QCoreApplication::exec();  // returns after the quit; aboutToQuit runs the observers
  }
};

#include "support/MainLoopConformance.inc"
INSTANTIATE_TYPED_TEST_SUITE_P(MainLoopConformance, MainLoopConformance, QtMainLoopBackend);

// Posted work goes through Qt's queue: a timer's post runs before the next timer fires.
TEST(QtMainLoop, ManualAdvanceRunsPostedWorkBetweenTimers) {
  uiApplication();
  QtMainLoop loop(QtMainLoop::ClockKind::manual);
  std::vector<std::string> order;
  loop.after(1.0, [&] {
    order.push_back("t1");
    loop.post([&] { order.push_back("post@" + std::to_string(loop.now())); });
  });
  loop.after(2.0, [&] { order.push_back("t2"); });
  loop.advance(3.0);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "t1");
  EXPECT_EQ(order[1].substr(0, 8), "post@1.0");
  EXPECT_EQ(order[2], "t2");
}

// The host clock wakes on Qt's event loop; a timer scheduled from another thread fires too.
TEST(QtMainLoop, HostClockTimersFireOnTheGuiThread) {
  uiApplication();
  QtMainLoop loop;
  bool fromThread = false, onGui = false, early = false;
  loop.after(0.02, [&] { early = true; });
  std::thread([&] { loop.after(0.05, [&] { fromThread = true; onGui = loop.isLoopThread(); }); }).join();
  double deadline = loop.now() + 20;
  while (!fromThread && loop.now() < deadline) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(early);
  EXPECT_TRUE(fromThread);
  EXPECT_TRUE(onGui);
}

TEST(QtMainLoop, SigintReachesTheSignalHubHandlerOnTheGuiThread) {
  TempDir dir;
  auto out = dir / "out.txt";
  pid_t pid = ChildProcess::start({QUILLARY_QT_SIGNAL_HELPER_EXE}, out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ChildProcess::waitForText(out, "ready"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = ChildProcess::waitExit(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ChildProcess::readText(out), "ready\nsignal 2 on GUI thread: yes\nwill terminate\n");
}
