#pragma once
// AllocationProbe: counts heap allocations made by the calling thread. Every executable of the
// project links an interposer of malloc/calloc/realloc/aligned allocation/free and operator
// new/delete that reports to these counters before handing over to the C library, so a test or
// an instrument can prove a real-time path allocates nothing:
//
//   auto before = AllocationProbe::threadCount();
//   renderOneCycle();
//   EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
//
// Besides the running count, a thread can arm a window: between arm() and disarm() the
// calling thread's allocations and frees are counted separately (a reallocation counts once
// in each), and other threads' events are never counted.
//
// installed() is false when the interposer is not linked (the counts would then read 0 and
// prove nothing): callers check it. Real-time safe (thread-local reads and writes).
#include <cstdint>

namespace AllocationProbe {

// Allocations made by the calling thread since it started.
uint64_t threadCount();
// True when the interposer is linked into this executable.
bool installed();

// What an armed window counted on its thread.
struct Window {
  uint64_t allocs = 0;
  uint64_t frees = 0;
};
// Calling thread: zeroes the window's counters and starts counting. Returns installed().
bool arm();
// Calling thread: stops counting and returns the window's counters (kept until the next arm,
// so a second disarm returns them again).
Window disarm();

// Used by the interposer.
void recordAllocation();
void recordFree();
void markInstalled();

}  // namespace AllocationProbe
