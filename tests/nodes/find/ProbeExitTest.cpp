// A process that returns from main while node polls are in flight (a plain status query, a keyed
// node's session renewal, a prompt) ends cleanly: main stops the polling first, so no poll runs
// once static destructors and libraries' exit handlers do, and a kick or prompt made after that
// is refused; polling that starts only after the stop is refused from the first kick. Each case
// runs in a child process of its own (the test entry's real main).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nodes/find/Probe.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/trust/Keys.hpp"
#include "platform/ProcessWork.hpp"
#include "platform/Settings.hpp"
#include "platform/Spawn.hpp"
#include "platform/UdpSocket.hpp"

namespace {

// The child's status when a poll touched the probe's clock after main had returned.
constexpr int kPollRanAfterMain = 3;
std::atomic<bool> pollsMainReturned{false};

// Made last in the child, so destroyed first once main has returned (before any other static):
// from then on a poll that reads the probe's clock ends the process with kPollRanAfterMain. It asks
// every probe for a poll once more (each must be refused) and waits for their lines to be idle.
struct PollsAfterMain {
  std::vector<NetNodeProbe*> probes;
  ~PollsAfterMain() {
    pollsMainReturned = true;
    for (auto* p : probes) {
      p->kick();
      p->prompt();
    }
    for (auto* p : probes) p->waitForPolls();
  }
};

}  // namespace

// Run in child processes by the next test.
TEST(node_probe_exit, DISABLED_ChildReturnsFromMainWithPollsInFlight) {
  Settings::setStandard(Settings::inMemory());
  NetNodeProbe::setClock([] {
    if (pollsMainReturned.load()) ::_exit(kPollRanAfterMain);
    return std::chrono::system_clock::now();
  });
  // A node that never answers: every exchange with it waits out its time-out. Left open for the
  // life of the process, so the polls are still waiting when main returns.
  static auto* silent = new UdpSocket(*UdpSocket::bound(UdpAddress::loopback(0)));
  ASSERT_TRUE(silent->localAddress());
  const uint16_t port = silent->localAddress()->port;
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:plain", "127.0.0.1", "Plain", port),
                                                        NetNode::Entry("net:renewed", "127.0.0.1", "Renewed", port),
                                                        NetNode::Entry("net:prompted", "127.0.0.1", "Prompted", port)});
  NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{"net:renewed", std::vector<uint8_t>(32, 0x41)},
                                                                   {"net:prompted", std::vector<uint8_t>(32, 0x42)}});
  auto plain = NetNodeProbe::forNode("net:plain");
  auto renewed = NetNodeProbe::forNode("net:renewed");
  auto prompted = NetNodeProbe::forNode("net:prompted");
  plain->kick();
  renewed->kick();
  prompted->prompt();
  // Each probe's first datagram (a "STAT", a handshake's first message) has reached the node:
  // all three polls wait for an answer now.
  ASSERT_TRUE(silent->setReceiveTimeout(20'000'000));
  std::set<uint16_t> senders;
  std::array<uint8_t, 2048> buffer{};
  while (senders.size() < 3) {
    UdpAddress from{};
    ASSERT_TRUE(silent->receive(buffer, &from)) << "a poll did not reach the node";
    senders.insert(from.port);
  }
  static PollsAfterMain pollsAfterMain;
  pollsAfterMain.probes = {plain.get(), renewed.get(), prompted.get()};
}

// Run in a child process by the next test: the process's work is stopped before the polling has
// ever started; the first kick then makes the poll pool, which is stopped at once, so the kick is
// refused and no poll runs.
TEST(node_probe_exit, DISABLED_ChildStartsPollingAfterTheStop) {
  Settings::setStandard(Settings::inMemory());
  ProcessWork::stop();
  NetNodeProbe::setClock([] {
    ::_exit(kPollRanAfterMain);
    return std::chrono::system_clock::now();
  });
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:late", "127.0.0.1", "Late", 9)});
  auto late = NetNodeProbe::forNode("net:late");
  late->kick();
  late->prompt();
  late->waitForPolls();
}

TEST(node_probe_exit, AProcessEndsCleanlyWhenMainReturnsWithPollsInFlight) {
  constexpr int kChildren = 8;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::vector<pid_t> children;
  for (int k = 0; k < kChildren; ++k) {
    // The last child starts its polling only after the stop.
    const std::string child = k + 1 < kChildren ? "DISABLED_ChildReturnsFromMainWithPollsInFlight"
                                                : "DISABLED_ChildStartsPollingAfterTheStop";
    const pid_t pid = platform::spawnProcess(
        {self.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=node_probe_exit." + child});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  // Generous: each child ends within its polls' time-outs; one that hangs is ended and counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int clean = 0;
  for (std::size_t k = 0; k < children.size(); ++k) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(children[k], &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (got == 0) {
      ::kill(children[k], SIGKILL);
      ::waitpid(children[k], &status, 0);
      ADD_FAILURE() << "child " << k << " did not end";
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++clean;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPollRanAfterMain) {
      ADD_FAILURE() << "child " << k << ": a poll ran after main returned";
    } else {
      ADD_FAILURE() << "child " << k << " ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
                    << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
  }
  EXPECT_EQ(clean, kChildren);
}
