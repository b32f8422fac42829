#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/UdpPortSplit.hpp"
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
