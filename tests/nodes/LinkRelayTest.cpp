// The Wi-Fi link relay of the benches over loopback: datagrams reach the node and its answers come
// back to each client through the relay, delayed by the profile; a stall holds both ways and then
// delivers in order. (Real sockets and the real clock: each case waits well under a second.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostClock.hpp"
#include "platform/UdpSocket.hpp"
#include "support/LinkRelay.hpp"

namespace {

// A node that answers every datagram with the same bytes, on its own thread.
struct EchoNode {
  UdpSocket socket = *UdpSocket::bound(UdpAddress::loopback(0));
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    socket.setReceiveTimeout(20'000);
    std::array<uint8_t, 256> buffer{};
    while (!stop.load()) {
      UdpAddress from;
      if (auto n = socket.receive(buffer, &from)) socket.sendTo(from, {buffer.data(), *n});
    }
  }};
  ~EchoNode() {
    stop.store(true);
    thread.join();
  }
  UdpAddress address() const { return *socket.localAddress(); }
};

// Sends count datagrams (their index as one byte) 2 ms apart through the relay and gathers the
// answers (index, and µs after the first send) until 300 ms after the last send.
std::vector<std::pair<int, double>> exchange(const LinkRelay& relay, int count) {
  auto client = UdpSocket::open();
  client->setReceiveTimeout(1000);
  std::vector<std::pair<int, double>> got;
  const uint64_t start = HostClock::now();
  std::array<uint8_t, 16> buffer{};
  for (int i = 0;; ++i) {
    const double nowUs = HostClock::toMicros(HostClock::now() - start);
    if (i < count * 2 && i % 2 == 0) {
      const uint8_t byte = uint8_t(i / 2);
      client->sendTo(relay.address(), {&byte, 1});
    }
    while (auto n = client->receiveNow(buffer)) got.emplace_back(int(buffer[0]), nowUs);
    if (nowUs > count * 2000 + 300'000) break;
    ::usleep(1000);
  }
  return got;
}

}  // namespace

TEST(link_relay, PassesDatagramsBothWaysWithTheProfilesDelay) {
  EchoNode node;
  WifiLinkProfile p;
  p.name = "delay";
  p.baseDelayUs = 20'000;
  LinkRelay relay(node.address(), p, 1, 100);
  ASSERT_TRUE(relay.start());
  const auto got = exchange(relay, 10);
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, int(i)) << "in order";
    EXPECT_GE(got[i].second, double(i) * 2000 + 40'000) << "20 ms each way";
  }
  EXPECT_EQ(relay.counts(0).delivered, 10);
  EXPECT_EQ(relay.counts(1).delivered, 10);
}

TEST(link_relay, AStallHoldsBothWaysAndDeliversInOrder) {
  EchoNode node;
  WifiLinkProfile p;
  p.name = "stall";
  p.stallUs = 100'000;
  p.stallEveryUs = 10e6;
  LinkRelay relay(node.address(), p, 1, 0.01);  // from 10 ms after the start for 100 ms
  ASSERT_TRUE(relay.start());
  const auto got = exchange(relay, 40);
  ASSERT_EQ(got.size(), 40u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, int(i));
  // What was sent during the stall came back at its end, together.
  EXPECT_GE(got[10].second, 80'000);
  const auto stalls = relay.stallsBetween(0, HostClock::now());
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].second - stalls[0].first, 100'000'000u);
}
