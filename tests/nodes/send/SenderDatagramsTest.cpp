// The datagrams a node receives, held byte for byte: fixed streams (a fixed key, the tests' staged
// signal, no time replies so every packet is untimed) sent on the hub and on a node's own
// thread, at the heaviest tier (wide, in halves sealed), the light tier and an unsigned wide
// stream with healing copies.
// The first 400 datagrams of each, copies and their order included, hash to the value the
// sender gave before its send path was batched, and datagrams 400 to 1200 (past the packet
// whose frames wrap around the end of the 32768-frame ring) to the value the sender gave before
// it converted samples straight from the ring into the packet; nothing allocates on the sending
// thread. A keyed stream's datagrams are sealed records whose counters are the process's, so
// they are held as they open: the plain packets, each of which must have opened.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "nodes/LoopbackStreamNode.hpp"
#include "nodes/SenderTestSupport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/Hub.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/HmacSha256.hpp"
#include "support/AllocationProbeGuard.hpp"

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kDatagrams = 400;
constexpr std::size_t kPastTheWrap = 1200;  // the 547th packet is the first to wrap

std::string hexOf(const HmacSha256Key::Digest& digest) {
  std::string text;
  char pair[3];
  for (uint8_t b : digest) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

}  // namespace

TEST(node_sender_wire, FixedStreamsKeepTheirDatagramsByteForByte) {
  struct Case {
    std::string name;
    bool keyed;
    int lanes;
    std::string status;
    std::string digest;      // SHA-256 of the first kDatagrams datagrams, one after the other
    std::string wrapDigest;  // the same of the datagrams from kDatagrams to kPastTheWrap
  };
  const std::vector<Case> cases{
      // Six lanes sealed and wide would not fit a datagram whole: the heaviest keyed stream is
      // "TWK3" in halves of 30 frames, each with its healing copy.
      {"heaviest", true, 6, "mode=2 wide=1 fmt=s32 dup=1 auth=1",
       "bba5106850c68b5c7d4381c3785ed73d489bbefc8fcd9a2594256a0dee115695",
       "bf26284a9118f9e64205e10b54385bccfe0620629c25fa971c5d3071f1e42ba9"},
      {"light", true, 2, "mode=2 wide=0 fmt=s16 dup=0 auth=1",
       "2e16edae66200f97695c504b7a491b5610c799d9adb43d0f3c32cce038386a58",
       "ec54f4bb18ff876430bc160e825afaac050173c435e4ab2044fd5b4964509250"},
      {"unsigned-wide", false, 3, "mode=2 wide=1 fmt=s32 dup=1",
       "4d8078f8d61c62bde7e0c1fc9997d18df57935efbe939bf079789d5ddf8d020c",
       "b2b82c41556202dc57173fb6e7601f62e26d365c7ed722796bcd35e6e629de3e"},
  };
  const std::vector<uint8_t> keyBytes{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45,
                                      0x67, 0x89, 0xab, 0xcd, 0xef, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                                      0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  REQUIRE_ALLOCATION_PROBE();
  for (const bool hub : {true, false}) {
    for (const Case& c : cases) {
      const std::string uid = std::string("net:wire-") + (hub ? "hub-" : "own-") + c.name;
      SCOPED_TRACE(uid);
      NetNodeSender::setMultiplexOverride(hub);
      NetNodeSender::latchMultiplex();
      SenderTest::Environment env;
      NetNodeSenderLinks::links().jitterMarginMs = [](const std::string&) { return 0; };
      if (c.keyed) NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{uid, keyBytes}});
      LoopbackStreamNode::Config config;
      config.answerTime = false;
      if (c.keyed) config.key = NetNodeSign::Key(keyBytes);
      LoopbackStreamNode node(config);
      env.addNode(uid, uid, node.port());
      NetNodeSenderLinks::Telemetry telemetry;
      if (c.keyed) {
        telemetry.auth = true;
        telemetry.session = SenderTest::standInSession(NetNodeSign::Key(keyBytes));
      }
      env.setStatus(uid, c.status, telemetry);

      auto sender = NetNodeSender::forNode(uid);
      sender->start(uid, c.lanes);
      // Staged before the stream has its destination, the audio would wait unsent; a control
      // side held off a loaded processor for longer than the ring holds (683 ms) would have the
      // ring drop its oldest half, as it must for a sender that fell behind, and the first
      // datagram would carry later frames than the digests were made of.
      ASSERT_TRUE(SenderTest::waitFor([&] { return NetNodeSender::streamAddress(uid).has_value(); }, 10s));
      SenderTest::StageFeeder feeder({sender}, c.lanes);
      ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() >= kPastTheWrap; }, 10s));
      sender->stop();
      feeder.stop();
      if (hub) {
        ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().threads == 0; }, 3s));
      }
      NetNode::setKeyOverride(std::nullopt);

      const auto packets = node.packets();
      std::vector<uint8_t> all;
      int sealedCount = 0, timed = 0;
      for (std::size_t i = 0; i < kDatagrams; ++i) {
        all.insert(all.end(), packets[i].bytes.begin(), packets[i].bytes.end());
        sealedCount += packets[i].tagValid;
        timed += packets[i].view.timed();
      }
      EXPECT_EQ(sealedCount, c.keyed ? int(kDatagrams) : 0);
      EXPECT_EQ(timed, 0);
      // Every datagram carries the frames its number (and half) stands for, in the lanes and
      // width of its tier.
      int misplaced = 0, halves = 0;
      for (std::size_t i = 0; i < kPastTheWrap; ++i) {
        const auto& v = packets[i].view;
        const int64_t frame = int64_t(v.sequence) * NetNodeSender::kPacketFrames + v.firstFrame();
        misplaced += std::abs(v.sampleAsFloat(0, 0) - SenderTest::sampleAt(frame, 0)) >= 1e-4f;
        halves += v.half();
        EXPECT_EQ(v.lanes, c.lanes);
        EXPECT_EQ(v.kind, c.status.find("wide=1") != std::string::npos ? NodeWire::PacketKind::twk3
                                                                         : NodeWire::PacketKind::twk2);
      }
      EXPECT_EQ(misplaced, 0);
      EXPECT_EQ(halves, c.name == "heaviest" ? int(kPastTheWrap) : 0);
      // On a mismatch, what the sender saw and where the sequence first left 0, 1, 2, ...
      const auto why = [&] {
        const auto st = sender->stats();
        std::string text = "catchUps=" + std::to_string(st.catchUps) + " sendsLate=" + std::to_string(st.sendsLate) +
                           " maxBurst=" + std::to_string(st.maxBurst) + " sendErrs=" + std::to_string(st.sendErrs) +
                           " refused=" + std::to_string(st.sendsRefused) + " dropped=" + std::to_string(st.sendsDropped) +
                           " fed=" + std::to_string(feeder.blocks()) + " seq:";
        uint32_t next = 0;
        for (std::size_t i = 0; i < kPastTheWrap; ++i) {
          const uint32_t q = packets[i].view.sequence;
          if (q == next) ++next;
          else if (q > next) text += " " + std::to_string(i) + ":" + std::to_string(q) + ">" + std::to_string(next);
        }
        // The first datagram whose audio is not the frames its number stands for (packet n
        // carries frames 60 n on, its second half 60 n + 30 on), and which frame it carries instead (modulo the signal's
        // 20000-frame period: 7 × 17143 ≡ 1).
        for (std::size_t i = 0; i < kPastTheWrap; ++i) {
          const auto& v = packets[i].view;
          const int64_t frame = int64_t(v.sequence) * NetNodeSender::kPacketFrames + v.firstFrame();
          if (std::abs(v.sampleAsFloat(0, 0) - SenderTest::sampleAt(frame, 0)) < 1e-4f) continue;
          const int64_t r = std::llround((double(v.sampleAsFloat(0, 0)) + 0.5) * 20000.0) % 20000;
          text += " audio:" + std::to_string(i) + " seq " + std::to_string(v.sequence) + " carries frame " +
                  std::to_string(r * 17143 % 20000) + " (mod 20000) for " + std::to_string(frame % 20000);
          break;
        }
        return text;
      };
      EXPECT_EQ(hexOf(sha256(all)), c.digest) << why();
      all.clear();
      for (std::size_t i = kDatagrams; i < kPastTheWrap; ++i)
        all.insert(all.end(), packets[i].bytes.begin(), packets[i].bytes.end());
      EXPECT_EQ(hexOf(sha256(all)), c.wrapDigest) << why();
      EXPECT_EQ(sender->realTimeAllocations(), 0u);
      EXPECT_EQ(feeder.stageAllocations(), 0u);
    }
  }
  NetNodeSender::setMultiplexOverride(std::nullopt);
}
