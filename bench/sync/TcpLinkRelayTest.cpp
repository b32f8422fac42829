// The side-by-side bench's TCP relay: what a lossy, reordering link does to a TCP stream is to
// delay it, never to lose, repeat or reorder its bytes, and a stall holds every byte until it
// ends. A fault here would show the other system silences or offsets its real link would not.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "TcpLinkRelay.hpp"
#include "platform/HostClock.hpp"
#include "support/LinkRelay.hpp"

namespace {

// A loopback server that echoes every byte of one connection back until its end.
class EchoServer {
 public:
  EchoServer() {
    listener_ = TcpLinkRelay::listenOnLoopback(&port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      uint8_t buffer[4096];
      for (ssize_t got; (got = ::recv(c, buffer, sizeof buffer, 0)) > 0;)
        if (::send(c, buffer, std::size_t(got), MSG_NOSIGNAL) != got) break;
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

int connectTo(uint16_t port) {
  const int fd = TcpLinkRelay::connectToLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Reads until want bytes came or the peer ended (20 s at most between bytes).
std::vector<uint8_t> readBytes(int fd, std::size_t want) {
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

TEST(TcpLinkRelay, ALossyReorderingLinkDeliversEveryByteOnceAndInOrderBothWays) {
  WifiLinkProfile rough;
  rough.name = "rough";
  rough.baseDelayUs = 1000;
  rough.jitterMeanUs = 500;
  rough.lossMean = 0.3;
  rough.lossBurstUs = 2000;
  rough.reorderShare = 0.2;
  rough.duplicateShare = 0.2;
  EchoServer echo;
  TcpLinkRelay relay(echo.port(), rough, 7, 3600);
  ASSERT_TRUE(relay.start());
  const int fd = connectTo(relay.port());
  std::vector<uint8_t> sent(200 * 1000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 251);
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 1000) {
      ASSERT_EQ(::send(fd, sent.data() + at, 1000, MSG_NOSIGNAL), 1000);
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // chunks of their own on the link
    }
  });
  const std::vector<uint8_t> back = readBytes(fd, sent.size());
  writer.join();
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent);
  // Nothing more comes before the end the relay carries back (no duplicate reached the peer).
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(readBytes(fd, 1).empty());
  EXPECT_GT(relay.counts(0).lost + relay.counts(1).lost, 0);
  EXPECT_GT(relay.counts(0).chunks, 1);
  ::close(fd);
}

TEST(TcpLinkRelay, AByteSentDuringAStallArrivesOnlyAfterItsEnd) {
  WifiLinkProfile stalling;
  stalling.name = "stalling";
  stalling.baseDelayUs = 1000;
  stalling.stallUs = 300'000;
  stalling.stallEveryUs = 3600e6;
  EchoServer echo;
  TcpLinkRelay relay(echo.port(), stalling, 1, 0.3);
  ASSERT_TRUE(relay.start());
  const int fd = connectTo(relay.port());
  const double stallEndUs = relay.firstStallUs() + stalling.stallUs;
  while (HostClock::toMicros(HostClock::now()) < relay.firstStallUs() + 10'000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint8_t one = 42;
  ASSERT_EQ(::send(fd, &one, 1, MSG_NOSIGNAL), 1);
  const auto back = readBytes(fd, 1);
  const double arrivedUs = HostClock::toMicros(HostClock::now());
  ASSERT_EQ(back.size(), 1u);
  // Held to the stall's end on the way there, then the way back: its base delay and the relay's
  // transit. The way there's own base delay ran inside the stall (a delivery the stall holds
  // leaves at its end), so it adds nothing certain after the end; a bound that counted it failed
  // by tens of microseconds when the relay's threads ran without a pause.
  EXPECT_GE(arrivedUs, stallEndUs + stalling.baseDelayUs + LinkRelay::kTransitUs);
  ::close(fd);
}

}  // namespace
