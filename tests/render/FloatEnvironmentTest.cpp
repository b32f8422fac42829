// Flush-to-zero on the calling thread: inside the scope a denormal operand counts as zero and a
// denormal result becomes zero, on every processor the program is built for; outside it, and
// after it, IEEE gradual underflow is back.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

#include "render/FloatEnvironment.hpp"

namespace {

// Read through volatile so that the compiler computes at run time, in the thread's mode.
float product(float a, float b) {
  volatile float x = a, y = b;
  return x * y;
}
float sum(float a, float b) {
  volatile float x = a, y = b;
  return x + y;
}
double productDouble(double a, double b) {
  volatile double x = a, y = b;
  return x * y;
}

struct Case {
  const char* what;
  float (*compute)();
  float flushed;  // inside the scope
  float gradual;  // outside it
};

const float kDenormal = FLT_MIN / 4.0f;

const Case kCases[] = {
    {"denormal result", [] { return product(FLT_MIN, 0.25f); }, 0.0f, kDenormal},
    {"negative denormal result keeps its sign", [] { return product(-FLT_MIN, 0.25f); }, -0.0f, -kDenormal},
    {"denormal operand counts as zero", [] { return product(kDenormal, 4.0f); }, 0.0f, FLT_MIN},
    {"denormal operand of a sum", [] { return sum(kDenormal, FLT_MIN); }, FLT_MIN, FLT_MIN + kDenormal},
    {"normal results stay", [] { return product(FLT_MIN, 2.0f); }, 2.0f * FLT_MIN, 2.0f * FLT_MIN},
};

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(FloatEnvironment, FlushesDenormalsInsideTheScopeOnly) {
  for (const Case& c : kCases) {
    EXPECT_TRUE(sameBits(c.compute(), c.gradual)) << c.what << ", before the scope";
    {
      ScopedFlushDenormals ftz;
      EXPECT_TRUE(sameBits(c.compute(), c.flushed)) << c.what << ", inside the scope";
      {
        ScopedFlushDenormals nested;
        EXPECT_TRUE(sameBits(c.compute(), c.flushed)) << c.what << ", nested scope";
      }
      EXPECT_TRUE(sameBits(c.compute(), c.flushed)) << c.what << ", after a nested scope";
    }
    EXPECT_TRUE(sameBits(c.compute(), c.gradual)) << c.what << ", after the scope";
  }
}

TEST(FloatEnvironment, FlushesDoublePrecisionToo) {
  const double denormal = DBL_MIN / 4.0;
  EXPECT_EQ(productDouble(DBL_MIN, 0.25), denormal);
  ScopedFlushDenormals ftz;
  EXPECT_EQ(productDouble(DBL_MIN, 0.25), 0.0);
  EXPECT_EQ(productDouble(denormal, 4.0), 0.0);
}
