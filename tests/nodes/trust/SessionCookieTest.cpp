// The cookie a node under load asks for: a host that receives at the address it sent from, and
// holds the node's static public key, echoes it and is answered; nobody else can make a mac2
// that holds (another address, a secret two minutes old, a reply meant for another
// initiation, a reply read without the node's public key).
#include <gtest/gtest.h>

#include <vector>

#include "nodes/trust/Session.hpp"
#include "nodes/trust/SessionCookie.hpp"
#include "platform/HmacSha256.hpp"
#include "platform/SecureRandom.hpp"

namespace {

const std::vector<uint8_t> kCookieKey(32, 0x33);
constexpr uint32_t kCookieHostIp = 0x0a000002;
constexpr uint64_t kCookieNow = 5'000'000'000;

struct CookiePair {
  NodeSession::Statics host = *NodeSession::derivedStatics(kCookieKey, true);
  NodeSession::Statics node = *NodeSession::derivedStatics(kCookieKey, false);
};

}  // namespace

TEST(nodes_NodeSessionCookie, AnEchoedCookieLetsTheHostsInitiationThroughAndTheHandshakeEnds) {
  CookiePair p;
  NodeSession::CookieMaker maker(p.node.own.publicKey);
  NodeSession::Initiation initiation(kCookieKey, p.host, 3, 30);
  const auto first = *initiation.message();
  EXPECT_FALSE(maker.mac2Holds(first, kCookieHostIp, kCookieNow));  // sent before any cookie

  std::array<uint8_t, NodeSession::kCookieReplyBytes> reply{};
  ASSERT_TRUE(maker.reply(first, kCookieHostIp, kCookieNow, reply));
  EXPECT_EQ(NodeSession::kindOf(reply), NodeSession::Kind::cookie);
  const auto again = initiation.withCookie(reply);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(again->begin(), again->begin() + NodeSession::kMac2At, first.begin()));
  EXPECT_TRUE(maker.mac2Holds(*again, kCookieHostIp, kCookieNow + 1'000'000'000));
  EXPECT_TRUE(NodeSession::mac1Holds(*again, p.node.own.publicKey));

  // The echoed initiation is the same handshake: the node's answer finishes it.
  const auto accepted = NodeSession::accept(*again, kCookieKey, p.node);
  ASSERT_TRUE(accepted);
  const auto keys = initiation.finish(accepted->reply);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(*keys == accepted->keys);
  // No two replies share a seal key.
  std::array<uint8_t, NodeSession::kCookieReplyBytes> second{};
  ASSERT_TRUE(maker.reply(first, kCookieHostIp, kCookieNow, second));
  EXPECT_NE(std::vector<uint8_t>(reply.begin() + 4, reply.begin() + 20),
            std::vector<uint8_t>(second.begin() + 4, second.begin() + 20));
}

TEST(nodes_NodeSessionCookie, AMac2HoldsOnlyForItsAddressAndSecret) {
  CookiePair p;
  NodeSession::CookieMaker maker(p.node.own.publicKey);
  NodeSession::Initiation initiation(kCookieKey, p.host, 3, 31);
  auto message = *initiation.message();
  NodeSession::putMac2(message, *maker.cookieFor(kCookieHostIp, kCookieNow));
  ASSERT_TRUE(maker.mac2Holds(message, kCookieHostIp, kCookieNow));
  // Within the secret's two minutes it holds, for every handshake of the host (a kept cookie).
  EXPECT_TRUE(maker.mac2Holds(message, kCookieHostIp, kCookieNow + NodeSession::kCookieSecretNs - 1));
  struct Case {
    const char* what;
    uint32_t ip;
    uint64_t nowNs;
  };
  const Case refused[] = {
      {"another address", kCookieHostIp + 1, kCookieNow},
      {"another address, one bit off", kCookieHostIp ^ 0x80000000u, kCookieNow},
      {"after the secret is drawn anew", kCookieHostIp, kCookieNow + NodeSession::kCookieSecretNs},
  };
  for (const Case& c : refused) EXPECT_FALSE(maker.mac2Holds(message, c.ip, c.nowNs)) << c.what;
  // Another node's secret (a restarted node draws a new one).
  NodeSession::CookieMaker restarted(p.node.own.publicKey);
  EXPECT_FALSE(restarted.mac2Holds(message, kCookieHostIp, kCookieNow));
  // Every byte before mac2 is covered by it, and mac2's own.
  for (std::size_t i = 0; i < NodeSession::kInitBytes; ++i) {
    auto bad = message;
    bad[i] ^= 0x20;
    EXPECT_FALSE(maker.mac2Holds(bad, kCookieHostIp, kCookieNow)) << "byte " << i;
  }
}

TEST(nodes_NodeSessionCookie, AReplyOpensOnlyForItsInitiationAndWithTheNodesPublicKey) {
  CookiePair p;
  NodeSession::CookieMaker maker(p.node.own.publicKey);
  NodeSession::Initiation mine(kCookieKey, p.host, 3, 32), other(kCookieKey, p.host, 3, 33);
  const auto message = *mine.message();
  std::array<uint8_t, NodeSession::kCookieReplyBytes> reply{};
  ASSERT_TRUE(maker.reply(*other.message(), kCookieHostIp, kCookieNow, reply));
  EXPECT_FALSE(mine.withCookie(reply));  // a reply to another initiation
  ASSERT_TRUE(maker.reply(message, kCookieHostIp, kCookieNow, reply));
  ASSERT_TRUE(mine.withCookie(reply));
  // What a capture of the initiation and the reply yields without the node's public key: nothing.
  EXPECT_FALSE(NodeSession::openCookieReply(reply, message, NoiseCrypto::generate()->publicKey));
  EXPECT_FALSE(NodeSession::openCookieReply(reply, message, p.host.own.publicKey));
  for (std::size_t i = 0; i < reply.size(); ++i) {
    auto bad = reply;
    bad[i] ^= 0x01;
    EXPECT_FALSE(mine.withCookie(bad)) << "byte " << i;
  }
}

TEST(nodes_NodeSessionCookie, AGeneratorThatFailsItsFirstDrawLeavesNoCookieToGuess) {
  CookiePair p;
  NodeSession::CookieMaker maker(p.node.own.publicKey);
  NodeSession::Initiation initiation(kCookieKey, p.host, 3, 32);
  auto message = *initiation.message();
  // The cookie a zeroed secret would give: anyone can make it.
  std::array<uint8_t, 4> address{0x0a, 0x00, 0x00, 0x02};
  const auto zeroCode = HmacSha256Key(std::array<uint8_t, 32>{}).mac(address);
  NodeSession::Cookie guessed{};
  std::copy_n(zeroCode.begin(), guessed.size(), guessed.begin());
  NodeSession::putMac2(message, guessed);

  SecureRandom::failNextForTesting(2);
  EXPECT_FALSE(maker.mac2Holds(message, kCookieHostIp, kCookieNow));
  std::array<uint8_t, NodeSession::kCookieReplyBytes> reply{};
  SecureRandom::failNextForTesting(2);
  EXPECT_FALSE(maker.reply(message, kCookieHostIp, kCookieNow, reply));
  SecureRandom::failNextForTesting(0);
  // Once a draw succeeds the node's cookies work, and the guess still does not hold.
  EXPECT_FALSE(maker.mac2Holds(message, kCookieHostIp, kCookieNow));
  ASSERT_TRUE(maker.reply(message, kCookieHostIp, kCookieNow, reply));
  EXPECT_TRUE(maker.mac2Holds(*initiation.withCookie(reply), kCookieHostIp, kCookieNow));
}
