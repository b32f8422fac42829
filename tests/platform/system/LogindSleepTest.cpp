// The logind sleep watcher against a fake org.freedesktop.login1 on a private bus standing in
// for the system bus: PrepareForSleep(true) reaches willSleep on the main loop and the delay
// inhibitor is released afterwards; PrepareForSleep(false) reaches didWake and a new inhibitor
// is taken. Without a bus nothing is watched.
#include "platform/system/LogindSleep.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <mutex>

#include "platform/RunLoop.hpp"
#include "support/PrivateDbus.hpp"
#include "support/TempDir.hpp"

namespace {

constexpr char kManager[] = "org.freedesktop.login1.Manager";

// The fake logind: Inhibit hands out the write end of a pipe and keeps the read end, so the
// test sees the inhibitor closed when the read end hangs up.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(address);
    connection_->requestName("org.freedesktop.login1");
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
    object_->registerMethod("Inhibit")
        .onInterface(kManager)
        .implementedAs([this](const std::string& what, const std::string&, const std::string&, const std::string& mode) {
          int ends[2];
          EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
          std::lock_guard<std::mutex> lock(mutex_);
          EXPECT_EQ(what, "sleep");
          EXPECT_EQ(mode, "delay");
          readEnds_.push_back(ends[0]);
          return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
        });
    object_->registerSignal("PrepareForSleep").onInterface(kManager).withParameters<bool>();
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~FakeLogind() {
    connection_->leaveEventLoop();
    for (int fd : readEnds_) ::close(fd);
  }
  void prepareForSleep(bool sleeping) { object_->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(sleeping); }
  int inhibitCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(readEnds_.size());
  }
  // True when every copy of inhibitor n's descriptor is closed.
  bool released(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    pollfd p{readEnds_.at(std::size_t(n)), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mutex_;
  std::vector<int> readEnds_;
};

TEST(LogindSleep, SleepAndWakeReachTheMainLoopAndMoveTheInhibitor) {
  TempDir dir;
  PrivateDbus bus(dir.path());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  FakeLogind logind(bus.address());
  RunLoop loop;
  MainLoop::setMain(&loop);

  bool sleptOnLoop = false, wokeOnLoop = false;
  bool heldDuringSleep = false;
  std::shared_ptr<LogindSleep> watcher;
  watcher = LogindSleep::start(
      [&] {
        sleptOnLoop = loop.isLoopThread();
        heldDuringSleep = watcher->holdsInhibitor();
      },
      [&] { wokeOnLoop = loop.isLoopThread(); });
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(watcher->holdsInhibitor());
  ASSERT_EQ(logind.inhibitCalls(), 1);
  EXPECT_FALSE(logind.released(0));

  logind.prepareForSleep(true);
  EXPECT_TRUE(loop.runUntil([&] { return sleptOnLoop && logind.released(0); }, 20));
  EXPECT_TRUE(heldDuringSleep) << "the machine waits until willSleep has run";
  EXPECT_FALSE(watcher->holdsInhibitor());

  logind.prepareForSleep(false);
  EXPECT_TRUE(loop.runUntil([&] { return wokeOnLoop && watcher->holdsInhibitor(); }, 20));
  EXPECT_EQ(logind.inhibitCalls(), 2);
  EXPECT_FALSE(logind.released(1));

  watcher.reset();
  MainLoop::setMain(nullptr);
}

TEST(LogindSleep, NoBusMeansNotWatched) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  RunLoop loop;
  MainLoop::setMain(&loop);
  EXPECT_EQ(LogindSleep::start([] {}, [] {}), nullptr);
  MainLoop::setMain(nullptr);
}

TEST(LogindSleep, BusWithoutLogindMeansNotWatched) {
  TempDir dir;
  PrivateDbus bus(dir.path());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  RunLoop loop;
  MainLoop::setMain(&loop);
  EXPECT_EQ(LogindSleep::start([] {}, [] {}), nullptr);
  MainLoop::setMain(nullptr);
}

}  // namespace
