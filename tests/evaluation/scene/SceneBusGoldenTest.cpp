/*
 * Checks the recording side of the scene-bus regression: the fixed stereo mixture, the run that
 * feeds it through an ExtractionBus, the text form of a lane record, and the stored table such
 * records are compared with. The mixture is pinned on its own, since a changed input would upset
 * the lane fingerprints as well. A run returns twelve lane records in bus lane order, and two
 * records match bit for bit or not at all.
 */
#include "evaluation/scene/SceneBusGolden.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "evaluation/scene/SceneEval.hpp"
#include "render/ExtractionBus.hpp"

namespace {

TEST(SceneBusGolden, Mixture) {
  const auto m = SceneBusGolden::mixture();
  ASSERT_EQ(m.l.size(), 144000u);
  ASSERT_EQ(m.r.size(), 144000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(m.l[0]), 0x3D1D02C3u);
  EXPECT_EQ(std::bit_cast<uint32_t>(m.r[0]), 0xBCF24BCFu);
  double el = 0, er = 0;
  for (size_t i = 0; i < m.l.size(); ++i) {
    el += double(m.l[i]) * double(m.l[i]);
    er += double(m.r[i]) * double(m.r[i]);
  }
  EXPECT_NEAR(el, 3094.40, 0.005);
  EXPECT_NEAR(er, 1426.16, 0.005);
}

TEST(SceneBusGolden, RunMakes300CallsOf480Frames) {
  ExtractionBus bus(48000);
  std::vector<int> seen;
  const auto lanes = SceneBusGolden::run(bus, [&](int k) {
    seen.push_back(k);
    // Hops are 256 frames and calls 480, so the count before a call is a floored quotient: the 960
    // frames before call 2 give 3 hops and leave 192 frames waiting.
    EXPECT_EQ(bus.harnessHops(), int64_t(k) * 480 / 256) << "before call " << k;
  });
  ASSERT_EQ(seen.size(), 300u);
  for (int k = 0; k < 300; ++k) EXPECT_EQ(seen[size_t(k)], k);
  EXPECT_EQ(bus.harnessHops(), 562);  // 144,000 frames
  ASSERT_EQ(lanes.size(), 12u);
  for (int j = 0; j < 12; ++j) EXPECT_EQ(lanes[size_t(j)].name, ExtractionBus::laneName(j));

  ExtractionBus plain(48000);
  const auto again = SceneBusGolden::run(plain);
  EXPECT_EQ(plain.harnessHops(), 562);
  // The second run has no callback, so equality also shows that observing the bus leaves its lanes
  // unchanged.
  for (size_t j = 0; j < 12; ++j) EXPECT_TRUE(SceneBusGolden::matches(again[j], lanes[j])) << j;
}

TEST(SceneBusGolden, DescribeRow) {
  const SceneBusGolden::Lane sr{"SR", 0xEF468DD0F04D0E22ull, std::bit_cast<double>(0x4058208752A16EF3ull),
                                {0xBBC2B066u, 0xBC324036u, 0xBC0C9F22u, 0xBC9016ABu}};
  EXPECT_EQ(SceneBusGolden::describe({sr}),
            std::vector<std::string>{"SR hash 0xEF468DD0F04D0E22 energy 0x4058208752A16EF3 (96.5082594) first "
                                     "0xBBC2B066,0xBC324036,0xBC0C9F22,0xBC9016AB"});
  EXPECT_TRUE(SceneBusGolden::describe({}).empty());
}

TEST(SceneBusGolden, RecordedTable) {
  const auto& t = SceneEval::golden();
  ASSERT_EQ(t.size(), 12u);
  for (int j = 0; j < 12; ++j) {
    EXPECT_EQ(t[size_t(j)].name, ExtractionBus::laneName(j));
    EXPECT_EQ(t[size_t(j)].first.size(), 4u);
  }
  // With the three-channel bed off the bed pair is the plain pair.
  EXPECT_TRUE(SceneBusGolden::sameSamples(t[3], t[9]));
  EXPECT_TRUE(SceneBusGolden::sameSamples(t[4], t[10]));
  const std::string label = SceneEval::goldenLabel;
  EXPECT_EQ(label.size(), 7u);
  EXPECT_EQ(label.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SceneBusGolden, MatchHasNoTolerance) {
  const auto& rec = SceneEval::golden()[7];
  SceneBusGolden::Lane lane = rec;
  EXPECT_TRUE(SceneBusGolden::matches(lane, rec));
  // Flipping the lowest bit is the smallest change a double can hold; a comparison with any
  // tolerance would miss it.
  lane.energy = std::bit_cast<double>(std::bit_cast<uint64_t>(rec.energy) ^ 1u);
  EXPECT_FALSE(SceneBusGolden::matches(lane, rec));
  lane = rec;
  lane.first[3] ^= 1u;
  EXPECT_FALSE(SceneBusGolden::matches(lane, rec));
  lane = rec;
  // The name counts for matches but not for sameSamples, which lets the bed pair equal the plain
  // pair under different names.
  lane.name = "SL";
  EXPECT_FALSE(SceneBusGolden::matches(lane, rec));
  EXPECT_TRUE(SceneBusGolden::sameSamples(lane, rec));
}

}  // namespace
