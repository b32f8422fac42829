/*
 * Checks that an address counts as plainly absent only when it is empty or a single unix path with
 * nothing there; lists, abstract sockets and TCP addresses answer false without regard to whether
 * a bus would answer.
 */
#include "platform/system/BusAddress.hpp"

#include <gtest/gtest.h>

#include "support/PrivateSessionBus.hpp"

TEST(BusAddress, OnlyAUnixPathWithNothingBehindItIsPlainlyAbsent) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const struct {
    std::string address;
    bool absent;
  } cases[] = {
      {"", true},
      {"unix:path=/nonexistent/quillary-bus", true},
      {"unix:path=/nonexistent/quillary-bus,guid=0123", true},
      {"unix:path=", true},
      {bus.address(), false},  // a live bus
      {"unix:path=/nonexistent/quillary-bus;" + bus.address(), false},  // a list is the library's to try
      {"unix:abstract=/tmp/dbus-test", false},
      {"tcp:host=localhost,port=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BusAddress::plainlyAbsent(c.address), c.absent) << c.address;
}
