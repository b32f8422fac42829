#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/AllocationProbe.hpp"
#include "platform/dsp/BiquadCascade.hpp"
#include "platform/dsp/XorShift.hpp"
#include "support/AllocationProbeGuard.hpp"

namespace {

// A chain of mixed sections (the kinds the render chain uses) with histories already running.
struct Chain {
  std::vector<BiquadCoeffs> coeffs;
  std::vector<BiquadState> states;

  explicit Chain(int count) {
    for (int j = 0; j < count; ++j) {
      switch (j % 4) {
        case 0: coeffs.push_back(BiquadDesign::highPass(48000, 80 + 10 * j)); break;
        case 1: coeffs.push_back(BiquadDesign::peaking(48000, 1000 + 300 * j, 6, 2)); break;
        case 2: coeffs.push_back(BiquadDesign::highShelf(48000, 7000, -3)); break;
        default: coeffs.push_back(BiquadDesign::lowPass(48000, 12000 - 100 * j)); break;
      }
      states.push_back(BiquadState{0.01f * float(j + 1), -0.002f * float(j)});
    }
  }
};

std::vector<float> noise(int n, uint64_t seed) {
  XorShift g(seed);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = g.bipolar();
  if (n > 2) x[1] = -0.0f;  // a signed zero must pass as the per-sample path passes it
  return x;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  // An empty vector may hand out a null pointer, which memcmp must not be given.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

// The block cascade gives exactly the per-sample cascade's output and leaves exactly its
// states, for every chain length (one pass, several passes, a part-filled last pass) and for
// blocks shorter than the chain, over consecutive blocks.
TEST(dspkitBiquadCascade, MatchesThePerSampleCascadeBitForBit) {
  for (int count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 21}) {
    for (int n : {0, 1, 3, 7, 64, 512}) {
      SCOPED_TRACE(testing::Message() << count << " sections, " << n << " samples");
      Chain ref(count), run(count);
      std::vector<const BiquadCoeffs*> c;
      std::vector<BiquadState*> s;
      for (int j = 0; j < count; ++j) {
        c.push_back(&run.coeffs[size_t(j)]);
        s.push_back(&run.states[size_t(j)]);
      }
      for (int block = 0; block < 3; ++block) {
        std::vector<float> want = noise(n, uint64_t(1 + block + 7 * n)), got = want;
        for (float& v : want) {
          for (int j = 0; j < count; ++j) v = ref.states[size_t(j)].process(ref.coeffs[size_t(j)], v);
        }
        BiquadCascade::process(BiquadCascade::Chain{c.data(), s.data(), count, got.data()}, n);
        ASSERT_TRUE(sameBits(want, got)) << "block " << block;
        for (int j = 0; j < count; ++j) {
          ASSERT_EQ(std::memcmp(&ref.states[size_t(j)], &run.states[size_t(j)], sizeof(BiquadState)), 0) << j;
        }
      }
    }
  }
}

// Chains run side by side (three or four to a group, one per lane, the rest in pairs or alone)
// give each chain exactly its per-sample output and states, for groups of chains of unequal
// lengths (a lane past its chain's end, chains of several passes) and blocks that are not a
// multiple of four samples.
TEST(dspkitBiquadCascade, ChainsSideBySideMatchThePerSampleCascadeBitForBit) {
  const std::vector<std::vector<int>> groups = {
      {7}, {7, 5}, {7, 5, 7}, {7, 5, 7, 5}, {5, 7, 0, 3, 12, 9}, {1, 1, 1, 1, 1}, {21, 2, 8, 9}};
  for (const std::vector<int>& lengths : groups) {
    for (int n : {1, 3, 7, 64, 333}) {
      SCOPED_TRACE(testing::Message() << lengths.size() << " chains, " << n << " samples");
      std::vector<Chain> ref, run;
      for (int k : lengths) ref.emplace_back(k), run.emplace_back(k);
      std::vector<std::vector<const BiquadCoeffs*>> c(lengths.size());
      std::vector<std::vector<BiquadState*>> s(lengths.size());
      for (size_t i = 0; i < lengths.size(); ++i) {
        for (int j = 0; j < lengths[i]; ++j) {
          c[i].push_back(&run[i].coeffs[size_t(j)]);
          s[i].push_back(&run[i].states[size_t(j)]);
        }
      }
      for (int block = 0; block < 2; ++block) {
        std::vector<std::vector<float>> want, got;
        std::vector<BiquadCascade::Chain> chains;
        for (size_t i = 0; i < lengths.size(); ++i) {
          want.push_back(noise(n, uint64_t(1 + block + 7 * n + 31 * int(i))));
          got.push_back(want.back());
        }
        for (size_t i = 0; i < lengths.size(); ++i) {
          for (float& v : want[i]) {
            for (int j = 0; j < lengths[i]; ++j) v = ref[i].states[size_t(j)].process(ref[i].coeffs[size_t(j)], v);
          }
          chains.push_back(BiquadCascade::Chain{c[i].data(), s[i].data(), lengths[i], got[i].data()});
        }
        std::vector<const BiquadCascade::Chain*> list;
        for (const auto& ch : chains) list.push_back(&ch);
        BiquadCascade::process(list.data(), int(list.size()), n);
        for (size_t i = 0; i < lengths.size(); ++i) {
          ASSERT_TRUE(sameBits(want[i], got[i])) << "chain " << i << " block " << block;
          for (int j = 0; j < lengths[i]; ++j) {
            ASSERT_EQ(std::memcmp(&ref[i].states[size_t(j)], &run[i].states[size_t(j)], sizeof(BiquadState)), 0)
                << "chain " << i << " section " << j;
          }
        }
      }
    }
  }
}

TEST(dspkitBiquadCascade, AllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  Chain first(11), second(11);
  std::vector<const BiquadCoeffs*> c, mc;
  std::vector<BiquadState*> s, ms;
  for (int j = 0; j < 11; ++j) {
    c.push_back(&first.coeffs[size_t(j)]);
    s.push_back(&first.states[size_t(j)]);
    mc.push_back(&second.coeffs[size_t(j)]);
    ms.push_back(&second.states[size_t(j)]);
  }
  std::vector<float> x = noise(512, 3);
  std::vector<float> y = x, z = x, w = x;
  const BiquadCascade::Chain a{c.data(), s.data(), 11, x.data()}, b{c.data() + 2, s.data() + 2, 9, y.data()},
      d{mc.data(), ms.data(), 11, z.data()}, e{mc.data() + 2, ms.data() + 2, 9, w.data()};
  const BiquadCascade::Chain* four[4] = {&a, &b, &d, &e};
  const uint64_t before = AllocationProbe::threadCount();
  BiquadCascade::process(a, 512);
  BiquadCascade::process(a, BiquadCascade::Chain{c.data() + 1, s.data() + 1, 9, y.data()}, 512);
  BiquadCascade::process(four, 4, 512);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
}
