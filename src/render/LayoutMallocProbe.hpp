#pragma once
// LayoutMallocProbe: counts the allocations and frees the calling thread makes between arm()
// and disarm(), for the offline render instruments and the allocation tests. It rides on the
// process's allocator interposer (platform/AllocationProbe); where that is not linked (a
// sanitizer build) arm() and control() report failure and callers say allocation-freedom was
// not asserted. Events of other threads are never counted.
//
// Threads: one thread at a time arms, runs the work and disarms; the counters are that
// thread's own. Arming and disarming allocate nothing.
#include <cstdint>

namespace LayoutMallocProbe {

struct Counts {
  int64_t allocs = 0;
  int64_t frees = 0;
};
struct Control {
  bool hooked = false;
  int64_t allocs = 0;
};

// Starts counting on the calling thread (counters zeroed). False when no allocator hook is
// available; then nothing changes.
bool arm();
// Stops counting; returns the counters of the last armed window (not reset, so a second
// disarm returns them again).
Counts disarm();
// The positive control: arms, builds a list of 4096 floats, disarms, drops the list; returns
// (allocations > 0, allocations), or (false, 0) when the hook is unavailable.
Control control();

}  // namespace LayoutMallocProbe
