#include "platform/UdpSendRing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "UdpDrain.hpp"
#include "platform/UdpSocket.hpp"

namespace {

struct Receiver {
  UdpSocket in;
  sockaddr_in to{};
};

Receiver receiver() {
  Receiver r{*UdpSocket::bound(UdpAddress::loopback(0)), {}};
  r.in.setReceiveTimeout(500'000);
  r.to = r.in.localAddress()->toSockaddr();
  return r;
}

#define REQUIRE_RING(ring)                                                          \
  std::string why;                                                                  \
  auto ring = UdpSendRing::open(&why);                                              \
  if (!ring) GTEST_SKIP() << "this system offers no send ring: " << why

}  // namespace

// The batches of three sockets leave in one system call, each socket's datagrams in order
// (equal runs segmented, others one by one). A datagram the system refuses (too large) is
// counted for its own batch only, and the batch's datagrams after it, which the ring then did
// not issue, follow in order in calls of their own; a socket the system cannot segment for (no
// UDP checksums) sends its batch again one by one in one call, and nothing is lost. An empty
// ring makes no call.
TEST(UdpSendRing, BatchesOfManySocketsLeaveInOneCall) {
  REQUIRE_RING(ring);
  EXPECT_EQ(ring->submit(), 0);
  struct Case {
    const char* name;
    bool tooLarge;         // one datagram larger than a datagram can be, in the middle
    bool withoutChecksums; // the sending socket cannot segment
    int refused;
    int ownCalls;          // calls the batch made beyond the ring's one
  };
  const std::vector<Case> cases{
      {"a segmented run between others", false, false, 0, 0},
      // After the refused one: a run of three, then a short datagram, then a run of three.
      {"one too large refused", true, false, 1, 3},
      {"cannot segment: one by one", false, true, 0, 1},
  };
  std::vector<Receiver> receivers;
  std::vector<UdpSocket> outs;
  std::vector<UdpSendBatch> batches(cases.size());
  std::vector<std::vector<std::vector<uint8_t>>> payloads(cases.size());
  std::vector<std::vector<std::string>> expected(cases.size());
  const std::vector<uint8_t> tooLarge(70'000, 0x55);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    receivers.push_back(receiver());
    outs.push_back(*UdpSocket::openNonBlocking());
    if (cases[c].withoutChecksums) {
      int on = 1;
      ASSERT_EQ(::setsockopt(outs.back().fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    for (int i = 0; i < 10; ++i) {
      const std::string text = i == 6 ? "short " + std::to_string(c) : "equal datagram " + std::to_string(c) + "/" + std::to_string(10 + i);
      payloads[c].push_back(UdpDrain::bytes(text));
      expected[c].push_back(text);
    }
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (std::size_t i = 0; i < payloads[c].size(); ++i) {
      ASSERT_TRUE(batches[c].add(receivers[c].to, payloads[c][i]));
      if (cases[c].tooLarge && i == 2) {
        ASSERT_TRUE(batches[c].add(receivers[c].to, tooLarge));
      }
    }
    ASSERT_TRUE(ring->add(batches[c], outs[c].fd()));
  }
  EXPECT_EQ(ring->batches(), 3);
  EXPECT_EQ(ring->submit(), 1 + 3 + 1);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    EXPECT_EQ(ring->refusedOf(int(c)), cases[c].refused);
    EXPECT_EQ(batches[c].lastCalls(), cases[c].ownCalls);
    EXPECT_EQ(batches[c].size(), 0);
    EXPECT_EQ(batches[c].segments(), !cases[c].withoutChecksums);
    EXPECT_EQ(UdpDrain::datagrams(receivers[c].in, expected[c].size()), expected[c]);
  }
}

// A closed socket refuses its batch whole, counted for it alone; the ring takes no more batches
// than it has room for and is empty again after a submit.
TEST(UdpSendRing, RefusalsStayWithTheirBatchAndRoomIsBounded) {
  REQUIRE_RING(ring);
  Receiver r = receiver();
  auto out = UdpSocket::openNonBlocking();
  const auto bytes = UdpDrain::bytes("to a closed socket");
  const auto through = UdpDrain::bytes("through");
  UdpSendBatch closed, open;
  for (int i = 0; i < 3; ++i) closed.add(r.to, bytes);
  open.add(r.to, through);
  ASSERT_TRUE(ring->add(closed, -1));
  ASSERT_TRUE(ring->add(open, out->fd()));
  EXPECT_EQ(ring->submit(), 1);
  EXPECT_EQ(ring->refusedOf(0), 3);
  EXPECT_EQ(ring->refusedOf(1), 0);
  EXPECT_EQ(UdpDrain::datagrams(r.in, 1), std::vector<std::string>{"through"});

  std::vector<UdpSendBatch> many(UdpSendRing::kMaxBatches + 1);
  for (auto& b : many) b.add(r.to, bytes);
  for (int i = 0; i < UdpSendRing::kMaxBatches; ++i) ASSERT_TRUE(ring->add(many[std::size_t(i)], out->fd()));
  EXPECT_FALSE(ring->add(many.back(), out->fd()));
  EXPECT_EQ(ring->submit(), 1);
  EXPECT_TRUE(ring->add(many.back(), out->fd()));
  EXPECT_EQ(ring->submit(), 1);
  EXPECT_EQ(UdpDrain::datagrams(r.in, std::size_t(UdpSendRing::kMaxBatches + 1)).size(), std::size_t(UdpSendRing::kMaxBatches + 1));
}
