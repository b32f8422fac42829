// The node's side of the host sessions: a session is installed only when the host proves the key
// over the node's fresh value, replays of any handshake message go nowhere, the node keeps its
// newest session and the one before, and each session takes a request count once.
#include <gtest/gtest.h>

#include <vector>

#include "nodeprog/NodeSessions.hpp"
#include "nodes/NodeSession.hpp"
#include "nodes/NodeWire.hpp"

namespace {

const std::vector<uint8_t> kLongTerm(32, 0x41);

NodeSession::Nonce nonce(uint8_t fill) {
  NodeSession::Nonce n;
  n.fill(fill);
  return n;
}

// The host's side of one handshake with the node, message by message.
struct Host {
  NetNodeSign::Key hk = *NodeSession::handshakeKey(kLongTerm);
  NodeSession::Nonce nh;
  std::array<uint8_t, NodeSession::kInitBytes> initMsg;
  std::optional<NodeSession::Nonce> nn;
  explicit Host(uint8_t fill) : nh(nonce(fill)), initMsg(NodeSession::init(nh, hk)) {}
  // Takes the node's response; false when it does not prove the key over this Nh.
  bool take(std::span<const uint8_t> response) {
    const auto opened = NodeSession::open(response, NodeSession::Kind::response, hk);
    if (!opened || opened->nh != nh) return false;
    nn = opened->nn;
    return true;
  }
  std::array<uint8_t, NodeSession::kPairBytes> confirmMsg() const { return NodeSession::confirm(nh, *nn, hk); }
  NodeSession::Keys keys() const { return *NodeSession::deriveKeys(kLongTerm, nh, *nn); }
};

// A whole handshake; the session's keys, none when the node installed nothing.
std::optional<NodeSession::Keys> agree(NodeSessions& node, Host& host) {
  std::array<uint8_t, NodeSession::kPairBytes> out;
  const auto nh = node.checkInit(host.initMsg);
  if (!nh || !node.respond(*nh, out) || !host.take(out)) return std::nullopt;
  if (!node.confirm(host.confirmMsg(), out)) return std::nullopt;
  const auto keys = host.keys();
  if (!NodeSession::open(out, NodeSession::Kind::ack, keys.toHost)) return std::nullopt;
  return keys;
}

std::vector<uint8_t> audio(const NetNodeSign::Key& key) {
  std::vector<uint8_t> out(NodeWire::kMaxPacketBytes);
  NodeWire::AudioHeader h;
  h.lanes = 1;
  std::vector<float> frames(60, 0.25f);
  out.resize(NodeWire::writeAudioPacket(out, NodeWire::PacketKind::twk2, h, frames, &key));
  return out;
}

}  // namespace

TEST(nodeprog_NodeSessions, AHandshakeInstallsASessionOnlyWhenTheHostProvesTheKey) {
  NodeSessions node(kLongTerm);
  ASSERT_TRUE(node.ready());
  Host host(1);
  const auto keys = agree(node, host);
  ASSERT_TRUE(keys);
  EXPECT_EQ(node.installed(), 1);
  EXPECT_TRUE(node.verifyAudio(audio(keys->toNode)));
  EXPECT_FALSE(node.verifyAudio(audio(keys->toHost)));
  EXPECT_FALSE(node.verifyAudio(audio(NetNodeSign::Key(kLongTerm))));  // the long-term key signs nothing

  std::array<uint8_t, NodeSession::kPairBytes> out;
  // Replays: the initiation is not answered again, the confirmation installs nothing.
  EXPECT_FALSE(node.checkInit(host.initMsg));
  EXPECT_FALSE(node.confirm(host.confirmMsg(), out));
  // An initiation under another key, a confirmation of an Nn the node never drew.
  Host stranger(2);
  stranger.hk = *NodeSession::handshakeKey(std::vector<uint8_t>(32, 0x42));
  stranger.initMsg = NodeSession::init(stranger.nh, stranger.hk);
  EXPECT_FALSE(node.checkInit(stranger.initMsg));
  Host guesser(3);
  ASSERT_TRUE(node.checkInit(guesser.initMsg));
  ASSERT_TRUE(node.respond(guesser.nh, out));
  guesser.nn = nonce(0x77);
  EXPECT_FALSE(node.confirm(guesser.confirmMsg(), out));
  EXPECT_EQ(node.installed(), 1);
}

TEST(nodeprog_NodeSessions, TheNodeKeepsItsNewestSessionAndTheOneBefore) {
  NodeSessions node(kLongTerm);
  Host first(1), second(2), third(3);
  const auto a = *agree(node, first);
  const auto b = *agree(node, second);
  EXPECT_TRUE(node.verifyAudio(audio(a.toNode)));
  EXPECT_TRUE(node.verifyAudio(audio(b.toNode)));
  const auto c = *agree(node, third);
  EXPECT_FALSE(node.verifyAudio(audio(a.toNode)));
  EXPECT_TRUE(node.verifyAudio(audio(b.toNode)));
  EXPECT_TRUE(node.verifyAudio(audio(c.toNode)));

  // An answer goes under the session its request came under.
  NodeSessions::Taken taken;
  ASSERT_EQ(node.takeStas(NodeSession::stas(5, b.toNode), &taken), NodeSessions::Check::taken);
  EXPECT_TRUE(taken.keys->toHost == b.toHost);
  ASSERT_EQ(node.takeStas(NodeSession::stas(5, c.toNode), &taken), NodeSessions::Check::taken);
  EXPECT_TRUE(taken.keys->toHost == c.toHost);
  EXPECT_EQ(node.takeStas(NodeSession::stas(6, a.toNode), &taken), NodeSessions::Check::badTag);
}

TEST(nodeprog_NodeSessions, EachSessionTakesARequestCountOnce) {
  NodeSessions node(kLongTerm);
  Host host(1);
  const auto k = *agree(node, host);
  NodeSessions::Taken taken;
  std::array<uint8_t, 16> challenge{};
  EXPECT_EQ(node.takeTims(NodeSession::tims(100, 1, k.toNode), &taken), NodeSessions::Check::taken);
  EXPECT_EQ(taken.request.t0, 100u);
  // One counter across request forms: the same count in another form is a replay too.
  EXPECT_EQ(node.takeStas(NodeSession::stas(1, k.toNode), &taken), NodeSessions::Check::replayed);
  EXPECT_EQ(node.takeIfs3(NodeSession::ifs3(challenge, 2, k.toNode), &taken), NodeSessions::Check::taken);
  EXPECT_EQ(node.takeIfs3(NodeSession::ifs3(challenge, 2, k.toNode), &taken), NodeSessions::Check::replayed);
  // However long the quiet: the window has no clock and never forgets a count it took.
  for (uint64_t n = 3; n < 1000; ++n) ASSERT_EQ(node.takeStas(NodeSession::stas(n, k.toNode), &taken), NodeSessions::Check::taken);
  EXPECT_EQ(node.takeTims(NodeSession::tims(100, 1, k.toNode), &taken), NodeSessions::Check::replayed);
  EXPECT_EQ(node.takeStas(NodeSession::stas(999, k.toNode), &taken), NodeSessions::Check::replayed);
  // A new session (the host's next run) has a window of its own; the old session's requests stay
  // refused in the old one's.
  Host next(2);
  const auto k2 = *agree(node, next);
  EXPECT_EQ(node.takeStas(NodeSession::stas(1, k2.toNode), &taken), NodeSessions::Check::taken);
  EXPECT_EQ(node.takeStas(NodeSession::stas(999, k.toNode), &taken), NodeSessions::Check::replayed);
}
