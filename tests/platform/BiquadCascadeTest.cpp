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

TEST(dspkitBiquadCascade, AllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  Chain chain(11);
  std::vector<const BiquadCoeffs*> c;
  std::vector<BiquadState*> s;
  for (int j = 0; j < 11; ++j) {
    c.push_back(&chain.coeffs[size_t(j)]);
    s.push_back(&chain.states[size_t(j)]);
  }
  std::vector<float> x = noise(512, 3);
  std::vector<float> y = x;
  const uint64_t before = AllocationProbe::threadCount();
  BiquadCascade::process(BiquadCascade::Chain{c.data(), s.data(), 11, x.data()}, 512);
  BiquadCascade::process(BiquadCascade::Chain{c.data(), s.data(), 11, x.data()},
                         BiquadCascade::Chain{c.data() + 1, s.data() + 1, 9, y.data()}, 512);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
}
