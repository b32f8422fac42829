// The node's side of the host sessions: a session is answered only from an initiation whose
// mac1 holds and that reads under the key and statics, and installed only once the host's first
// record proves it; a replayed initiation goes nowhere (answered once at most, displacing nothing),
// nor does one stamped ahead; a host whose stamps went back still gets its session; a new host
// run's proven session drops the sessions of the run before (a withheld request of the old run is
// refused), the node keeps its newest session and the one before of the same run, and each
// session takes a request count once.
#include <gtest/gtest.h>

#include <vector>

#include "nodeprog/NodeSessions.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"

namespace {

const std::vector<uint8_t> kLongTerm(32, 0x41);

// The host's side of one handshake: run and stamp as given.
struct Host {
  NodeSession::Initiation initiation;
  std::array<uint8_t, NodeSession::kInitBytes> initMsg;
  Host(uint64_t run, uint64_t stamp, const std::vector<uint8_t>& key = kLongTerm)
      : initiation(key, *NodeSession::derivedStatics(key, true), run, stamp), initMsg(*initiation.message()) {}
};

// A whole handshake; the session's keys, none when the node installed nothing.
std::optional<NodeSession::Keys> agree(NodeSessions& node, Host& host) {
  std::array<uint8_t, NodeSession::kReplyBytes> out;
  if (!node.mac1Holds(host.initMsg) || node.accept(host.initMsg, out) != NodeSessions::Accept::answered)
    return std::nullopt;
  return host.initiation.finish(out);
}

// Whether the node opens an audio packet sealed under key (a fresh counter each time).
bool opens(NodeSessions& node, const NodeRecord::Key& key) {
  NodeRecord::Cipher cipher;
  const NodeWire::Seal seal{&cipher, &key};
  std::vector<uint8_t> out(NodeWire::kMaxPacketBytes);
  NodeWire::AudioHeader h;
  h.lanes = 1;
  std::vector<float> frames(60, 0.25f);
  out.resize(NodeWire::writeAudioPacket(out, NodeWire::PacketKind::twk2, h, frames, &seal));
  std::size_t plain = 0;
  return node.openRecord(out, &plain) == NodeSessions::Check::taken &&
         plain == NodeWire::packetBytes(NodeWire::PacketKind::twk2, 1, false);
}

}  // namespace

TEST(nodeprog_NodeSessions, AHandshakeInstallsASessionOnlyWhenTheHostProvesTheKey) {
  NodeSessions node(kLongTerm);
  ASSERT_TRUE(node.ready());
  Host host(7, 100);
  const auto keys = agree(node, host);
  ASSERT_TRUE(keys);
  EXPECT_EQ(node.installed(), 0) << "answered, not yet proven";
  EXPECT_FALSE(node.newestSealToHost());
  EXPECT_TRUE(opens(node, keys->sealToNode));
  EXPECT_EQ(node.installed(), 1);
  EXPECT_TRUE(node.takeProven());
  EXPECT_FALSE(node.takeProven());
  EXPECT_TRUE(node.newestSealToHost() == keys->sealToHost);
  EXPECT_FALSE(opens(node, keys->sealToHost));
  NodeRecord::Key longTerm = keys->sealToNode;  // the long-term key seals nothing the node takes
  std::copy(kLongTerm.begin(), kLongTerm.end(), longTerm.bytes.begin());
  EXPECT_FALSE(opens(node, longTerm));

  std::array<uint8_t, NodeSession::kReplyBytes> out;
  // A replay: its stamp is not new. An older stamp of the same run neither.
  EXPECT_EQ(node.accept(host.initMsg, out), NodeSessions::Accept::replayed);
  Host older(7, 99);
  EXPECT_EQ(node.accept(older.initMsg, out), NodeSessions::Accept::replayed);
  // Under another key: mac1 holds only under this node's static, and the handshake fails.
  Host stranger(7, 200, std::vector<uint8_t>(32, 0x42));
  EXPECT_FALSE(node.mac1Holds(stranger.initMsg));
  EXPECT_EQ(node.accept(stranger.initMsg, out), NodeSessions::Accept::forged);
  EXPECT_EQ(node.installed(), 1);
  // The node's kept statics, when they are not its host's: nothing reads.
  auto kept = *NodeSession::derivedStatics(kLongTerm, false);
  kept.peer = NoiseCrypto::generate()->publicKey;
  NodeSessions other(kLongTerm, kept);
  Host fresh(7, 300);
  EXPECT_EQ(other.accept(fresh.initMsg, out), NodeSessions::Accept::forged);
}

TEST(nodeprog_NodeSessions, TheNodeKeepsItsNewestSessionAndTheOneBeforeOfOneHostRun) {
  NodeSessions node(kLongTerm);
  Host first(1, 10), second(1, 11), third(1, 12);
  const auto a = *agree(node, first);
  const auto b = *agree(node, second);
  EXPECT_TRUE(opens(node, a.sealToNode));
  EXPECT_TRUE(opens(node, b.sealToNode));
  const auto c = *agree(node, third);
  EXPECT_TRUE(opens(node, c.sealToNode));
  EXPECT_FALSE(opens(node, a.sealToNode));
  EXPECT_TRUE(opens(node, b.sealToNode));

  // An answer goes under the session its request came under. (The counts are the host's, as
  // the records' are: the records above took some.)
  NodeSessions::Taken taken;
  const uint64_t count = NodeSession::nextCount();
  ASSERT_EQ(node.takeStas(NodeSession::stas(count, b), &taken), NodeSessions::Check::taken);
  EXPECT_TRUE(taken.keys->toHost == b.toHost);
  ASSERT_EQ(node.takeStas(NodeSession::stas(count, c), &taken), NodeSessions::Check::taken);
  EXPECT_TRUE(taken.keys->toHost == c.toHost);
  EXPECT_EQ(node.takeStas(NodeSession::stas(NodeSession::nextCount(), a), &taken),
            NodeSessions::Check::badTag);

  // A new host run: a status request of the old run, withheld until after the new run's
  // session was proven (its first record), is refused, and so is the old run's audio.
  const auto withheld = NodeSession::stas(NodeSession::nextCount(), c);
  Host nextRun(2, 13);
  const auto d = *agree(node, nextRun);
  EXPECT_TRUE(opens(node, d.sealToNode));
  EXPECT_EQ(node.takeStas(withheld, &taken), NodeSessions::Check::badTag);
  EXPECT_FALSE(opens(node, b.sealToNode));
  EXPECT_FALSE(opens(node, c.sealToNode));
}

TEST(nodeprog_NodeSessions, EachSessionTakesARequestCountOnce) {
  NodeSessions node(kLongTerm);
  Host host(1, 10);
  const auto k = *agree(node, host);
  NodeSessions::Taken taken;
  std::array<uint8_t, 16> challenge{};
  EXPECT_EQ(node.takeTims(NodeSession::tims(100, 1, k), &taken), NodeSessions::Check::taken);
  EXPECT_EQ(taken.request.t0, 100u);
  // One counter across request forms: the same count in another form is a replay too.
  EXPECT_EQ(node.takeStas(NodeSession::stas(1, k), &taken), NodeSessions::Check::replayed);
  EXPECT_EQ(node.takeIfs3(NodeSession::ifs3(challenge, 2, k), &taken), NodeSessions::Check::taken);
  EXPECT_EQ(node.takeIfs3(NodeSession::ifs3(challenge, 2, k), &taken), NodeSessions::Check::replayed);
  // However long the quiet: the window has no clock and never forgets a count it took.
  for (uint64_t n = 3; n < 1000; ++n) ASSERT_EQ(node.takeStas(NodeSession::stas(n, k), &taken), NodeSessions::Check::taken);
  EXPECT_EQ(node.takeTims(NodeSession::tims(100, 1, k), &taken), NodeSessions::Check::replayed);
  EXPECT_EQ(node.takeStas(NodeSession::stas(999, k), &taken), NodeSessions::Check::replayed);
  // A new session (the host's next run) has a window of its own; the old session's requests stay
  // refused in the old one's.
  Host next(1, 11);
  const auto k2 = *agree(node, next);
  EXPECT_EQ(node.takeStas(NodeSession::stas(1, k2), &taken), NodeSessions::Check::taken);
  EXPECT_EQ(node.takeStas(NodeSession::stas(999, k), &taken), NodeSessions::Check::replayed);
}

TEST(nodeprog_NodeSessions, UnderLoadAnInitiationWithoutTheCookieOfItsSourceIsAnsweredWithOne) {
  NodeSessions node(kLongTerm);
  Host host(7, 100);
  std::array<uint8_t, NodeSession::kReplyBytes> out{};
  const NodeSessions::Source quiet{0x0a000002, 1'000'000'000, false};
  NodeSessions::Source loaded = quiet;
  loaded.underLoad = true;
  EXPECT_FALSE(node.needsCookie(host.initMsg, quiet));
  ASSERT_TRUE(node.needsCookie(host.initMsg, loaded));
  ASSERT_TRUE(node.writeCookie(host.initMsg, loaded, out));
  const auto echoed = host.initiation.withCookie(out);
  ASSERT_TRUE(echoed);
  EXPECT_FALSE(node.needsCookie(*echoed, loaded));
  // The echo replayed from another address needs a cookie of its own.
  NodeSessions::Source elsewhere = loaded;
  elsewhere.ipv4 += 1;
  EXPECT_TRUE(node.needsCookie(*echoed, elsewhere));
  EXPECT_EQ(node.installed(), 0);
}

TEST(nodeprog_NodeSessions, ARecordedOpeningIsAnsweredOnceAtMostAndDisplacesNothing) {
  NodeSessions node(kLongTerm);
  std::array<uint8_t, NodeSession::kReplyBytes> out{};
  // Openings a recording holds: one of the host's run, newer than its session, and one of an
  // earlier run stamped an hour ahead.
  Host recorded(7, 150), fromTheFuture(6, 100 + 3'600'000'000ull);
  // A restarted node (nothing proven yet) answers each once, and each waits for a proof that
  // never comes; the same bytes again are answered with nothing, before any Diffie-Hellman.
  EXPECT_EQ(node.accept(recorded.initMsg, out), NodeSessions::Accept::answered);
  EXPECT_EQ(node.accept(fromTheFuture.initMsg, out), NodeSessions::Accept::answered);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(node.answeredBefore(recorded.initMsg));
    ASSERT_EQ(node.accept(recorded.initMsg, out), NodeSessions::Accept::replayed);
    ASSERT_EQ(node.accept(fromTheFuture.initMsg, out), NodeSessions::Accept::replayed);
  }
  EXPECT_EQ(node.installed(), 0);
  // The host's own handshake, stamped below the future one, is taken and proven.
  Host host(7, 200);
  const auto keys = agree(node, host);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(opens(node, keys->sealToNode));
  // At a node that plays, replayed openings change nothing: the host's session stays the newest.
  Host older(5, 50);
  EXPECT_EQ(node.accept(older.initMsg, out, true), NodeSessions::Accept::replayed) << "stale, under load";
  EXPECT_EQ(node.accept(older.initMsg, out), NodeSessions::Accept::answered) << "stale, of another run, idle";
  EXPECT_EQ(node.accept(fromTheFuture.initMsg, out), NodeSessions::Accept::replayed);
  EXPECT_TRUE(opens(node, keys->sealToNode));
  EXPECT_TRUE(node.newestSealToHost() == keys->sealToHost);
  EXPECT_EQ(node.installed(), 1);
  // However many openings were answered since (the table of answered mac1s is bounded), a replay
  // is not answered again: its run's stamps were answered up to it.
  for (uint64_t i = 0; i < 80; ++i) {
    Host other(9, 1000 + i);
    ASSERT_EQ(node.accept(other.initMsg, out), NodeSessions::Accept::answered);
  }
  EXPECT_FALSE(node.answeredBefore(recorded.initMsg));
  EXPECT_EQ(node.accept(recorded.initMsg, out), NodeSessions::Accept::replayed);
}

TEST(nodeprog_NodeSessions, AHostWhoseStampsWentBackGetsItsSessionAndTeachesTheNodeItsFloor) {
  NodeSessions node(kLongTerm);
  Host before(1, 9'000'000);
  ASSERT_TRUE(opens(node, agree(node, before)->sealToNode));
  // The host lost its floor and its clock is behind: a new run stamped far below.
  Host after(2, 1'000);
  const auto keys = agree(node, after);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(opens(node, keys->sealToNode));
  // Its next handshake is fresh against the floor it taught.
  Host next(2, 1'001);
  EXPECT_TRUE(agree(node, next));
  std::array<uint8_t, NodeSession::kReplyBytes> out{};
  Host stale(2, 900);
  EXPECT_EQ(node.accept(stale.initMsg, out), NodeSessions::Accept::replayed) << "older than its own run's proof";
}
