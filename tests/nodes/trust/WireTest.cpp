// Node stream wire format: packet sizes, sample conversion, header and flags, signing of
// audio packets, the healing ring and the time-sync messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Record.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/UdpSendBatch.hpp"
#include "platform/UdpSocket.hpp"
#include "support/AllocationProbeGuard.hpp"

using namespace NodeWire;

namespace {

NetNodeSign::Key testKey() {
  std::vector<uint8_t> bytes(32);
  for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(0xA0 + i);
  return NetNodeSign::Key(bytes);
}

// A stream's sealing, and the node's opening of what it sealed.
struct Sealing {
  NodeRecord::Cipher cipher, opener;
  NodeRecord::Key key{{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                       26, 27, 28, 29, 30, 31},
                      {1, 2, 3, 4}};
  Seal seal{&cipher, &key};
  // The plain packet a record opens to; empty when it does not open.
  std::vector<uint8_t> open(std::span<const uint8_t> record) {
    std::vector<uint8_t> copy(record.begin(), record.end());
    const auto len = opener.open(copy, key);
    if (!len) return {};
    copy.resize(*len);
    return copy;
  }
};

std::vector<float> ramp(int lanes) {
  std::vector<float> f(std::size_t(kFramesPerPacket * lanes));
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = float(i) / float(f.size()) - 0.5f;
  return f;
}

}  // namespace

// Sealing adds the record's 28-byte trailer; a sealed wide packet of six lanes would not cross a
// 1500-byte link unfragmented, so it goes in two halves of 30 frames (768 bytes each sealed).
TEST(node_wire, PacketSizesForOneToSixLanes) {
  struct Case { PacketKind kind; int lanes; std::size_t plain, keyed; bool keyedFits; };
  const Case cases[] = {
      {PacketKind::twkn, 1, 132, 132, true},   {PacketKind::twk2, 1, 140, 168, true},
      {PacketKind::twk3, 1, 260, 288, true},   {PacketKind::twkn, 6, 732, 732, true},
      {PacketKind::twk2, 6, 740, 768, true},   {PacketKind::twk3, 5, 1220, 1248, true},
      {PacketKind::twk3, 6, 1460, 1488, false},
  };
  Sealing sealing;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << magic(c.kind) << " lanes " << c.lanes);
    EXPECT_EQ(packetBytes(c.kind, c.lanes, false), c.plain);
    EXPECT_EQ(packetBytes(c.kind, c.lanes, true), c.keyed);
    EXPECT_EQ(fitsDatagram(c.kind, c.lanes, true), c.keyedFits);
    EXPECT_EQ(partsPerPacket(c.kind, c.lanes, true), c.keyedFits ? 1 : 2);
    EXPECT_TRUE(fitsDatagram(c.kind, c.lanes, false));
    std::vector<uint8_t> out(2048);
    auto frames = ramp(c.lanes);
    AudioHeader h{7, c.lanes, false, true, 1234};
    EXPECT_EQ(writeAudioPacket(out, c.kind, h, frames, nullptr), c.plain);
    EXPECT_EQ(writeAudioPacket(out, c.kind, h, frames, &sealing.seal), c.keyed);
  }
  EXPECT_EQ(kMaxPacketBytes, 1460u);
  EXPECT_EQ(packetBytes(PacketKind::twk3, 6, true, framesPerPart(2)), 768u);
}

TEST(node_wire, SampleConversionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case { float x; int16_t s16; int32_t s32; };
  const Case cases[] = {
      {1.0f, 32767, 2147483520},   {-1.0f, -32767, -2147483520}, {2.0f, 32767, 2147483520},
      {-2.0f, -32768, -2147483520}, {nan, 32767, 2147483520},     {0.0f, 0, 0},
      {0.5f, 16383, 1073741760},   {-0.5f, -16383, -1073741760},
      {std::numeric_limits<float>::infinity(), 32767, 2147483520},
      {-std::numeric_limits<float>::infinity(), -32768, -2147483520},
      // Just below and above full scale.
      {0.99999994f, 32766, 2147483392}, {1.0000001f, 32767, 2147483520}, {-1.0000001f, -32767, -2147483520},
      {-32768.0f / 32767.0f, -32768, -2147483520},
      // Halves truncate toward zero rather than round (1.5 and -2.5 after scaling to 16 bits).
      {1.5f / 32767.0f, 1, 98306}, {-2.5f / 32767.0f, -2, -163844}, {0.75f, 24575, 1610612608},
      // Denormals and the smallest normal scale to less than one.
      {1e-45f, 0, 0}, {-1e-45f, 0, 0}, {1.17549435e-38f, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toPcm16(c.x), c.s16) << c.x;
    EXPECT_EQ(toPcm32(c.x), c.s32) << c.x;
  }
}

// The packet's samples are converted four (32-bit) or eight (16-bit) at a time: every edge
// value, at every lane of the vector and in the one-by-one rest, gives the bits of the one-by-one
// conversion.
TEST(node_wire, PacketSamplesHaveTheBitsOfOneByOneConversion) {
  const float inf = std::numeric_limits<float>::infinity();
  const float edges[] = {1.0f,         -1.0f,        0.99999994f,  1.0000001f,   -0.99999994f, -1.0000001f,
                         2.0f,         -2.0f,        inf,          -inf,         std::numeric_limits<float>::quiet_NaN(),
                         -std::numeric_limits<float>::quiet_NaN(),  0.0f,      -0.0f,        1e-45f,
                         -1e-45f,      1.17549435e-38f, 1.5f / 32767.0f, -2.5f / 32767.0f, 0.5f / 32767.0f,
                         -32768.0f / 32767.0f, 0.75f, -0.3f};
  constexpr int lanes = 6;
  const std::size_t n = std::size_t(kFramesPerPacket) * lanes;
  for (const PacketKind kind : {PacketKind::twk2, PacketKind::twk3}) {
    // Each shift moves every value to the next lane; the head of 37 frames leaves a rest of two
    // (32-bit) or six (16-bit) samples converted one by one, and the tail starts a new run.
    for (std::size_t shift = 0; shift < 8; ++shift) {
      std::vector<float> frames(n);
      for (std::size_t k = 0; k < n; ++k) frames[k] = edges[(k + shift) % std::size(edges)];
      const std::span<const float> all(frames);
      std::vector<uint8_t> out(kMaxPacketBytes);
      writeAudioSamples(out, kind, lanes, all.first(37 * lanes), all.subspan(37 * lanes));
      const AudioHeader h{1, lanes, false, false, 0};
      out.resize(finishAudioPacket(out, kind, h, nullptr));
      const auto view = parseAudioPacket(out);
      ASSERT_TRUE(view);
      for (std::size_t k = 0; k < n; ++k) {
        const int32_t expected = kind == PacketKind::twk3 ? toPcm32(frames[k]) : int32_t(toPcm16(frames[k]));
        ASSERT_EQ(view->sample(int(k / lanes), int(k % lanes)), expected)
            << magic(kind) << " sample " << k << " of " << frames[k];
      }
    }
  }
}

TEST(node_wire, HeaderFieldsAreLittleEndianFieldByField) {
  std::vector<float> frames(kFramesPerPacket * 2, 0.0f);
  frames[0] = 1.0f;   // frame 0, lane 0
  frames[3] = -1.0f;  // frame 1, lane 1
  std::vector<uint8_t> out(kMaxPacketBytes);
  AudioHeader h{0x01020304u, 2, true, true, 0x1122334455667788ull};

  ASSERT_EQ(writeAudioPacket(out, PacketKind::twk2, h, frames, nullptr), 260u);
  const uint8_t golden[] = {'T', 'W', 'K', '2', 0x04, 0x03, 0x02, 0x01, 60, 0, 2, 0x03,
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                            0xff, 0x7f, 0, 0, 0, 0, 0x01, 0x80};
  for (std::size_t i = 0; i < sizeof golden; ++i) EXPECT_EQ(out[i], golden[i]) << "byte " << i;

  // Untimed: playout bytes are zero and the timed flag is clear.
  h.timed = false;
  h.restart = false;
  writeAudioPacket(out, PacketKind::twk3, h, frames, nullptr);
  EXPECT_EQ(out[11], 0);
  EXPECT_EQ(TWKN2::getU64(out, 12), 0u);
  EXPECT_EQ(out[20], 0x80);  // 2147483520 = 0x7fffff80
  EXPECT_EQ(out[23], 0x7f);

  // "TWKN": 12-byte header, restart bit only, never signed.
  h.restart = true;
  h.timed = true;
  Sealing sealing;
  ASSERT_EQ(writeAudioPacket(out, PacketKind::twkn, h, frames, &sealing.seal), 252u);
  EXPECT_EQ(out[11], kFlagRestart);
  EXPECT_EQ(out[12], 0xff);
  EXPECT_EQ(out[13], 0x7f);
}

TEST(node_wire, PutAndGetU64) {
  std::vector<uint8_t> b(16, 0);
  TWKN2::putU64(b, 3, 0x0102030405060708ull);
  EXPECT_EQ(b[3], 0x08);
  EXPECT_EQ(b[10], 0x01);
  EXPECT_EQ(TWKN2::getU64(b, 3), 0x0102030405060708ull);
  TWKN2::putU64(b, 8, ~0ull);
  EXPECT_EQ(TWKN2::getU64(b, 8), ~0ull);
}

// A keyed stream of six lanes stays wide (in halves): sealing costs no tier its samples.
TEST(node_wire, ChoiceOfPacketKind) {
  EXPECT_EQ(choosePacketKind(true, true), PacketKind::twkn);
  EXPECT_EQ(choosePacketKind(false, true), PacketKind::twk3);
  EXPECT_EQ(choosePacketKind(false, false), PacketKind::twk2);
}

// A half carries 30 frames, says which half it is, and reads (sealed and opened) with the
// packet's sequence number, playout time and lanes; a half of another kind, a third half, or a
// whole packet that says it is a half is refused.
TEST(node_wire, HalvesOfAWidePacketRoundTripAndRefuseOtherShapes) {
  Sealing sealing;
  const auto frames = ramp(6);
  for (int part = 0; part < 2; ++part) {
    AudioHeader h{9, 6, part == 0, true, 4242};
    h.frames = 30;
    h.part = part;
    std::vector<uint8_t> out(kMaxPacketBytes);
    const std::span<const float> mine = std::span<const float>(frames).subspan(std::size_t(part) * 30 * 6, 30 * 6);
    const std::size_t len = writeAudioPacket(out, PacketKind::twk3, h, mine, &sealing.seal);
    ASSERT_EQ(len, 768u);
    auto plain = sealing.open(std::span<const uint8_t>(out.data(), len));
    ASSERT_EQ(plain.size(), 740u);
    const auto v = parseAudioPacket(plain);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->half());
    EXPECT_EQ(v->part, part);
    EXPECT_EQ(v->firstFrame(), part * 30);
    EXPECT_EQ(v->sequence, 9u);
    EXPECT_EQ(v->playoutUs, 4242u);
    EXPECT_EQ(v->restart(), part == 0);
    EXPECT_NEAR(v->sampleAsFloat(29, 5), frames[std::size_t((part * 30 + 29) * 6 + 5)], 1e-6);
    auto bad = plain;
    bad[9] = 2;  // a third half
    EXPECT_FALSE(parseAudioPacket(bad));
    bad = plain;
    std::memcpy(bad.data(), "TWK2", 4);  // only wide packets go in halves
    EXPECT_FALSE(parseAudioPacket(std::span<const uint8_t>(bad.data(), 20 + 30 * 6 * 2)));
  }
  std::vector<uint8_t> whole(kMaxPacketBytes);
  const std::size_t len = writeAudioPacket(whole, PacketKind::twk3, AudioHeader{1, 6, false, false, 0}, frames, nullptr);
  whole[9] = 1;  // a whole packet's byte 9 is zero
  EXPECT_FALSE(parseAudioPacket(std::span<const uint8_t>(whole.data(), len)));
}

// A sealed packet shows its kind and nothing of its samples or header; it opens, under its key
// alone, to the plain packet; an edit of any byte (kind, body, sid, counter or tag) is refused.
TEST(node_wire, SealedPacketOpensToThePlainPacketAndRefusesEveryEdit) {
  Sealing sealing;
  auto frames = ramp(3);
  AudioHeader h{42, 3, true, true, 99};
  std::vector<uint8_t> plain(kMaxPacketBytes), out(kMaxPacketBytes);
  const std::size_t plainLen = writeAudioPacket(plain, PacketKind::twk2, h, frames, nullptr);
  plain.resize(plainLen);
  const std::size_t len = writeAudioPacket(out, PacketKind::twk2, h, frames, &sealing.seal);
  ASSERT_EQ(len, plainLen + kSealBytes);
  out.resize(len);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "TWK2");
  // No run of 8 plain bytes after the kind is found in the record.
  for (std::size_t at = 4; at + 8 <= plainLen; at += 8)
    EXPECT_EQ(std::search(out.begin(), out.end(), plain.begin() + long(at), plain.begin() + long(at + 8)), out.end())
        << "plain bytes at " << at;
  const auto names = NodeRecord::namesOf(out);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->sid, sealing.key.sid);
  EXPECT_EQ(sealing.open(out), plain);

  for (std::size_t i = 0; i < len; ++i) {
    auto edited = out;
    edited[i] ^= 0x20;
    EXPECT_TRUE(sealing.open(edited).empty()) << "byte " << i;
  }
  // Another key of the same session id, or the same key named by another sid, opens nothing.
  NodeRecord::Cipher cipher;
  auto copy = out;
  NodeRecord::Key other = sealing.key;
  other.bytes[5] ^= 1;
  EXPECT_FALSE(cipher.open(copy, other));
  copy = out;
  other = sealing.key;
  other.sid[0] ^= 1;
  EXPECT_FALSE(cipher.open(copy, other));
  // Two packets of the same samples never share a counter, so never a keystream.
  std::vector<uint8_t> again(kMaxPacketBytes);
  writeAudioPacket(again, PacketKind::twk2, h, frames, &sealing.seal);
  EXPECT_NE(NodeRecord::namesOf(std::span<const uint8_t>(again.data(), len))->counter, names->counter);
  EXPECT_FALSE(std::equal(out.begin() + 4, out.begin() + 24, again.begin() + 4));
}

// A cipher that seals under the key it already holds sets only the nonce: every record of a run
// of keys (the same key again, another, one after an open, a moved cipher) holds the bytes a
// fresh cipher seals.
TEST(node_wire, ACipherKeepingItsKeySealsAsAFreshOne) {
  NodeRecord::Key a{{1, 2, 3}, {9, 9, 9, 9}}, b = a;
  b.bytes[31] = 7;
  NodeRecord::Key bOtherSid = b;
  bOtherSid.sid[0] = 8;
  const auto sealed = [](NodeRecord::Cipher& cipher, const NodeRecord::Key& key, uint64_t counter) {
    std::vector<uint8_t> record(NodeRecord::sealedBytes(40));
    for (std::size_t i = 0; i < 40; ++i) record[i] = uint8_t(i * 7);
    record.resize(cipher.seal(record, 40, key, counter));
    return record;
  };
  NodeRecord::Cipher cipher;
  struct Step { const NodeRecord::Key* key; bool openFirst; bool moveFirst; };
  const Step steps[] = {{&a, false, false}, {&a, false, false}, {&b, false, false}, {&bOtherSid, false, false},
                        {&a, false, false}, {&b, true, false},  {&b, false, true},  {&a, false, true}};
  uint64_t counter = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(counter);
    if (step.openFirst) {
      std::vector<uint8_t> other = sealed(cipher, b, 1);
      ASSERT_TRUE(cipher.open(other, b));
    }
    if (step.moveFirst) {
      NodeRecord::Cipher moved(std::move(cipher));
      cipher = std::move(moved);
    }
    NodeRecord::Cipher fresh;
    const auto record = sealed(cipher, *step.key, counter);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record, sealed(fresh, *step.key, counter));
    counter += 1;
  }
}

// A packet converted from two pieces (a ring's end and its start) and finished after the
// conversion holds the bytes of the same samples converted one by one and written in one go.
TEST(node_wire, SamplesFromTwoPiecesMatchThePacketOfConvertedSamples) {
  for (const PacketKind kind : {PacketKind::twkn, PacketKind::twk2, PacketKind::twk3}) {
    for (const int lanes : {1, 6}) {
      std::vector<float> frames = ramp(lanes);
      // Saturating, NaN and infinite samples, at the start, inside a block of eight and last.
      frames[1] = 3.0f;
      frames[10] = std::numeric_limits<float>::quiet_NaN();
      frames[13] = -std::numeric_limits<float>::infinity();
      frames[std::size_t(lanes) * 59] = -3.0f;
      std::vector<int16_t> pcm16;
      std::vector<int32_t> pcm32;
      for (const float x : frames) {
        pcm16.push_back(toPcm16(x));
        pcm32.push_back(toPcm32(x));
      }
      Sealing sealing;
      for (const Seal* k : std::array<const Seal*, 2>{nullptr, &sealing.seal}) {
        if (k && !fitsDatagram(kind, lanes, true)) continue;  // never built sealed
        const AudioHeader h{7, lanes, true, true, 0x0102030405060708ull};
        std::vector<uint8_t> expected(kMaxPacketBytes);
        const std::size_t expectedLen = kind == PacketKind::twk3 ? writeAudioPacket32(expected, h, pcm32, k)
                                                                 : writeAudioPacket16(expected, kind, h, pcm16, k);
        expected.resize(expectedLen);
        for (const int headFrames : {0, 1, 37, kFramesPerPacket}) {
          SCOPED_TRACE(::testing::Message() << magic(kind) << " lanes " << lanes << " keyed " << (k != nullptr)
                                            << " head " << headFrames);
          const std::span<const float> all(frames);
          std::vector<uint8_t> out(kMaxPacketBytes, 0xee);
          writeAudioSamples(out, kind, lanes, all.first(std::size_t(headFrames * lanes)),
                            all.subspan(std::size_t(headFrames * lanes)));
          out.resize(finishAudioPacket(out, kind, h, k));
          // Sealed packets differ by their counters: they open to the same plain packet.
          if (k && kind != PacketKind::twkn) EXPECT_EQ(sealing.open(out), sealing.open(expected));
          else EXPECT_EQ(out, expected);
        }
      }
    }
  }
}

TEST(node_wire, ParseRoundTripAndRejectsMalformed) {
  Sealing sealing;
  auto frames = ramp(5);
  std::vector<uint8_t> out(kMaxPacketBytes);
  AudioHeader h{5, 5, true, true, 777};
  for (PacketKind kind : {PacketKind::twkn, PacketKind::twk2, PacketKind::twk3}) {
    for (const Seal* k : std::array<const Seal*, 2>{nullptr, &sealing.seal}) {
      std::size_t len = writeAudioPacket(out, kind, h, frames, k);
      if (k && kind != PacketKind::twkn) {
        // A sealed packet reads only once opened.
        EXPECT_FALSE(parseAudioPacket(std::span<const uint8_t>(out.data(), len)));
        const auto plain = sealing.open(std::span<const uint8_t>(out.data(), len));
        ASSERT_FALSE(plain.empty());
        std::copy(plain.begin(), plain.end(), out.begin());
        len = plain.size();
      }
      auto v = parseAudioPacket(std::span<const uint8_t>(out.data(), len));
      ASSERT_TRUE(v) << magic(kind);
      EXPECT_EQ(v->kind, kind);
      EXPECT_EQ(v->sequence, 5u);
      EXPECT_EQ(v->lanes, 5);
      EXPECT_TRUE(v->restart());
      EXPECT_EQ(v->playoutUs, kind == PacketKind::twkn ? 0u : 777u);
      EXPECT_NEAR(v->sampleAsFloat(59, 4), frames[59 * 5 + 4], 1.0 / 32767.0);
      // One byte short or long is refused.
      EXPECT_FALSE(parseAudioPacket(std::span<const uint8_t>(out.data(), len - 1)));
      EXPECT_FALSE(parseAudioPacket(std::span<const uint8_t>(out.data(), len + 1)));
    }
  }
  std::size_t len = writeAudioPacket(out, PacketKind::twk2, h, frames, nullptr);
  auto bad = out;
  bad[10] = 7;  // 7 lanes
  EXPECT_FALSE(parseAudioPacket(std::span<const uint8_t>(bad.data(), len)));
  bad = out;
  bad[8] = 61;
  EXPECT_FALSE(parseAudioPacket(std::span<const uint8_t>(bad.data(), len)));
  bad = out;
  bad[11] |= 0x10;
  EXPECT_FALSE(parseAudioPacket(std::span<const uint8_t>(bad.data(), len)));
}

// A sealed copy is the record as sent (the node's window takes it only where the packet was
// lost); the copy of a restart packet cannot lose its bit without a new seal, so it is not kept.
TEST(node_wire, HealingRingResendsWidePacketsTwentyFourLater) {
  Sealing sealing;
  auto frames = ramp(2);
  std::vector<std::vector<uint8_t>> records;
  HealingRing ring;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint8_t> pkt(kMaxPacketBytes);
  for (uint32_t n = 0; n < 30; ++n) {
    AudioHeader h{n, 2, n == 0, true, 1000 + n};
    std::size_t len = writeAudioPacket(pkt, PacketKind::twk3, h, frames, &sealing.seal);
    std::span<const uint8_t> packet(pkt.data(), len);
    records.emplace_back(packet.begin(), packet.end());
    auto dup = ring.due(true);
    if (n < 24 || n == 24) {
      EXPECT_TRUE(dup.empty()) << n;  // 24: the copy of restart packet 0 was not kept
    } else {
      ASSERT_FALSE(dup.empty()) << n;
      EXPECT_TRUE(std::equal(dup.begin(), dup.end(), records[n - 24].begin(), records[n - 24].end())) << n;
      const auto plain = sealing.open(dup);
      auto v = parseAudioPacket(plain);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->sequence, n - 24);
      EXPECT_EQ(v->playoutUs, 1000 + n - 24);
      sent.emplace_back(dup.begin(), dup.end());
    }
    ring.record(packet, true, true, h.restart);
  }
  EXPECT_EQ(sent.size(), 5u);
}

// A plain copy of a restart packet loses its bit.
TEST(node_wire, HealingRingClearsTheRestartBitOfAPlainCopy) {
  auto frames = ramp(1);
  HealingRing ring;
  std::vector<uint8_t> pkt(kMaxPacketBytes);
  std::optional<std::vector<uint8_t>> firstCopy;
  for (uint32_t n = 0; n < 25; ++n) {
    AudioHeader h{n, 1, n == 0, true, n};
    const std::size_t len = writeAudioPacket(pkt, PacketKind::twk3, h, frames, nullptr);
    if (auto dup = ring.due(true); !dup.empty()) firstCopy.emplace(dup.begin(), dup.end());
    ring.record(std::span<const uint8_t>(pkt.data(), len), true);
  }
  ASSERT_TRUE(firstCopy);
  const auto v = parseAudioPacket(*firstCopy);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->sequence, 0u);
  EXPECT_FALSE(v->restart());
}

TEST(node_wire, HealingOffInvalidatesSlotsUntilRefilled) {
  auto frames = ramp(1);
  HealingRing ring;
  std::vector<uint8_t> pkt(kMaxPacketBytes);
  auto step = [&](uint32_t n, bool dupOK) {
    AudioHeader h{n, 1, false, false, 0};
    std::size_t len = writeAudioPacket(pkt, PacketKind::twk3, h, frames, nullptr);
    auto dup = ring.due(dupOK);
    std::optional<uint32_t> dupSeq;
    if (!dup.empty()) dupSeq = parseAudioPacket(dup)->sequence;
    ring.record(std::span<const uint8_t>(pkt.data(), len), dupOK);
    return dupSeq;
  };
  for (uint32_t n = 0; n < 24; ++n) step(n, true);          // slots hold 0..23
  for (uint32_t n = 24; n < 34; ++n) EXPECT_FALSE(step(n, false));  // off: slots 0..9 invalid
  EXPECT_EQ(ring.index(), 10);
  // Back on: slots 10..23 still hold packets 10..23; 0..9 were dropped while off.
  for (uint32_t n = 34; n < 48; ++n) EXPECT_EQ(step(n, true), n - 24);
  for (uint32_t n = 48; n < 58; ++n) EXPECT_FALSE(step(n, true)) << n;
  EXPECT_EQ(step(58, true), 34u);
}

// The reach moved while packets go out: a longer one pauses the copies until the distance has
// grown to it (every packet still copied once, none twice), a shorter one leaves out the copies
// of the packets between the next copy due and the new reach; from then on each copy follows its
// packet by the new reach.
TEST(node_wire, HealingRingMovesItsReachWithoutCopyingAPacketTwice) {
  struct Move {
    uint32_t at;
    int reach;
  };
  struct Case {
    std::string name;
    std::vector<Move> moves;
    int leftOut;  // packets recorded with healing on whose copy never goes out
  };
  const std::vector<Case> cases{
      {"grows", {{100, 100}}, 0},
      {"grows twice", {{100, 60}, {130, HealingRing::kMaxReach}}, 0},
      {"grows past the furthest", {{100, 1000}}, 0},
      {"shrinks", {{100, 100}, {400, 40}}, 60},
      {"shrinks below the least", {{100, 50}, {400, 0}}, 26},
      {"shrinks while growing", {{100, 100}, {150, 30}}, 44},  // 74 behind at the move
  };
  auto frames = ramp(1);
  std::vector<uint8_t> pkt(kMaxPacketBytes);
  constexpr uint32_t kRecords = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = std::make_unique<HealingRing>();
    std::map<uint32_t, int> copies;  // packet -> times copied
    std::size_t next = 0;
    int settledReach = HealingRing::kPackets;
    for (uint32_t n = 0; n < kRecords; ++n) {
      if (next < c.moves.size() && c.moves[next].at == n) {
        ring->setReach(c.moves[next].reach);
        settledReach = ring->reach();
        ++next;
      }
      AudioHeader h{n, 1, false, true, n};
      const std::size_t len = writeAudioPacket(pkt, PacketKind::twk3, h, frames, nullptr);
      if (const auto dup = ring->due(true); !dup.empty()) {
        const uint32_t seq = parseAudioPacket(dup)->sequence;
        ++copies[seq];
        EXPECT_LE(int(n - seq), HealingRing::kMaxReach) << n;
        // Long after the last move every copy follows by the reach in force.
        if (n > c.moves.back().at + 2 * HealingRing::kMaxReach) {
          EXPECT_EQ(int(n - seq), settledReach) << n;
        }
      }
      ring->record(std::span<const uint8_t>(pkt.data(), len), true);
    }
    EXPECT_EQ(ring->reach(), std::clamp(c.moves.back().reach, HealingRing::kPackets, HealingRing::kMaxReach));
    int leftOut = 0;
    for (uint32_t seq = 0; seq + uint32_t(settledReach) < kRecords; ++seq) {
      EXPECT_LE(copies[seq], 1) << "packet " << seq << " copied twice";
      leftOut += copies[seq] == 0;
    }
    EXPECT_EQ(leftOut, c.leftOut);
  }
}

// Packets built in the ring's own slots heal exactly as packets copied into it: the same copies
// in the same order (a restart packet's copy with its bit cleared and a tag of its own, a gap
// where healing was off), and a copy handed out stays whole while the next kSpareSlots packets are built.
TEST(node_wire, PacketsBuiltInTheRingHealAsCopiedOnes) {
  for (const bool sealed : {false, true}) {
  SCOPED_TRACE(sealed ? "sealed" : "plain");
  Sealing sealing;
  auto frames = ramp(5);
  HealingRing copied, built;
  std::vector<uint8_t> pkt(kMaxPacketBytes);
  std::map<uint32_t, std::pair<std::span<const uint8_t>, std::vector<uint8_t>>> handedOut;
  for (uint32_t n = 0; n < 120; ++n) {
    SCOPED_TRACE(n);
    const bool dupOK = n < 60 || n >= 70;
    AudioHeader h{n, 5, n % 50 == 0, true, 1000 + n};
    const std::size_t len = writeAudioPacket(pkt, PacketKind::twk3, h, frames, sealed ? &sealing.seal : nullptr);
    const auto expected = copied.due(dupOK);
    const auto got = built.due(dupOK);
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    if (!got.empty()) handedOut[n] = {got, std::vector<uint8_t>(got.begin(), got.end())};
    // A copy handed out kSpareSlots packets ago still holds its bytes.
    if (auto old = handedOut.find(n - HealingRing::kSpareSlots); old != handedOut.end()) {
      const auto& [span, bytes] = old->second;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), span.begin()));
    }
    copied.record(std::span<const uint8_t>(pkt.data(), len), dupOK, sealed, h.restart);
    const auto slot = built.slot();
    ASSERT_GE(slot.size(), len);
    std::copy(pkt.begin(), pkt.begin() + std::ptrdiff_t(len), slot.begin());
    built.recordBuilt(len, dupOK, sealed, h.restart);
    EXPECT_EQ(built.index(), copied.index());
  }
  }
}

// A pass builds its wide packets in the ring's slots and puts each, with its copy when one is
// due, into one send batch; a full batch is sent before the next packet. However many packets
// the pass builds and wherever healing was turned off and on, no slot that the batch points at
// is rebuilt before the batch goes: every datagram sent over loopback is the packet it was
// built as, and every copy is the packet sent the ring's reach before it (the reach set from the
// start, up to the furthest).
TEST(node_wire, NoSlotIsRebuiltWhileASendBatchPointsAtIt) {
  auto frames = ramp(6);
  auto in = UdpSocket::bound(UdpAddress::loopback(0));
  auto out = UdpSocket::open();
  ASSERT_TRUE(in && out);
  in->setReceiveTimeout(500'000);
  const sockaddr_in to = in->localAddress()->toSockaddr();
  constexpr uint32_t kPackets = 300;  // more than the largest pass (546 packets due, 64 a pass)
  struct Row {
    uint32_t offFrom, offCount;  // healing off for these packets
    int reach = HealingRing::kPackets;
  };
  constexpr int kFurthest = HealingRing::kMaxReach;
  for (const Row row : {Row{40, 1}, Row{40, 2}, Row{40, 8}, Row{41, 15}, Row{40, 16}, Row{40, 23}, Row{40, 24},
                        Row{40, 100}, Row{0, 0}, Row{0, 0, kFurthest}, Row{40, 8, kFurthest}, Row{150, 100, kFurthest},
                        Row{0, 0, 70}}) {
    SCOPED_TRACE("healing off for " + std::to_string(row.offCount) + " from " + std::to_string(row.offFrom) +
                 ", reach " + std::to_string(row.reach));
    auto ring = std::make_unique<HealingRing>();
    ring->setReach(row.reach);
    const auto reach = uint32_t(row.reach);
    UdpSendBatch batch;
    std::map<uint32_t, std::vector<uint8_t>> built;  // each packet as built
    std::vector<std::vector<uint8_t>> received;
    auto flush = [&] {
      const int queued = batch.size();
      ASSERT_EQ(batch.send(out->fd()), 0);
      std::array<uint8_t, kMaxPacketBytes + 1> buf;
      for (int i = 0; i < queued; ++i) {
        const auto n = in->receive(buf);
        ASSERT_TRUE(n);
        received.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      }
    };
    std::vector<uint8_t> pkt(kMaxPacketBytes);
    for (uint32_t n = 0; n < kPackets; ++n) {
      const bool dupOK = n < row.offFrom || n >= row.offFrom + row.offCount;
      if (batch.size() + 2 > UdpSendBatch::kCapacity) flush();
      AudioHeader h{n, 6, false, true, 1000 + n};
      const std::size_t len = writeAudioPacket(pkt, PacketKind::twk3, h, frames, nullptr);
      built[n].assign(pkt.begin(), pkt.begin() + std::ptrdiff_t(len));
      const auto slot = ring->slot();
      std::copy(pkt.begin(), pkt.begin() + std::ptrdiff_t(len), slot.begin());
      batch.add(to, std::span<const uint8_t>(slot.data(), len));
      const auto copy = ring->due(dupOK);
      if (!copy.empty()) batch.add(to, copy);
      ring->recordBuilt(len, dupOK);
    }
    flush();

    // Each packet is followed by its copy, if any: the packet sent the reach before it.
    std::set<uint32_t> firsts;
    int copies = 0;
    uint32_t previous = 0;
    for (const auto& bytes : received) {
      const auto view = parseAudioPacket(bytes);
      ASSERT_TRUE(view);
      const uint32_t seq = view->sequence;
      ASSERT_EQ(bytes, built[seq]) << "datagram " << seq << " is not the packet built as " << seq;
      if (firsts.insert(seq).second) {
        previous = seq;
        continue;
      }
      ++copies;
      EXPECT_EQ(seq + reach, previous) << "the copy after packet " << previous << " was rebuilt";
    }
    EXPECT_EQ(firsts.size(), kPackets);
    // Copies of the packets recorded while healing was on, sent the reach later.
    int expected = 0;
    for (uint32_t n = reach; n < kPackets; ++n) {
      const uint32_t of = n - reach;
      const bool ofKept = of < row.offFrom || of >= row.offFrom + row.offCount;
      const bool nowOn = n < row.offFrom || n >= row.offFrom + row.offCount;
      expected += ofKept && nowOn;
    }
    EXPECT_EQ(copies, expected);
  }
}

TEST(node_wire, TimeSyncRequestsAndReplies) {
  auto key = testKey();
  auto q = timq(0x0102030405060708ull);
  const uint8_t goldenQ[] = {'T', 'I', 'M', 'Q', 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_TRUE(std::equal(q.begin(), q.end(), goldenQ));
  auto s = NetNodeSign::tims(42, key);
  EXPECT_EQ(std::string(s.begin(), s.begin() + 4), "TIMS");
  EXPECT_EQ(TWKN2::getU64(s, 4), 42u);
  EXPECT_TRUE(NetNodeSign::verify(s, 20, key));

  auto rq = parseTimeRequest(q, nullptr);
  ASSERT_TRUE(rq);
  EXPECT_FALSE(rq->isSigned);
  auto rs = parseTimeRequest(s, &key);
  ASSERT_TRUE(rs);
  EXPECT_TRUE(rs->isSigned && rs->tagValid);
  EXPECT_EQ(rs->t0Us, 42u);
  EXPECT_FALSE(parseTimeRequest(std::span<const uint8_t>(s.data(), 19), &key));

  TimeReply reply{42, 1000, 1010, 60000};
  std::array<uint8_t, 64> plain{}, keyed{};
  ASSERT_EQ(writeTimr(plain, reply, nullptr), 36u);
  ASSERT_EQ(writeTimr(keyed, reply, &key), 44u);

  TimeReply got;
  EXPECT_EQ(acceptTimeReply(std::span(plain.data(), 36), 42, nullptr, &got), ReplyVerdict::accepted);
  EXPECT_EQ(got.recvUs, 1000u);
  EXPECT_EQ(got.sendUs, 1010u);
  EXPECT_EQ(got.playoutUs, 60000u);
  EXPECT_EQ(acceptTimeReply(std::span(keyed.data(), 44), 42, &key, &got), ReplyVerdict::accepted);

  // Keyed streams ignore 36-byte replies (remembered), unkeyed ones ignore 44-byte replies.
  EXPECT_EQ(acceptTimeReply(std::span(plain.data(), 36), 42, &key, &got), ReplyVerdict::unsignedOnKeyedStream);
  EXPECT_EQ(acceptTimeReply(std::span(keyed.data(), 44), 42, nullptr, &got), ReplyVerdict::ignored);
  // Other lengths, another t0, a broken tag or magic are never taken.
  for (std::size_t len : {35u, 37u, 40u, 43u, 45u, 64u}) {
    EXPECT_EQ(acceptTimeReply(std::span(keyed.data(), len), 42, &key, &got), ReplyVerdict::ignored) << len;
    EXPECT_EQ(acceptTimeReply(std::span(keyed.data(), len), 42, nullptr, &got), ReplyVerdict::ignored) << len;
  }
  EXPECT_EQ(acceptTimeReply(std::span(plain.data(), 36), 43, nullptr, &got), ReplyVerdict::ignored);
  keyed[40] ^= 1;
  EXPECT_EQ(acceptTimeReply(std::span(keyed.data(), 44), 42, &key, &got), ReplyVerdict::ignored);
  plain[0] = 'X';
  EXPECT_EQ(acceptTimeReply(std::span(plain.data(), 36), 42, nullptr, &got), ReplyVerdict::ignored);
}

TEST(node_wire, BuildingSealingOpeningAndHealingAllocateNothing) {
  REQUIRE_ALLOCATION_PROBE();
  auto key = testKey();
  Sealing sealing;  // its contexts are made before the count, as a stream's are
  auto frames = ramp(5);
  std::vector<uint8_t> pkt(kMaxPacketBytes);
  auto ring = std::make_unique<HealingRing>();
  const auto before = AllocationProbe::threadCount();
  for (uint32_t n = 0; n < 100; ++n) {
    AudioHeader h{n, 5, n == 0, true, n};
    std::size_t len = writeAudioPacket(pkt, PacketKind::twk3, h, frames, &sealing.seal);
    ASSERT_GT(len, 0u);
    (void)ring->due(true);
    ring->record(std::span<const uint8_t>(pkt.data(), len), true, true, h.restart);
    ASSERT_TRUE(sealing.opener.open(std::span<uint8_t>(pkt.data(), len), sealing.key));
    auto s = NetNodeSign::tims(n, key);
    (void)s;
    std::array<uint8_t, 44> r{};
    writeTimr(r, TimeReply{n, 1, 2, 3}, &key);
    (void)acceptTimeReply(r, n, &key, nullptr);
  }
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
}
