#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/UdpPortSplit.hpp"
#include "platform/UdpPortWatch.hpp"
#include "platform/UdpSocket.hpp"

namespace {

constexpr UdpPortSplit::Word kWords[] = {{'T', 'I', 'M', 'Q'}, {'T', 'I', 'M', 'S'}, {'S', 'T', 'A', 'T'}};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The datagram waiting on s (waiting up to the socket's time-out), as text; none when none came.
std::optional<std::string> take(const UdpSocket& s, UdpAddress* from = nullptr) {
  std::array<uint8_t, 256> buf;
  const auto n = s.receive(buf, from);
  if (!n) return std::nullopt;
  return std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
}

}  // namespace

TEST(UdpPortSplit, TheNamedWordsGoToTheSideSocketAndEverythingElseToTheMain) {
  std::string error, splitError;
  auto pair = UdpPortSplit::bind(UdpAddress::loopback(0), kWords, &error, &splitError);
  ASSERT_TRUE(pair) << error;
  ASSERT_TRUE(pair->side.isOpen()) << splitError;
  const UdpAddress port = *pair->main.localAddress();
  EXPECT_EQ(pair->side.localAddress(), port);
  pair->main.setReceiveTimeout(500'000);
  pair->side.setReceiveTimeout(500'000);

  // From several sources, so that no choice by the sender's address can pass for the steering.
  struct Case {
    std::string payload;
    bool side;
  };
  const Case cases[] = {
      {"TIMQ\x01\x02\x03\x04\x05\x06\x07\x08", true},
      {"TIMS and a tag", true},
      {"STAT", true},
      {"STATUS", true},  // the word is what counts; the reader judges the rest
      {"TIM", false},    // too short to hold a word
      {"", false},
      {"timq", false},
      {"TIMR", false},
      {"\x01\x00\x00\x00 audio", false},
      {"XTIMQ", false},
  };
  for (int source = 0; source < 4; ++source) {
    auto sender = UdpSocket::open();
    ASSERT_TRUE(sender);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "source " << source << ", \"" << c.payload << "\"");
      ASSERT_TRUE(sender->sendTo(port, bytes(c.payload)));
      const UdpSocket& to = c.side ? pair->side : pair->main;
      const UdpSocket& other = c.side ? pair->main : pair->side;
      EXPECT_EQ(take(to), c.payload);
      std::array<uint8_t, 256> buf;
      EXPECT_FALSE(other.receiveNow(buf));
    }
  }

  // A reply from the side socket leaves from the shared port.
  auto asker = UdpSocket::open();
  asker->setReceiveTimeout(500'000);
  ASSERT_TRUE(asker->sendTo(port, bytes("STAT")));
  UdpAddress from;
  ASSERT_TRUE(take(pair->side, &from));
  ASSERT_TRUE(pair->side.sendTo(from, bytes("answer")));
  UdpAddress replyFrom;
  EXPECT_EQ(take(*asker, &replyFrom), "answer");
  EXPECT_EQ(replyFrom, port);
}

TEST(UdpPortSplit, ABusyPortIsRefusedAndAHeldOneTakesNoOtherSocket) {
  std::string error;
  auto plain = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(UdpPortSplit::bind(*plain->localAddress(), kWords, &error));
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;

  auto pair = UdpPortSplit::bind(UdpAddress::loopback(0), kWords, &error);
  ASSERT_TRUE(pair) << error;
  const UdpAddress port = *pair->main.localAddress();
  error.clear();
  EXPECT_FALSE(UdpSocket::bound(port, &error));
  EXPECT_FALSE(UdpPortSplit::bind(port, kWords, &error));
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
}

namespace {

// A socket of this user with SO_REUSEPORT bound to address (what another program could bind);
// none when the kernel refuses the bind.
std::optional<UdpSocket> sharedSocket(const UdpAddress& address) {
  auto s = UdpSocket::open();
  if (!s) return std::nullopt;
  const int on = 1;
  ::setsockopt(s->fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  const sockaddr_in sa = address.toSockaddr();
  if (::bind(s->fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
  return s;
}

}  // namespace

// A split that fails at its last step (the steering refused) leaves one plain socket: no socket
// of the same user can join the port, and the main socket takes every datagram.
TEST(UdpPortSplit, AFailedSplitLeavesOnePlainSocket) {
  UdpPortSplit::failSteeringForTesting(true);
  std::string error, splitWhy;
  auto pair = UdpPortSplit::bind(UdpAddress::loopback(0), kWords, &error, &splitWhy);
  UdpPortSplit::failSteeringForTesting(false);
  ASSERT_TRUE(pair) << error;
  EXPECT_FALSE(pair->side.isOpen());
  EXPECT_NE(splitWhy.find("cannot steer"), std::string::npos) << splitWhy;
  int shared = 1;
  socklen_t len = sizeof shared;
  ASSERT_EQ(::getsockopt(pair->main.fd(), SOL_SOCKET, SO_REUSEPORT, &shared, &len), 0);
  EXPECT_EQ(shared, 0) << "the main socket still shares the port";
  const UdpAddress port = *pair->main.localAddress();
  EXPECT_FALSE(sharedSocket(port)) << "a socket of the same user joined the port";
  pair->main.setReceiveTimeout(500'000);
  auto client = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(client && client->sendTo(port, bytes("STAT")));
  EXPECT_EQ(take(pair->main), "STAT");
}

// While the pair serves every address, a socket of the same user that joins it on every address
// is given nothing; one bound to a specific address of the port is found by the watch (with its
// address), and the pair's own sockets are not.
TEST(UdpPortSplit, AJoinerGetsNothingAndAShadowIsFound) {
  std::string error;
  auto pair = UdpPortSplit::bind({0, 0}, kWords, &error);
  ASSERT_TRUE(pair && pair->side.isOpen()) << error;
  const uint16_t port = pair->main.localAddress()->port;
  const int own[] = {pair->main.fd(), pair->side.fd()};
  auto none = UdpPortWatch::strangers(port, own);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto joiner = sharedSocket({0, port});
  ASSERT_TRUE(joiner);
  joiner->setReceiveTimeout(300'000);
  auto client = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(client);
  for (int i = 0; i < 64; ++i) client->sendTo(UdpAddress::loopback(port), bytes("TWK2-" + std::to_string(i)));
  EXPECT_FALSE(take(*joiner)) << "the program gave a joiner a datagram";

  auto shadow = sharedSocket(UdpAddress::loopback(port));
  ASSERT_TRUE(shadow) << "the kernel refused the shadow: nothing to find";
  auto found = UdpPortWatch::strangers(port, own);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  std::vector<UdpAddress> addresses;
  for (const auto& l : *found) {
    addresses.push_back(l.address);
    EXPECT_EQ(l.uid, ::getuid());
  }
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), UdpAddress::loopback(port)), addresses.end());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), UdpAddress{0, port}), addresses.end());
}

TEST(UdpPortWatch, TheKernelsTableIsRead) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  12: 0100007F:A08C 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 424242 2 0 0\n"
      "  13: 00000000:A08C 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 77 2 0 0\n"
      "  14: 0100007F:A08D 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 78 2 0 0\n"
      "  15: garbage\n";
  const auto found = UdpPortWatch::parseTable(table, 0xA08C);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (UdpPortWatch::Listener{UdpAddress::loopback(0xA08C), 1000, 424242}));
  EXPECT_EQ(found[1], (UdpPortWatch::Listener{UdpAddress{0, 0xA08C}, 0, 77}));

  // The IPv6 table: an IPv4-mapped socket (::ffff:127.0.0.1) and the wildcard take IPv4
  // datagrams; one on another IPv6 address (::1) does not and is left out.
  const std::string table6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  40: 0000000000000000FFFF00000100007F:A08C 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000  1000        0 5151 2 0 0\n"
      "  41: 00000000000000000000000000000000:A08C 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 5152 2 0 0\n"
      "  42: 00000000000000000000000001000000:A08C 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 5153 2 0 0\n"
      "  43: 0000000000000000FFFF00000100007F:A08D 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 5154 2 0 0\n";
  const auto found6 = UdpPortWatch::parseTable6(table6, 0xA08C);
  ASSERT_EQ(found6.size(), 2u);
  EXPECT_EQ(found6[0], (UdpPortWatch::Listener{UdpAddress::loopback(0xA08C), 1000, 5151, true}));
  EXPECT_EQ(found6[1], (UdpPortWatch::Listener{UdpAddress{0, 0xA08C}, 0, 5152, true}));
}
