// A keyed node's return audio is sealed in place in the sender's own buffer: the record opens
// under the session's key to exactly the plain datagram, names its session and counter, and
// sealing allocates nothing.
#include <gtest/gtest.h>

#include <vector>

#include "nodeprog/NodeReturnAudio.hpp"
#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"

TEST(NodeReturnAudioSeal, ARecordOpensToThePlainDatagramAndSealingAllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  NodeRecord::Key key;
  key.bytes.fill(0x2a);
  key.sid = {7, 7, 1, 2};
  NodeRecord::Cipher cipher;
  std::vector<int16_t> frames(2 * NodeReturnAudio::kFramesPerDatagram);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = int16_t(i * 37);
  std::vector<uint8_t> plain(NodeReturnAudio::kDatagramBytes);
  ASSERT_EQ(NodeReturnAudio::pack(5, true, frames, plain.data()), plain.size());
  std::vector<uint8_t> record(NodeRecord::sealedBytes(NodeReturnAudio::kDatagramBytes));

  const uint64_t before = AllocationProbe::threadCount();
  std::size_t len = 0;
  for (uint64_t counter = 1; counter <= 100; ++counter)
    len = NodeReturnAudio::packSealed(5, true, frames, key, counter, cipher, record);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);

  ASSERT_EQ(len, record.size());
  const auto names = NodeRecord::namesOf(record);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->sid, key.sid);
  EXPECT_EQ(names->counter, 100u);
  EXPECT_NE(std::vector<uint8_t>(record.begin() + 4, record.begin() + 64), std::vector<uint8_t>(plain.begin() + 4, plain.begin() + 64));
  auto opened = record;
  ASSERT_EQ(cipher.open(opened, key), plain.size());
  opened.resize(plain.size());
  EXPECT_EQ(opened, plain);
  // A buffer with no room for the trailer seals nothing.
  std::vector<uint8_t> small(NodeReturnAudio::kDatagramBytes);
  EXPECT_EQ(NodeReturnAudio::packSealed(5, true, frames, key, 101, cipher, small), 0u);
}
