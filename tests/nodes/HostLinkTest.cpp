// The host's primary link (reader and 30-second cache), a node's link transport and the busy
// detector.
#include <gtest/gtest.h>

#include <fstream>

#include "LinkRulesFixture.hpp"
#include "nodes/link/Transport.hpp"
#include "nodes/host/LoadWatch.hpp"
#include "nodes/host/Uplink.hpp"
#include "support/TempDir.hpp"

using NetNode::Entry;
using link_tier_Rules = LinkRulesFixture;

namespace {

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

const char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string route(const std::string& iface, const std::string& dest, const std::string& flags,
                  int metric, const std::string& mask = "00000000") {
  return iface + "\t" + dest + "\t0100A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" +
         mask + "\t0\t0\t0\n";
}

// A fake /proc/net/route and /sys/class/net with a wired eth0, a wireless wlan0, a bridge br0
// (Ethernet type, no device) and a tunnel tun0.
struct FakeNet {
  TempDir dir;
  std::filesystem::path routeFile = dir / "route";
  std::filesystem::path sys = dir / "net";
  FakeNet() {
    writeFile(sys / "eth0" / "type", "1\n");
    std::filesystem::create_directories(sys / "eth0" / "device");
    writeFile(sys / "wlan0" / "type", "1\n");
    std::filesystem::create_directories(sys / "wlan0" / "device");
    std::filesystem::create_directories(sys / "wlan0" / "wireless");
    writeFile(sys / "br0" / "type", "1\n");
    writeFile(sys / "tun0" / "type", "65534\n");
  }
  std::optional<std::string> probe(const std::string& routes) {
    writeFile(routeFile, kRouteHeader + routes);
    return NetNode::probeHostUplink(routeFile, sys);
  }
};

}  // namespace

TEST(link_tier_HostUplink, ReadsTheDefaultRouteInterface) {
  FakeNet net;
  EXPECT_EQ(net.probe(route("eth0", "00000000", "0003", 100)), "Ethernet");
  EXPECT_EQ(net.probe(route("wlan0", "00000000", "0003", 600)), "Wi-Fi");
  // The lowest metric among up default routes wins; other destinations and down routes don't count.
  EXPECT_EQ(net.probe(route("eth0", "0000A8C0", "0001", 1, "00FFFFFF") +
                      route("wlan0", "00000000", "0003", 600) + route("eth0", "00000000", "0002", 5) +
                      route("eth0", "00000000", "0003", 700)),
            "Wi-Fi");
  EXPECT_EQ(net.probe(route("br0", "00000000", "0003", 0)), std::nullopt);
  EXPECT_EQ(net.probe(route("tun0", "00000000", "0003", 0)), std::nullopt);
  EXPECT_EQ(net.probe(route("gone0", "00000000", "0003", 0)), std::nullopt);
  EXPECT_EQ(net.probe(route("..", "00000000", "0003", 0)), std::nullopt);
  EXPECT_EQ(net.probe(""), std::nullopt);
  EXPECT_EQ(NetNode::probeHostUplink(net.dir / "missing", net.sys), std::nullopt);
}

TEST(link_tier_HostUplink, CacheReadsTheSystemAtMostEvery30Seconds) {
  double now = 1000;
  int reads = 0;
  std::optional<std::string> answer = "Wi-Fi";
  NetNode::UplinkCache cache([&] { ++reads; return answer; }, [&] { return now; });
  EXPECT_EQ(cache.get(), "Wi-Fi");
  now += 10;
  answer = "Ethernet";
  EXPECT_EQ(cache.get(), "Wi-Fi");
  EXPECT_EQ(reads, 1);
  now += 21;  // 31 s after the read
  EXPECT_EQ(cache.get(), "Ethernet");
  EXPECT_EQ(reads, 2);
  // An unknown reading is cached the same way.
  answer = std::nullopt;
  now += 30;
  EXPECT_EQ(cache.get(), std::nullopt);
  answer = "Wi-Fi";
  now += 29;
  EXPECT_EQ(cache.get(), std::nullopt);
  EXPECT_EQ(reads, 3);
}

TEST_F(link_tier_Rules, HostUplinkOverrideWins) {
  NetNode::setHostUplinkOverride("Ethernet");
  EXPECT_EQ(NetNode::hostUplink(), "Ethernet");
}

TEST_F(link_tier_Rules, LinkTransportFromPollerThenLoopbackHost) {
  useNodes({Entry("net:local", "127.0.0.1", "Local"), Entry("net:lh", "localhost", "LH"),
            Entry("net:v6", "::1", "V6"), Entry("net:far", "10.0.0.9", "Far")});
  const NetNode::ProbeFacts none{}, wired{"Ethernet", std::nullopt};
  EXPECT_EQ(NetNode::linkTransport("net:local", none), "loopback");
  EXPECT_EQ(NetNode::linkTransport("net:lh", none), "loopback");
  EXPECT_EQ(NetNode::linkTransport("net:v6", none), "loopback");
  EXPECT_EQ(NetNode::linkTransport("net:far", none), std::nullopt);
  EXPECT_EQ(NetNode::linkTransport("net:unlisted", none), std::nullopt);
  EXPECT_EQ(NetNode::linkTransport("net:local", wired), "Ethernet");
  EXPECT_EQ(NetNode::linkTransport("net:far", NetNode::ProbeFacts{"Wi-Fi", 12.0}), "Wi-Fi");
}

TEST(link_tier_LoadWatch, BusyAfter30SecondsOverQuietAfter5MinutesUnder) {
  NetNode::LoadWatch w;
  // A load of 9 on 8 cores: quiet for 29 s, busy at 30 s.
  for (int t = 0; t < 30; ++t) EXPECT_FALSE(w.sample(9, 8, t)) << t;
  EXPECT_TRUE(w.sample(9, 8, 30));
  // A load between 6 and 8 keeps it busy.
  for (int t = 31; t < 400; t += 10) EXPECT_TRUE(w.sample(7, 8, t));
  // 5.9 without a break for 300 s releases it; a spike to 6.5 in between restarts the clock.
  const double q0 = 400;
  for (int s = 0; s <= 200; s += 10) EXPECT_TRUE(w.sample(5.9, 8, q0 + s));
  EXPECT_TRUE(w.sample(6.5, 8, q0 + 210));
  const double q1 = q0 + 220;
  for (int s = 0; s < 300; s += 10) EXPECT_TRUE(w.sample(5.9, 8, q1 + s));
  EXPECT_FALSE(w.sample(5.9, 8, q1 + 300));
  EXPECT_FALSE(w.busy);
}

TEST(link_tier_LoadWatch, ShortSpikesNeverAndZeroCoresMeanOne) {
  NetNode::LoadWatch w;
  for (int round = 0; round < 5; ++round) {
    const double t0 = round * 60.0;
    for (int s = 0; s < 10; ++s) EXPECT_FALSE(w.sample(12, 8, t0 + s));  // a 10-second spike
    EXPECT_FALSE(w.sample(2, 8, t0 + 10));
  }
  NetNode::LoadWatch z;
  EXPECT_FALSE(z.sample(1.5, 0, 0));
  EXPECT_TRUE(z.sample(1.5, 0, 30));  // threshold 1
  NetNode::LoadWatch n;
  EXPECT_FALSE(n.sample(1.5, -2, 0));
  EXPECT_TRUE(n.sample(1.5, -2, 30));
}

TEST_F(link_tier_Rules, SharedDetectorAndBusyOverride) {
  EXPECT_FALSE(NetNode::hostBusy());
  NetNode::feedLoadWatch(20, 4, 0);
  EXPECT_TRUE(NetNode::feedLoadWatch(20, 4, 31));
  EXPECT_TRUE(NetNode::hostBusy());
  NetNode::setHostBusyOverride(false);
  EXPECT_FALSE(NetNode::hostBusy());
  EXPECT_GE(NetNode::activeProcessorCount(), 1);
}
