// The Wi-Fi link relay of the benches over loopback: datagrams reach the node and its answers come
// back to each client through the relay, delayed by the profile; a stall holds both ways and then
// delivers in order. (Real sockets and the real clock: each case waits well under a second.)
#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostClock.hpp"
#include "platform/UdpSendBatch.hpp"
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
// answers (index, and µs after the first send) until all have come back, or 20 s after the last
// send (a relay that lost one; the wait is on the answers, since on a loaded machine the relay and
// the echo may be held off the processor for far longer than the link's delays).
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
    if (got.size() >= std::size_t(count) || nowUs > count * 2000 + 20'000'000) break;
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

// The relay says how its threads run: pinned to a processor the test may use, real-time when the
// process may ask for it, and what it could not get otherwise.
TEST(link_relay, SaysHowItsThreadsRun) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  EchoNode node;
  WifiLinkProfile p;
  p.name = "clean";
  LinkRelay relay(node.address(), p, 1, 100);
  relay.pinTo(cpu);
  ASSERT_TRUE(relay.start());
  ASSERT_EQ(exchange(relay, 2).size(), 2u);  // both threads have begun
  const std::string said = relay.scheduling();
  std::printf("the relay runs %s\n", said.c_str());
  EXPECT_NE(said.find(" on CPU " + std::to_string(cpu)), std::string::npos) << said;
  const bool realTime = said.starts_with("real-time (SCHED_FIFO 70)");
  EXPECT_TRUE(realTime || said.starts_with("normal priority: real-time refused (errno ")) << said;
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

// The host's sender sends a stream's run of equal datagrams in one segmented send; the kernel
// stamps their arrival alike, and each stamp is moved to host time on its own, so they come a
// little apart either way. A link without delay still passes them in the order they were sent
// (out of order, a node takes each original that comes after a later one for a healed hole).
TEST(link_relay, ARunOfOneSegmentedSendLeavesInTheOrderItCame) {
  auto node = *UdpSocket::bound(UdpAddress::loopback(0));
  LinkRelay relay(*node.localAddress(), *wifiLinkProfile("clean"), 1, 100);
  ASSERT_TRUE(relay.start());
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> received{0};
  std::vector<int> got;  // the reader's until it is joined
  std::thread reader([&] {
    node.setReceiveTimeout(20'000);
    std::array<uint8_t, 512> buffer{};
    while (!stop.load())
      while (auto n = node.receive(buffer)) {
        uint16_t index;
        std::memcpy(&index, buffer.data(), sizeof index);
        got.push_back(index);
        received.fetch_add(1);
      }
  });
  auto sender = UdpSocket::open();
  const sockaddr_in to = relay.address().toSockaddr();
  std::vector<std::array<uint8_t, 400>> datagrams(600);
  UdpSendBatch batch;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const uint16_t index = uint16_t(i);
    std::memcpy(datagrams[i].data(), &index, sizeof index);
    batch.add(to, datagrams[i]);
    if (i % 3 == 2) {
      batch.send(sender->fd());
      ::usleep(500);
    }
  }
  // Waits for all of them (at most 20 s: on a loaded machine the relay's threads may be held off
  // the processor for a while).
  for (int waited = 0; received.load() < datagrams.size() && waited < 4000; ++waited) ::usleep(5000);
  stop.store(true);
  reader.join();
  ASSERT_EQ(got.size(), datagrams.size());
  int outOfOrder = 0;
  for (std::size_t i = 1; i < got.size(); ++i) outOfOrder += got[i] < got[i - 1] ? 1 : 0;
  EXPECT_EQ(outOfOrder, 0);
}
