// Datagrams with their local address and arrival time, as the node's receive thread reads them.
#include "platform/UdpPacketInfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "platform/HostClock.hpp"
#include "platform/UdpSocket.hpp"

namespace {

// How far a stamp moved to host time by lead may stand from the instant the kernel took it: half
// the bracket the lead was read in, and a nanosecond for the rounding of the bracket's middle.
double halfBracket(const UdpPacketInfo::WallLeadKeeper& lead) { return double(lead.widthNs()) / 2 + 1; }

// Takes the stamps of stamped sends made by `send`, each within its own send's bracket widened by
// half the lead's bracket, the newest of those waiting (an older stamped send waits 5 ms before
// the first). A bracket alone cannot see a stamp taken a few µs early or late where every bracket
// is wide, as on a loaded core: the whole send (on loopback it delivers the datagram as well) took
// 5.8-6.4 µs at the narrowest of 400 there. So the two sides are found apart: a stamp shifted by
// 5 µs later falls outside the bracket of a send whose stamp lay less than 5 µs before the
// bracket's end, one shifted earlier outside that of a send whose stamp lay less than 5 µs after
// its start; and each side alone is narrow far more often than both on one send. Sends go on until
// both are seen, at most 4000 times (two or three sufficed on a core shared with a busy loop).
template <class Send>
void checkSendStamps(int fd, UdpPacketInfo::WallLeadKeeper& lead, Send send) {
  constexpr double kSeesShiftNs = 5000;
  constexpr int kAttempts = 4000;
  double startSide = 1e18, endSide = 1e18;
  if (!send()) {
    ADD_FAILURE() << "the stamped send was refused";
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int attempt = 0;
  for (; attempt < kAttempts && std::max(startSide, endSide) >= kSeesShiftNs; ++attempt) {
    const uint64_t before = HostClock::now();
    if (!send()) {
      ADD_FAILURE() << "the stamped send was refused";
      return;
    }
    const uint64_t after = HostClock::now();
    const auto sent = UdpPacketInfo::takeSendTime(fd, lead);
    if (!sent) {
      ADD_FAILURE() << "no send stamp";
      return;
    }
    const double fromStart = double(*sent) - (double(before) - halfBracket(lead));
    const double toEnd = double(after) + halfBracket(lead) - double(*sent);
    if (fromStart < 0 || toEnd < 0) {
      ADD_FAILURE() << "attempt " << attempt << ": the stamp lies outside its send's bracket, " << fromStart
                    << " ns after its start and " << toEnd << " ns before its end";
      return;
    }
    if (UdpPacketInfo::takeSendTime(fd, lead)) {
      ADD_FAILURE() << "the stamp was left waiting";
      return;
    }
    startSide = std::min(startSide, fromStart);
    endSide = std::min(endSide, toEnd);
  }
  std::printf("%d sends: the stamp %.0f ns from the start of its bracket, %.0f ns from the end at the nearest\n",
              attempt, startSide, endSide);
  EXPECT_LT(startSide, kSeesShiftNs) << "no send whose stamp lay close enough to its start to see an early stamp";
  EXPECT_LT(endSide, kSeesShiftNs) << "no send whose stamp lay close enough to its end to see a late stamp";
}

}  // namespace

TEST(node_program_UdpPacketInfo, ArrivalTimeIsWhenTheDatagramCameNotWhenItWasRead) {
  auto rx = UdpSocket::bound(UdpAddress::loopback(0));
  auto tx = UdpSocket::open();
  ASSERT_TRUE(rx && tx);
  ASSERT_TRUE(UdpPacketInfo::enable(rx->fd(), true));
  // The kernel turns arrival stamping on for the whole system from a deferred work item the
  // first time a socket asks; until it has run, a datagram is stamped when it is read. Wait
  // until a probe datagram comes back stamped at its arrival (at once on a quiet machine).
  const uint8_t probe[] = {'p'};
  std::array<uint8_t, 16> drain;
  bool stampedAtArrival = false;
  for (int attempt = 0; attempt < 100 && !stampedAtArrival; ++attempt) {
    ASSERT_TRUE(tx->sendTo(*rx->localAddress(), probe));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t readAt = HostClock::now();
    auto p = UdpPacketInfo::receiveNow(rx->fd(), drain);
    stampedAtArrival = p && p->arrivalHostNs != 0 && p->arrivalHostNs + 10'000'000 < readAt;
    while (UdpPacketInfo::receiveNow(rx->fd(), drain)) {
    }
  }
  ASSERT_TRUE(stampedAtArrival) << "the kernel never stamped a datagram at its arrival";
  const uint8_t hello[] = {'h', 'i'};
  const uint64_t sendStart = HostClock::now();
  ASSERT_TRUE(tx->sendTo(*rx->localAddress(), hello));
  const uint64_t sendEnd = HostClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::array<uint8_t, 16> buf;
  auto got = UdpPacketInfo::receiveNow(rx->fd(), buf);
  const uint64_t read = HostClock::now();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->length, 2u);
  EXPECT_EQ(got->localAddress.s_addr, htonl(0x7f000001u));
  ASSERT_NE(got->arrivalHostNs, 0u);
  // Arrived during the send (a loaded machine may preempt the sender around it, so the send is
  // bracketed), well before the 200 ms it then waited to be read.
  EXPECT_GE(double(got->arrivalHostNs), double(sendStart) - 1e6);
  EXPECT_LT(double(got->arrivalHostNs), double(sendEnd) + 50e6);
  EXPECT_LT(got->arrivalHostNs, read - 100'000'000);
  // Nothing more waiting.
  EXPECT_FALSE(UdpPacketInfo::receiveNow(rx->fd(), buf));
}

// A socket that reports send times: a datagram sent stamped leaves its kernel send time, one sent
// plainly leaves none; the newest waiting stamp is taken and the rest dropped with it; and a
// datagram received on that socket still carries its local address and arrival stamp (the
// arrival stamp then comes in two forms, which must not crowd the address out).
TEST(node_program_UdpPacketInfo, SendTimeIsTheKernelsStampOfTheNewestStampedSend) {
  auto rx = UdpSocket::bound(UdpAddress::loopback(0));
  auto tx = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(rx && tx);
  ASSERT_TRUE(UdpPacketInfo::enable(tx->fd(), true));
  ASSERT_TRUE(UdpPacketInfo::enableSendTimes(tx->fd()));
  const sockaddr_in to = rx->localAddress()->toSockaddr();
  UdpPacketInfo::WallLeadKeeper lead;
  const uint8_t ask[] = {'q'};

  ASSERT_TRUE(UdpFd::sendTo(tx->fd(), to, ask));
  EXPECT_FALSE(UdpPacketInfo::takeSendTime(tx->fd(), lead)) << "a plain send queued a stamp";

  // Within the send's bracket, to the wall-to-host shift's uncertainty (half the width of the
  // bracket the lead was read in), close enough on each side to see a stamp 5 µs off.
  checkSendStamps(tx->fd(), lead, [&] { return UdpPacketInfo::sendStamped(tx->fd(), to, ask); });

  const uint8_t answer[] = {'r', 'r'};
  ASSERT_TRUE(rx->sendTo(*tx->localAddress(), answer));
  std::array<uint8_t, 16> buf;
  std::optional<UdpPacketInfo::Received> got;
  for (int i = 0; i < 200 && !got; ++i) {
    got = UdpPacketInfo::receiveNow(tx->fd(), buf, lead);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->length, 2u);
  EXPECT_EQ(got->localAddress.s_addr, htonl(0x7f000001u));
  EXPECT_NE(got->arrivalHostNs, 0u);
}

// The node's time reply: sent from the address the request reached, on a socket that reports
// arrival times only, it still brings back the kernel's send stamp (in the arrival stamps' form),
// within the send's bracket; the datagram leaves from that address; and the stamp is taken once.
TEST(node_program_UdpPacketInfo, AReplySentFromItsAddressBringsBackItsSendTime) {
  auto node = UdpSocket::bound(UdpAddress{0, 0});
  auto host = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(node && host);
  ASSERT_TRUE(UdpPacketInfo::enable(node->fd(), true));
  ASSERT_TRUE(UdpPacketInfo::enable(host->fd()));
  const sockaddr_in to = host->localAddress()->toSockaddr();
  UdpPacketInfo::WallLeadKeeper lead;
  const uint8_t reply[] = {'r'};
  // Two addresses of the loopback network: the reply leaves from the one it is given.
  const in_addr first{htonl(0x7f000001u)}, second{htonl(0x7f000002u)};

  ASSERT_TRUE(UdpPacketInfo::sendFrom(node->fd(), to, first, reply));
  EXPECT_FALSE(UdpPacketInfo::takeSendTime(node->fd(), lead)) << "a plain send queued a stamp";

  checkSendStamps(node->fd(), lead, [&] { return UdpPacketInfo::sendFromStamped(node->fd(), to, second, reply); });

  std::array<uint8_t, 16> buf;
  std::vector<uint32_t> sources;
  for (int i = 0; i < 200 && sources.size() < 2; ++i) {
    if (auto got = UdpPacketInfo::receiveNow(host->fd(), buf)) sources.push_back(got->from.sin_addr.s_addr);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sources, (std::vector<uint32_t>{first.s_addr, second.s_addr}));
}
