#include "platform/UdpSendBatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/UdpSocket.hpp"

namespace {

std::vector<uint8_t> batchBytes(const std::string& s) { return {s.begin(), s.end()}; }

// Every datagram waiting on s (each waited for up to the socket's time-out), as text.
std::vector<std::string> drainBatch(const UdpSocket& s, std::size_t count) {
  std::vector<std::string> got;
  std::array<uint8_t, 256> buf;
  while (got.size() < count) {
    const auto n = s.receive(buf);
    if (!n) break;
    got.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
  return got;
}

}  // namespace

// Datagrams to two receivers leave in the order they were added, each whole; one the system
// refuses (larger than a datagram can be) is counted and skipped, and those after it still go.
TEST(UdpSendBatch, SendsInOrderAndSkipsOnlyWhatTheSystemRefuses) {
  auto a = UdpSocket::bound(UdpAddress::loopback(0));
  auto b = UdpSocket::bound(UdpAddress::loopback(0));
  auto out = UdpSocket::open();
  ASSERT_TRUE(a && b && out);
  a->setReceiveTimeout(500'000);
  b->setReceiveTimeout(500'000);
  const sockaddr_in toA = a->localAddress()->toSockaddr(), toB = b->localAddress()->toSockaddr();

  std::vector<std::vector<uint8_t>> payloads;
  for (int i = 0; i < 6; ++i) payloads.push_back(batchBytes("datagram " + std::to_string(i)));
  const std::vector<uint8_t> tooLarge(70'000, 0x55);

  UdpSendBatch batch;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(batch.add(i % 2 ? toB : toA, payloads[std::size_t(i)]));
    if (i == 2) {
      ASSERT_TRUE(batch.add(toA, tooLarge));
    }
  }
  EXPECT_EQ(batch.size(), 7);
  EXPECT_EQ(batch.send(out->fd()), 1);
  EXPECT_EQ(batch.size(), 0);
  EXPECT_EQ(drainBatch(*a, 3), (std::vector<std::string>{"datagram 0", "datagram 2", "datagram 4"}));
  EXPECT_EQ(drainBatch(*b, 3), (std::vector<std::string>{"datagram 1", "datagram 3", "datagram 5"}));

  // A full batch takes no more; every datagram of a closed socket is refused.
  for (int i = 0; i < UdpSendBatch::kCapacity; ++i) ASSERT_TRUE(batch.add(toA, payloads[0]));
  EXPECT_TRUE(batch.full());
  EXPECT_FALSE(batch.add(toA, payloads[0]));
  EXPECT_EQ(batch.send(-1), UdpSendBatch::kCapacity);
  EXPECT_EQ(batch.size(), 0);
}
