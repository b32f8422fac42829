// The real node's time replies on loopback: the send time a reply carries is when it leaves, not
// when the node read its clock before building and sending it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "nodeprog/AnswerRateLimit.hpp"
#include "nodeprog/NodeClock.hpp"
#include "nodeprog/NodeClockDeparture.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "support/SocketOptionProbe.hpp"

// On loopback a reply reaches the host's socket a µs or so after the node's kernel stamped its
// departure, so once the node has measured its first sends, the quickest replies arrive that soon
// after the send time they carry, and few arrive much before it. A send time read before the send
// lags the departure by the node's whole send path (several µs, more on a loaded machine); one
// that adds the path with the wrong sign or unit, or on the wrong clock, misses by as much or more.
// The node's clock runs fast and offset here, so the send time is moved back to the host's clock
// as the node's clock says.
// A reply arrives before the departure it states only when its send path was quicker than each
// of the node's last kWindow ones. Where the path's time varies at random, loaded core or quiet,
// that is one reply in kWindow + 1 at most, so the early ones are held to a share of the replies
// with room above that, not to a count that a loaded core's spread of paths exceeds; an estimate
// larger than the quickest recent path (the slowest of them, or the path added twice) makes most
// replies early.
TEST(node_program_ReplyDeparture, RepliesArriveWithinAFewMicrosecondsOfTheirStatedDeparture) {
  for (const auto& why : {socket_probe::arrivalStampsRefused(), socket_probe::departureStampsRefused()})
    if (why) GTEST_SKIP() << *why;
  const NodeClock nodeClock(2.5e9, 250);
  NodeProcess p({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--playout-ms", "150",
                 "--clock-offset-us", "2500000000", "--clock-ppm", "250"});
  ASSERT_TRUE(p.started());
  auto s = UdpSocket::open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(UdpPacketInfo::enable(s->fd(), true));
  const sockaddr_in to = p.audioAddress()->toSockaddr();
  UdpPacketInfo::WallLeadKeeper lead;
  // Arrival less send time (µs) of each reply after the node's first measured sends.
  std::vector<double> gaps;
  // One request each 70 ms: under the node's answers a second to one source without a tag.
  constexpr int kRequests = 100, kFirst = NodeClockDeparture::kMinMeasured + 1;
  static_assert(1000.0 / 70 < AnswerRateLimit::kPerSecond);
  for (int i = 0; i < kRequests; ++i) {
    const uint64_t t0 = 1000 + uint64_t(i);
    ASSERT_TRUE(UdpFd::sendTo(s->fd(), to, NodeWire::timq(t0)));
    std::array<uint8_t, 64> buf;
    std::optional<UdpPacketInfo::Received> got;
    for (int w = 0; w < 500 && !got; ++w) {
      got = UdpPacketInfo::receiveNow(s->fd(), buf, lead);
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(got) << "request " << i << " was not answered";
    ASSERT_NE(got->arrivalHostNs, 0u);
    NodeWire::TimeReply reply;
    ASSERT_EQ(NodeWire::acceptTimeReply(std::span<const uint8_t>(buf.data(), got->length), t0, nullptr, &reply),
              NodeWire::ReplyVerdict::accepted);
    if (i >= kFirst) gaps.push_back((double(got->arrivalHostNs) - nodeClock.toHostNs(double(reply.sendUs))) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
  }
  std::sort(gaps.begin(), gaps.end());
  const double quickest = gaps.front(), median = gaps[gaps.size() / 2];
  const auto early = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < -3; });
  std::printf("arrival less stated departure over %zu replies: quickest %.1f us, median %.1f us, slowest %.1f us, "
              "%td more than 3 us early\n",
              gaps.size(), quickest, median, gaps.back(), early);
  // The quickest reply: its µs on the wire (about 1), and up to a µs more from the send time's
  // whole µs. A send time read before the send puts it past 10 µs on this path.
  EXPECT_LE(quickest, 3.0);
  // Early replies: one in kWindow + 1 at random, so a quarter of them is some four standard
  // deviations of the count beyond that over this many replies.
  static_assert(1.0 / (NodeClockDeparture::kWindow + 1) < 0.25);
  EXPECT_LE(double(early), 0.25 * double(gaps.size())) << "early replies as a rule, not now and then";
  EXPECT_GE(median, 0.0);
}
