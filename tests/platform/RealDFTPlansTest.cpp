#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/dsp/RealDFTPlans.hpp"

// A thread gets the same set-up for a size each time it asks, another thread its own, and a
// plan the cache has let go stays usable while its caller holds it.
TEST(dspkitRealDFTPlans, OnePlanPerThreadAndSize) {
  const std::shared_ptr<RealDFT> a = RealDFTPlans::forThread(1024);
  EXPECT_EQ(a.get(), RealDFTPlans::forThread(1024).get());
  EXPECT_EQ(a->size(), 1024);
  const RealDFT* other = nullptr;
  std::thread t([&] { other = RealDFTPlans::forThread(1024).get(); });
  t.join();
  EXPECT_NE(other, a.get());

  // More sizes than the thread keeps: the first one is let go and built anew when asked again.
  const std::shared_ptr<RealDFT> held = RealDFTPlans::forThread(96);
  for (int k = 0; k < RealDFTPlans::kKeptSizes; ++k) RealDFTPlans::forThread(128 << k);
  const std::shared_ptr<RealDFT> again = RealDFTPlans::forThread(96);
  EXPECT_NE(again.get(), held.get());
  std::vector<float> re(48, 1.0f), im(48, 0.0f);
  held->forward(re.data(), im.data(), re.data(), im.data());
  EXPECT_FLOAT_EQ(re[0], 96.0f);  // twice the DC sum: 48 even samples of 1, odd ones 0

  // Sizes past the kept limit are built for each call.
  const int big = RealDFTPlans::kMaxKeptSize * 2;
  EXPECT_NE(RealDFTPlans::forThread(big).get(), RealDFTPlans::forThread(big).get());
}
