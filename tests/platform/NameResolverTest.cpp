#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/NameResolver.hpp"

namespace {

// Whether the system's hosts table names localhost: a minimal root has no /etc/hosts, and its
// resolver then has no name it answers without a network.
bool hostsNameLocalhost() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(fields >> address) || address.find(':') != std::string::npos) continue;
    while (fields >> name)
      if (name == "localhost") return true;
  }
  return false;
}

}  // namespace

TEST(name_resolver, InstalledTableAnswersAndTheSystemResolverComesBack) {
  NameResolver::setLookup([](const std::string& host) -> std::optional<uint32_t> {
    if (host == "kitchen.local") return 0x0a000105u;
    return std::nullopt;
  });
  EXPECT_EQ(NameResolver::lookupIPv4("kitchen.local"), 0x0a000105u);
  EXPECT_EQ(NameResolver::lookupIPv4("localhost"), std::nullopt);
  EXPECT_EQ(NameResolver::lookupIPv4("127.0.0.1"), std::nullopt);
  NameResolver::setLookup(std::nullopt);
  // The system resolver answers literals without any network, and no name at all.
  EXPECT_EQ(NameResolver::lookupIPv4("127.0.0.1"), 0x7f000001u);
  EXPECT_EQ(NameResolver::lookupIPv4(""), std::nullopt);
  // And the loopback name, from the system's hosts table.
  if (!hostsNameLocalhost())
    GTEST_SKIP() << "/etc/hosts has no IPv4 line naming localhost (a minimal root): the system resolver's "
                    "answer for a name is not checked";
  EXPECT_EQ(NameResolver::lookupIPv4("localhost"), 0x7f000001u);
}
