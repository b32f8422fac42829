// The node's handling of each datagram, from raw bytes: sequence bookkeeping (duplicates,
// gaps, healing, restarts, late packets, the simulated loss), keyed operation (bad tags,
// stale deadlines) and the time-sync reply.
#include "nodeprog/NodeReceiver.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"

namespace {

struct Rig {
  explicit Rig(NodeReceiver::Config config = {}) : receiver(config, *buffer, status) {}
  std::unique_ptr<DeadlineBuffer> buffer = std::make_unique<DeadlineBuffer>();
  NodeStatus status;
  NodeReceiver receiver;

  // key: the record key the packet is sealed under (none: plain).
  NodeReceiver::AudioVerdict feed(uint32_t seq, bool restart = false, uint64_t playoutUs = 0,
                                  const NodeRecord::Key* key = nullptr, double nowUs = 1e9) {
    std::vector<float> frames(60, 0.25f);
    NodeWire::AudioHeader h;
    h.sequence = seq;
    h.lanes = 1;
    h.restart = restart;
    h.timed = playoutUs != 0;
    h.playoutUs = playoutUs;
    return send(h, frames, key, nowUs);
  }
  // One half (part 0 or 1) of a six-lane wide packet whose sample at frame f, lane l is
  // sampleOf(seq, f, l).
  NodeReceiver::AudioVerdict feedHalf(uint32_t seq, int part, bool restart = false, const NodeRecord::Key* key = nullptr,
                                      double nowUs = 1e9) {
    std::vector<float> frames(30 * 6);
    for (int f = 0; f < 30; ++f)
      for (int l = 0; l < 6; ++l) frames[std::size_t(f * 6 + l)] = sampleOf(seq, part * 30 + f, l);
    NodeWire::AudioHeader h;
    h.sequence = seq;
    h.lanes = 6;
    h.restart = restart;
    h.frames = 30;
    h.part = part;
    return send(h, frames, key, nowUs);
  }
  // The "TWK3" datagram of h and frames, sealed under key when given, into the receiver at nowUs.
  NodeReceiver::AudioVerdict send(const NodeWire::AudioHeader& h, std::span<const float> frames,
                                  const NodeRecord::Key* key, double nowUs) {
    std::vector<uint8_t> out(NodeWire::kMaxPacketBytes);
    const NodeWire::Seal seal{&cipher, key};
    const auto len = NodeWire::writeAudioPacket(out, NodeWire::PacketKind::twk3, h, frames, key ? &seal : nullptr);
    last.assign(out.begin(), out.begin() + std::ptrdiff_t(len));
    return receiver.onAudio({out.data(), len}, nowUs);
  }
  static float sampleOf(uint32_t seq, int frame, int lane) { return float(seq % 7) * 0.1f + float(frame) * 1e-3f - float(lane) * 0.01f; }
  NodeRecord::Cipher cipher;
  std::vector<uint8_t> last;  // the last datagram fed, as sent
};

NetNodeSign::Key keyOf(uint8_t fill) {
  std::vector<uint8_t> bytes(32, fill);
  return NetNodeSign::Key(bytes);
}

// A session's keys, fixed by fill (tests install them as a handshake would).
NodeSession::Keys sessionOf(uint8_t fill) {
  NodeSession::Id id;
  id.fill(fill);
  return NodeSession::keysFrom(std::vector<uint8_t>(32, uint8_t(fill ^ 0x11)),
                               std::vector<uint8_t>(32, uint8_t(fill ^ 0x22)), id);
}

using V = NodeReceiver::AudioVerdict;

}  // namespace

TEST(node_program_Receiver, SequenceBookkeeping) {
  Rig rig;
  EXPECT_EQ(rig.feed(0, true), V::taken);
  EXPECT_EQ(rig.feed(1), V::taken);
  EXPECT_EQ(rig.feed(3), V::taken);  // 2 is missing
  EXPECT_EQ(rig.status.gaps.load(), 1);
  EXPECT_EQ(rig.feed(1), V::duplicate);
  EXPECT_EQ(rig.status.dups.load(), 1);
  EXPECT_EQ(rig.feed(2), V::taken);  // its duplicate fills the hole
  DeadlineBuffer::Packet p;
  ASSERT_TRUE(rig.buffer->get(2, p));
  EXPECT_TRUE(p.healed);
  ASSERT_TRUE(rig.buffer->get(3, p));
  EXPECT_FALSE(p.healed);
  EXPECT_FLOAT_EQ(p.samples[0], 0.25f);
  EXPECT_EQ(rig.buffer->newest(), 3);
  EXPECT_EQ(rig.status.resets.load(), 1);
  EXPECT_EQ(rig.status.received.load(), 4);
}

TEST(node_program_Receiver, RestartBeginsANewStreamInAFreshRange) {
  Rig rig;
  for (uint32_t s = 0; s < 5; ++s) rig.feed(s, s == 0);
  const int64_t oldNewest = rig.buffer->newest();
  EXPECT_EQ(rig.feed(0, true), V::taken);
  EXPECT_EQ(rig.status.resets.load(), 2);
  EXPECT_GT(rig.buffer->streamStart(), oldNewest + DeadlineBuffer::kSlots);
  EXPECT_EQ(rig.buffer->newest(), rig.buffer->streamStart());
  EXPECT_EQ(rig.feed(2), V::taken);
  EXPECT_EQ(rig.buffer->newest(), rig.buffer->streamStart() + 2);
  EXPECT_EQ(rig.status.gaps.load(), 1);
}

TEST(node_program_Receiver, NewStreamWhoseRestartPacketWasLostIsStillTaken) {
  Rig rig;
  for (uint32_t s = 5000; s < 5010; ++s) rig.feed(s, s == 5000);
  const int64_t oldStart = rig.buffer->streamStart();
  // The sender restarted; its first packet (sequence 0, restart flag) never arrived.
  EXPECT_EQ(rig.feed(1), V::taken);
  EXPECT_GT(rig.buffer->streamStart(), oldStart + DeadlineBuffer::kSlots);
  EXPECT_EQ(rig.feed(2), V::taken);
  EXPECT_EQ(rig.buffer->newest(), rig.buffer->streamStart() + 1);
  EXPECT_EQ(rig.feed(0), V::late);  // its duplicate, older than the stream as now begun
}

TEST(node_program_Receiver, SequenceWrapsAround) {
  Rig rig;
  rig.feed(0xFFFFFFFEu, true);
  rig.feed(0xFFFFFFFFu);
  EXPECT_EQ(rig.feed(0), V::taken);
  EXPECT_EQ(rig.buffer->newest(), rig.buffer->streamStart() + 2);
  EXPECT_EQ(rig.status.gaps.load(), 0);
}

TEST(node_program_Receiver, PacketsWhoseFramesHavePlayedAreLate) {
  Rig rig;
  for (uint32_t s = 0; s < 10; ++s) rig.feed(s, s == 0);
  rig.buffer->setPlayedFrame(rig.buffer->streamStart() * 60 + 12 * 60);
  EXPECT_EQ(rig.feed(11), V::late);  // missing original arriving after its frames played
  EXPECT_EQ(rig.status.late.load(), 1);
  // Kept for an output that a margin step takes back over it, as the audio it is, and outside
  // the stream's bookkeeping.
  DeadlineBuffer::Packet p;
  ASSERT_TRUE(rig.buffer->get(rig.buffer->streamStart() + 11, p));
  EXPECT_FALSE(p.healed);
  EXPECT_FLOAT_EQ(p.samples[0], 0.25f);
  EXPECT_EQ(rig.buffer->newest(), rig.buffer->streamStart() + 9);
  EXPECT_EQ(rig.status.received.load(), 10);
  EXPECT_EQ(rig.feed(11), V::duplicate);
  EXPECT_EQ(rig.feed(13), V::taken);

  // Timed: passed by the output but due later (the margin stepped up while the link held it) is
  // taken; passed and due already is late.
  Rig timed;
  for (uint32_t s = 0; s < 10; ++s) timed.feed(s, s == 0, 1e9 + s * 1250);
  timed.buffer->setPlayedFrame(timed.buffer->streamStart() * 60 + 12 * 60);
  EXPECT_EQ(timed.feed(10, false, 1e9 - 1, nullptr, 1e9), V::late);
  EXPECT_EQ(timed.feed(11, false, 1e9 + 300'000, nullptr, 1e9), V::taken);
}

TEST(node_program_Receiver, SimulatedLossDropsOnlyTheFirstArrival) {
  NodeReceiver::Config c;
  c.dropEvery = 4;
  Rig rig(c);
  EXPECT_EQ(rig.feed(0, true), V::taken);
  rig.feed(1);
  rig.feed(2);
  EXPECT_EQ(rig.feed(3), V::dropped);
  EXPECT_EQ(rig.feed(4), V::taken);
  EXPECT_EQ(rig.status.gaps.load(), 1);
  EXPECT_EQ(rig.feed(3), V::taken);  // the duplicate heals it
}

TEST(node_program_Receiver, KeyedNodeTakesOnlyItsSessionsRecordsOnceAndInTime) {
  const auto session = sessionOf(7);
  const auto key = session.sealToNode, toHost = session.sealToHost;
  NodeRecord::Key other = key;
  other.bytes[0] ^= 1;  // another key naming the same session
  NodeRecord::Key stranger = sessionOf(8).sealToNode;
  NodeReceiver::Config c;
  c.longTermKey = std::vector<uint8_t>(32, 7);
  Rig rig(c);
  rig.receiver.sessions()->install(session);
  const double now = 5e9;
  EXPECT_EQ(rig.feed(0, true, 0, nullptr, now), V::refusedAuth);     // plain
  EXPECT_EQ(rig.feed(0, true, 0, &other, now), V::refusedAuth);      // another key
  EXPECT_EQ(rig.feed(0, true, 0, &toHost, now), V::refusedAuth);     // the other direction's key
  EXPECT_EQ(rig.feed(0, true, 0, &stranger, now), V::refusedAuth);   // a session the node lacks
  EXPECT_EQ(rig.feed(0, true, uint64_t(now + 2.5e6), &key, now), V::refusedStale);
  EXPECT_EQ(rig.feed(0, true, uint64_t(now - 2.5e6), &key, now), V::refusedStale);
  EXPECT_EQ(rig.status.rejAuth.load(), 4);
  EXPECT_EQ(rig.status.rejStale.load(), 2);
  EXPECT_EQ(rig.feed(0, true, uint64_t(now + 1.9e6), &key, now), V::taken);
  EXPECT_EQ(rig.feed(1, false, 0, &key, now), V::taken);  // untimed: no deadline to check
  // The same record again (a replay, or a healing copy of a packet that came) is a duplicate,
  // refused before it is opened; an edited one is refused as forged.
  auto replay = rig.last;
  EXPECT_EQ(rig.receiver.onAudio(replay, now), V::duplicate);
  EXPECT_EQ(rig.feed(2, false, 0, &key, now), V::taken);
  auto edited = rig.last;
  edited[edited.size() - 20] ^= 1;  // its counter
  EXPECT_EQ(rig.receiver.onAudio(edited, now), V::refusedAuth);
  EXPECT_EQ(rig.status.rejAuth.load(), 5);
}

// A wide packet sent sealed in two halves is one packet once both are there, in either order; a
// lost half's healing copy completes it later (healed); a half that came is a duplicate; a
// packet with one half only never plays.
TEST(node_program_Receiver, HalvesOfAPacketPlayAsOnePacketOnceBothCame) {
  const auto session = sessionOf(5);
  NodeReceiver::Config c;
  c.longTermKey = std::vector<uint8_t>(32, 5);
  Rig rig(c);
  rig.receiver.sessions()->install(session);
  const auto* key = &session.sealToNode;
  EXPECT_EQ(rig.feedHalf(0, 0, true, key), V::taken);
  DeadlineBuffer::Packet p;
  const int64_t start = rig.buffer->streamStart();
  EXPECT_FALSE(rig.buffer->get(start, p));  // half a packet plays nothing
  EXPECT_EQ(rig.feedHalf(0, 1, false, key), V::taken);
  ASSERT_TRUE(rig.buffer->get(start, p));
  EXPECT_EQ(p.lanes, 6);
  EXPECT_FALSE(p.healed);
  for (int f : {0, 29, 30, 59})
    for (int l : {0, 5}) EXPECT_FLOAT_EQ(p.samples[std::size_t(f * 6 + l)], Rig::sampleOf(0, f, l)) << f << " " << l;
  EXPECT_EQ(rig.status.received.load(), 1);

  // Packet 1's first half is lost; packet 2 comes whole, second half first; then the copy.
  EXPECT_EQ(rig.feedHalf(1, 1, false, key), V::taken);
  EXPECT_EQ(rig.feedHalf(2, 1, false, key), V::taken);
  EXPECT_EQ(rig.feedHalf(2, 0, false, key), V::taken);
  const auto copy = rig.last;
  EXPECT_FALSE(rig.buffer->get(start + 1, p));
  ASSERT_TRUE(rig.buffer->get(start + 2, p));
  EXPECT_FLOAT_EQ(p.samples[std::size_t(45 * 6 + 3)], Rig::sampleOf(2, 45, 3));
  EXPECT_EQ(rig.feedHalf(1, 0, false, key), V::taken);
  ASSERT_TRUE(rig.buffer->get(start + 1, p));
  EXPECT_TRUE(p.healed);
  EXPECT_FLOAT_EQ(p.samples[std::size_t(12 * 6 + 1)], Rig::sampleOf(1, 12, 1));
  EXPECT_FLOAT_EQ(p.samples[std::size_t(42 * 6 + 1)], Rig::sampleOf(1, 42, 1));
  EXPECT_EQ(rig.buffer->newest(), start + 2);
  EXPECT_EQ(rig.status.gaps.load(), 0);
  EXPECT_EQ(rig.status.received.load(), 3);
  // A sealed half's copy is the record as sent: the session refuses it as a replay.
  auto again = copy;
  EXPECT_EQ(rig.receiver.onAudio(again, 1e9), V::duplicate);

  // Unkeyed, a half that came is found in the buffer's record of the halves.
  Rig plain;
  EXPECT_EQ(plain.feedHalf(7, 0, true), V::taken);
  EXPECT_EQ(plain.feedHalf(7, 0), V::duplicate);
  EXPECT_EQ(plain.feedHalf(7, 1), V::taken);
  EXPECT_EQ(plain.feedHalf(7, 1), V::duplicate);
  EXPECT_EQ(plain.status.dups.load(), 2);
  EXPECT_EQ(plain.status.received.load(), 1);
}

TEST(node_program_Receiver, TimeSyncReplies) {
  std::array<uint8_t, NodeSession::kTimrBytes> out{};
  {
    NodeReceiver::Config c;
    c.playoutDelayUs = 40000;
    Rig rig(c);
    const auto q = NodeWire::timq(123456);
    auto len = rig.receiver.onTimeRequest(q, 1000.0, [] { return 1500.0; }, out);
    ASSERT_EQ(len, 36u);
    NodeWire::TimeReply r;
    ASSERT_EQ(NodeWire::acceptTimeReply({out.data(), *len}, 123456, nullptr, &r), NodeWire::ReplyVerdict::accepted);
    EXPECT_EQ(r.recvUs, 1000u);
    EXPECT_EQ(r.sendUs, 1500u);
    EXPECT_EQ(r.playoutUs, 40000u);
    // Malformed requests get nothing.
    EXPECT_FALSE(rig.receiver.onTimeRequest(std::span<const uint8_t>(q.data(), 11), 1, [] { return 2.0; }, out));
  }
  {
    // A keyed node answers only its session's "TIMS" (each count once), under the session's
    // answer key; refused requests count in rej_req, never in the audio's rej_auth.
    const auto session = sessionOf(3);
    NodeReceiver::Config c;
    c.longTermKey = std::vector<uint8_t>(32, 3);
    Rig rig(c);
    rig.receiver.sessions()->install(session);
    EXPECT_FALSE(rig.receiver.onTimeRequest(NodeWire::timq(5), 1, [] { return 2.0; }, out));
    EXPECT_FALSE(rig.receiver.onTimeRequest(NodeSession::tims(5, 1, sessionOf(4)), 1, [] { return 2.0; }, out));
    EXPECT_FALSE(rig.receiver.onTimeRequest(NetNodeSign::tims(5, session.toNode), 1, [] { return 2.0; }, out));
    EXPECT_EQ(rig.status.rejReq.load(), 3);
    EXPECT_EQ(rig.status.rejAuth.load(), 0);
    auto len = rig.receiver.onTimeRequest(NodeSession::tims(5, 1, session), 1, [] { return 2.0; }, out);
    ASSERT_EQ(len, NodeSession::kTimrBytes);
    EXPECT_EQ(NodeSession::acceptTimeReply({out.data(), *len}, 5, 1, session, nullptr),
              NodeWire::ReplyVerdict::accepted);
    EXPECT_FALSE(rig.receiver.onTimeRequest(NodeSession::tims(5, 1, session), 1, [] { return 2.0; }, out));
    EXPECT_EQ(rig.status.rejReq.load(), 3);  // a replay is no forgery: not counted
  }
}

TEST(node_program_Receiver, ClassifiesDatagrams) {
  const uint8_t stat[] = {'S', 'T', 'A', 'T'}, statx[] = {'S', 'T', 'A', 'T', 0}, junk[] = {'T', 'W'};
  EXPECT_EQ(NodeReceiver::classify(stat), NodeReceiver::Kind::status);
  EXPECT_EQ(NodeReceiver::classify(statx), NodeReceiver::Kind::unknown);
  EXPECT_EQ(NodeReceiver::classify(junk), NodeReceiver::Kind::unknown);
  EXPECT_EQ(NodeReceiver::classify(NodeWire::timq(1)), NodeReceiver::Kind::timeRequest);
  Rig rig;
  std::vector<uint8_t> bad(NodeWire::packetBytes(NodeWire::PacketKind::twk2, 1, false) - 1, 0);
  std::memcpy(bad.data(), "TWK2", 4);
  EXPECT_EQ(rig.receiver.onAudio(bad, 0), V::malformed);
}

TEST(node_program_Receiver, HostileDatagramsAreRefusedWithoutHarm) {
  // Random bytes behind every magic the port knows, at every length up to a wide packet: the
  // receiver takes only well-shaped packets and never reads outside a datagram.
  Rig rig;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const char* magics[] = {"TWKN", "TWK2", "TWK3", "TIMQ", "TIMS", "STAT", "IFS2"};
  std::array<uint8_t, 44> reply{};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> d(std::size_t(next() % 1500));
    for (auto& b : d) b = uint8_t(next());
    if (d.size() >= 4) std::memcpy(d.data(), magics[next() % 7], 4);
    if (d.size() > 11 && next() % 2) {
      d[8] = 60;
      d[9] = 0;
      d[10] = uint8_t(1 + next() % 6);
      d[11] &= 0x07;
    }
    switch (NodeReceiver::classify(d)) {
      case NodeReceiver::Kind::audio: {
        auto v = rig.receiver.onAudio(d, 1e9);
        if (v == V::taken) {
          EXPECT_TRUE(NodeWire::parseAudioPacket(d));
        }
        break;
      }
      case NodeReceiver::Kind::timeRequest:
        if (auto n = rig.receiver.onTimeRequest(d, 1, [] { return 2.0; }, reply)) {
          EXPECT_EQ(*n, 36u);
        }
        break;
      default:
        break;
    }
  }
}
