#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/NameResolver.hpp"
#include "platform/net/MdnsLookup.hpp"

namespace {

struct Calls {
  std::vector<std::string> mdns;
  std::vector<std::string> system;
};

}  // namespace

TEST(MdnsLookup, LocalNamesGoToMdnsFirstThenToTheSystem) {
  Calls calls;
  std::optional<uint32_t> mdnsAnswer;
  NameResolver::setSources(
      [&](const std::string& host) {
        calls.mdns.push_back(host);
        return mdnsAnswer;
      },
      [&](const std::string& host) -> std::optional<uint32_t> {
        calls.system.push_back(host);
        return 0x0a000007u;
      });

  mdnsAnswer = 0xc0a80105u;
  EXPECT_EQ(NameResolver::lookupIPv4("kitchen-pi.local"), 0xc0a80105u);
  EXPECT_EQ(NameResolver::lookupIPv4("KITCHEN-PI.LOCAL."), 0xc0a80105u);
  EXPECT_EQ(calls.mdns, (std::vector<std::string>{"kitchen-pi.local", "KITCHEN-PI.LOCAL"}));
  EXPECT_TRUE(calls.system.empty());

  mdnsAnswer.reset();
  EXPECT_EQ(NameResolver::lookupIPv4("kitchen-pi.local"), 0x0a000007u);
  EXPECT_EQ(calls.system, (std::vector<std::string>{"kitchen-pi.local"}));

  calls = {};
  EXPECT_EQ(NameResolver::lookupIPv4("pi.lan"), 0x0a000007u);
  EXPECT_EQ(NameResolver::lookupIPv4("10.0.0.7"), 0x0a000007u);
  EXPECT_EQ(NameResolver::lookupIPv4("local"), 0x0a000007u);
  EXPECT_EQ(NameResolver::lookupIPv4("notlocal"), 0x0a000007u);
  EXPECT_TRUE(calls.mdns.empty());
  NameResolver::setSources(std::nullopt, std::nullopt);
}

TEST(MdnsLookup, NoDaemonAnswersNoneAtOnceAndSaysSoOnce) {
  // In a child whose system bus cannot be reached, with its standard error captured.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    const auto begin = std::chrono::steady_clock::now();
    const bool none = !MdnsLookup::lookupIPv4("kitchen-pi.local") && !MdnsLookup::lookupIPv4("other.local");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::_exit(!none ? 2 : seconds >= MdnsLookup::kLookupTimeout ? 3 : 0);
  }
  ::close(pipeFds[1]);
  std::string log;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) log.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: an answer without a daemon; 3: waited for the time-out";
  std::size_t lines = 0;
  for (std::size_t at = log.find("no mDNS look-ups"); at != std::string::npos; at = log.find("no mDNS look-ups", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}
