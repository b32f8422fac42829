#include <gtest/gtest.h>

#include "platform/NameResolver.hpp"

TEST(name_resolver, InstalledTableAnswersAndTheSystemResolverComesBack) {
  NameResolver::setLookup([](const std::string& host) -> std::optional<uint32_t> {
    if (host == "kitchen.local") return 0x0a000105u;
    return std::nullopt;
  });
  EXPECT_EQ(NameResolver::lookupIPv4("kitchen.local"), 0x0a000105u);
  EXPECT_EQ(NameResolver::lookupIPv4("localhost"), std::nullopt);
  NameResolver::setLookup(std::nullopt);
  // The system resolver answers literals and the loopback name without any network.
  EXPECT_EQ(NameResolver::lookupIPv4("127.0.0.1"), 0x7f000001u);
  EXPECT_EQ(NameResolver::lookupIPv4("localhost"), 0x7f000001u);
  EXPECT_EQ(NameResolver::lookupIPv4(""), std::nullopt);
}
