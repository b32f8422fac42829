#pragma once
// REQUIRE_ALLOCATION_PROBE(): first line of a test that counts allocations with AllocationProbe.
// In a normal build the interposer must be linked (the test fails otherwise: a count of 0
// would prove nothing). In a sanitizer build the sanitizer owns the allocator, the interposer
// is an empty stub, and the test skips with that reason.
#include <gtest/gtest.h>

#include "platform/AllocationProbe.hpp"

#ifdef QUILLARY_SANITIZE_BUILD
#define REQUIRE_ALLOCATION_PROBE()                                                              \
  do {                                                                                          \
    if (!AllocationProbe::installed())                                                          \
      GTEST_SKIP() << "sanitizer build: allocations are not counted (interposer is a stub)";    \
  } while (0)
#else
#define REQUIRE_ALLOCATION_PROBE() ASSERT_TRUE(AllocationProbe::installed()) << "allocation interposer not linked"
#endif
