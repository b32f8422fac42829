#pragma once
// AllocationProbe: counts heap allocations made by the calling thread. Every executable of the
// project links an interposer of malloc/calloc/realloc/aligned allocation and operator new that
// bumps a thread-local counter before handing over to the C library, so a test or an
// instrument can prove a real-time path allocates nothing:
//
//   auto before = AllocationProbe::threadCount();
//   renderOneCycle();
//   EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
//
// installed() is false when the interposer is not linked (the counts would then read 0 and
// prove nothing): callers check it. Real-time safe (a thread-local read).
#include <cstdint>

namespace AllocationProbe {

// Allocations made by the calling thread since it started.
uint64_t threadCount();
// True when the interposer is linked into this executable.
bool installed();

// Used by the interposer.
void recordAllocation();
void markInstalled();

}  // namespace AllocationProbe
