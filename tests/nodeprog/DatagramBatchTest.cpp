// The node's batched receive: every datagram of a batch keeps its own length, source, local
// address and arrival time, in every batch, as a one-at-a-time receive reports them.
#include "nodeprog/DatagramBatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/HostClock.hpp"
#include "platform/UdpSocket.hpp"

namespace {

// The kernel turns arrival stamping on for the whole system from a deferred work item the first
// time a socket asks; until it has run, a datagram is stamped when it is read. Waits until a
// probe comes back stamped at its arrival (at once on a quiet machine).
bool arrivalStampsOn(UdpSocket& rx, UdpSocket& tx) {
  const uint8_t probe[] = {'p'};
  DatagramBatch drain(4, 16);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!tx.sendTo(*rx.localAddress(), probe)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t readAt = HostClock::now();
    const bool stamped = drain.receive(rx.fd()) == 1 && drain.info(0).arrivalHostNs != 0 &&
                         drain.info(0).arrivalHostNs + 10'000'000 < readAt;
    while (drain.receive(rx.fd()) > 0) {
    }
    if (stamped) return true;
  }
  return false;
}

}  // namespace

TEST(node_program_DatagramBatch, EveryDatagramKeepsItsLengthSourceAndArrivalInEveryBatch) {
  constexpr std::size_t kSlot = 2048;
  auto rx = UdpSocket::bound(UdpAddress::loopback(0));
  auto txA = UdpSocket::bound(UdpAddress::loopback(0));
  auto txB = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(rx && txA && txB);
  ASSERT_TRUE(UdpPacketInfo::enable(rx->fd(), true));
  ASSERT_TRUE(arrivalStampsOn(*rx, *txA)) << "the kernel never stamped a datagram at its arrival";

  // 40 datagrams from two sources, of lengths from nothing to beyond a slot (cut to the slot),
  // each marked by its index; read 200 ms after they came, in batches of 16.
  constexpr int kCount = 40;
  std::vector<std::size_t> lengths;
  const uint64_t sendStart = HostClock::now();
  for (int i = 0; i < kCount; ++i) {
    const std::size_t length = i == 0 ? 0 : std::size_t(i % 5 == 0 ? 3000 : 1 + 37 * i);
    std::vector<uint8_t> bytes(length, uint8_t(i));
    ASSERT_TRUE((i % 2 ? *txB : *txA).sendTo(*rx->localAddress(), bytes));
    lengths.push_back(std::min(length, kSlot));
  }
  const uint64_t sendEnd = HostClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  DatagramBatch batch(16, kSlot);
  const uint64_t readAt = HostClock::now();
  std::vector<int> counts;
  int seen = 0;
  for (int count; (count = batch.receive(rx->fd())) > 0;) {
    counts.push_back(count);
    for (int i = 0; i < count; ++i, ++seen) {
      const auto& info = batch.info(i);
      const auto bytes = batch.bytes(i);
      SCOPED_TRACE("datagram " + std::to_string(seen));
      ASSERT_EQ(bytes.size(), lengths[std::size_t(seen)]);
      for (uint8_t b : bytes) ASSERT_EQ(b, uint8_t(seen));
      EXPECT_EQ(info.from.sin_port, htons((seen % 2 ? txB : txA)->localAddress()->port));
      EXPECT_EQ(info.localAddress.s_addr, htonl(0x7f000001u));
      // Arrived while it was sent (a loaded machine may hold the sender off the processor, so
      // the sends are bracketed), not when it was read.
      ASSERT_NE(info.arrivalHostNs, 0u);
      EXPECT_GE(double(info.arrivalHostNs), double(sendStart) - 1e6);
      EXPECT_LT(double(info.arrivalHostNs), double(sendEnd) + 50e6);
      EXPECT_LT(info.arrivalHostNs, readAt - 100'000'000);
    }
  }
  EXPECT_EQ(counts, (std::vector<int>{16, 16, 8}));
  EXPECT_EQ(batch.receive(-1), 0);
}
