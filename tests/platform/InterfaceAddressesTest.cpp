#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>

#include "platform/net/InterfaceAddresses.hpp"
#include "support/TempDir.hpp"

TEST(InterfaceAddresses, TheSystemListHasTheLoopback) {
  auto entries = InterfaceAddresses::systemList();
  ASSERT_TRUE(entries);
  bool found = false;
  for (const auto& e : *entries) {
    if (e.family == AF_INET && e.address == "127.0.0.1") {
      found = true;
      EXPECT_TRUE(e.loopback);
      EXPECT_TRUE(e.up);
      EXPECT_FALSE(e.defaultRoute);
    }
  }
  if (!found) GTEST_SKIP() << "no IPv4 loopback address on this machine";
}

TEST(InterfaceAddresses, DefaultRouteAndPhysicalReaders) {
  TempDir dir;
  {
    std::ofstream route(dir / "route");
    route << "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
          << "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\n"
          << "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n"
          << "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n"
          << "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\n";
  }
  EXPECT_EQ(InterfaceAddresses::defaultRouteInterface(dir / "route"), "enp3s0");
  EXPECT_EQ(InterfaceAddresses::defaultRouteInterface(dir / "missing"), std::nullopt);

  std::filesystem::create_directories(dir / "net/enp3s0/device");
  std::filesystem::create_directories(dir / "net/docker0");
  EXPECT_TRUE(InterfaceAddresses::isPhysical("enp3s0", dir / "net"));
  EXPECT_FALSE(InterfaceAddresses::isPhysical("docker0", dir / "net"));
  for (const char* odd : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(InterfaceAddresses::isPlainInterfaceName(odd)) << odd;
    EXPECT_FALSE(InterfaceAddresses::isPhysical(odd, dir / "net")) << odd;
  }
}
