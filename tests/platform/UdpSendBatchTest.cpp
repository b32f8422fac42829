#include "platform/UdpSendBatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "UdpDrain.hpp"
#include "platform/UdpSocket.hpp"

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
  for (int i = 0; i < 6; ++i) payloads.push_back(UdpDrain::bytes("datagram " + std::to_string(i)));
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
  EXPECT_EQ(UdpDrain::datagrams(*a, 3), (std::vector<std::string>{"datagram 0", "datagram 2", "datagram 4"}));
  EXPECT_EQ(UdpDrain::datagrams(*b, 3), (std::vector<std::string>{"datagram 1", "datagram 3", "datagram 5"}));

  // A full batch takes no more; every datagram of a closed socket is refused.
  for (int i = 0; i < UdpSendBatch::kCapacity; ++i) ASSERT_TRUE(batch.add(toA, payloads[0]));
  EXPECT_TRUE(batch.full());
  EXPECT_FALSE(batch.add(toA, payloads[0]));
  EXPECT_EQ(batch.send(-1), UdpSendBatch::kCapacity);
  EXPECT_EQ(batch.size(), 0);
}

// Runs of equal datagrams to one receiver (a stream's packets and copies) arrive as the same
// datagrams in the same order, between datagrams of other lengths, whether the system cuts a
// run itself or (on a socket without UDP checksums, which it cannot segment for) the batch
// falls back to sending them one by one; nothing is refused either way.
TEST(UdpSendBatch, RunsOfEqualDatagramsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    bool withoutChecksums;
    bool segmentsAfter;
  };
  for (const Case& c : {Case{"segmented", false, true}, Case{"one by one", true, false}}) {
    SCOPED_TRACE(c.name);
    auto in = UdpSocket::bound(UdpAddress::loopback(0));
    auto out = UdpSocket::open();
    ASSERT_TRUE(in && out);
    in->setReceiveTimeout(500'000);
    if (c.withoutChecksums) {
      int on = 1;
      ASSERT_EQ(::setsockopt(out->fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    const sockaddr_in to = in->localAddress()->toSockaddr();
    // Twelve of one length, one shorter, then five more of the first length.
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::string> expected;
    for (int i = 0; i < 18; ++i) {
      std::string text = i == 12 ? "short" : "equal-length datagram " + std::to_string(10 + i);
      payloads.push_back(UdpDrain::bytes(text));
      expected.push_back(text);
    }
    UdpSendBatch batch;
    for (int round = 0; round < 2; ++round) {
      for (const auto& p : payloads) ASSERT_TRUE(batch.add(to, p));
      EXPECT_EQ(batch.send(out->fd()), 0);
      EXPECT_EQ(UdpDrain::datagrams(*in, expected.size()), expected);
    }
    EXPECT_EQ(batch.segments(), c.segmentsAfter);
  }
}
