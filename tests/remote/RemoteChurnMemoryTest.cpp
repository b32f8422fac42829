// What a churn of connections without the token leaves in the server once it is over: young heads
// from more addresses than the server has slots give way to one another, and every one that has
// gone takes its read deadline with it, so the server's loop holds no more timers than at idle
// (the heartbeat) long before any head deadline could run. A left-behind deadline keeps the
// reader's memory until it fires: a minute of churn piled up a hundred megabytes of them.
#include <fcntl.h>

#include <vector>

#include "remote/RemoteServerHarness.hpp"
#include "remote/SourceAddressSockets.hpp"

namespace {

// Waits (up to a limit that only stops a hang) until the server's loop holds at most count timers.
std::size_t settledTimers(RemoteServer& server, std::size_t count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t now = server.queue().timerCount();
  while (now > count && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = server.queue().timerCount();
  }
  return now;
}

TEST(RemoteChurnMemory, HeadsThatGiveWayOrGoLeaveNoTimerBehind) {
  auto options = testOptions();
  options.headDeadline = 600;  // far beyond the test: only a cancelled deadline is gone
  RemoteHarness h(options);
  const std::size_t idle = settledTimers(*h.server, 1);
  ASSERT_LE(idle, 1u) << "the heartbeat is the only timer of an idle server";

  // Three rounds over 600 addresses, one young head each: beyond the slot count, so heads give
  // way to newcomers; each round's heads close as the next round's open, as churning clients do.
  constexpr int kAddresses = 600, kRounds = 3;
  std::vector<int> fds(kAddresses, -1);
  int opened = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kAddresses; ++i) {
      const int old = fds[i];
      fds[i] = connectFrom("127.63." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), h.server->port());
      if (fds[i] >= 0) {
        ++opened;
        sendAll(fds[i], "GET /state HTTP/1.1\r\n");
      }
      if (old >= 0) ::close(old);
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  ASSERT_GT(opened, kAddresses * kRounds / 2);

  EXPECT_LE(settledTimers(*h.server, idle), idle) << "timers left after " << opened << " young heads";
  // And the server answers as before.
  EXPECT_EQ(statusOf(h.exchange("GET " + h.withToken("/state") + " HTTP/1.1\r\n\r\n")), 200);
}

}  // namespace
