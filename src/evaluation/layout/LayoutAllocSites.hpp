#pragma once
// The allocation count of the two render-path components alone: the extraction bus and the
// render front end (with the bus inside it), each fed 512-frame calls of uncorrelated noise, the
// last `calls` of them with the per-thread allocation probe armed. A call whose arming fails is
// rendered but not counted, so without an allocator hook every count is 0.
//
// Control thread; everything runs synchronously on the calling thread (the thread the probe
// counts).

namespace HarnessSelfTest {

struct LayoutAllocSites {
  int busAllocs = 0;
  int busCalls = 0;
  int frontAllocs = 0;
  int frontCalls = 0;
};

// warm unarmed calls, then calls armed ones, for the bus and then for the front end; the noise
// generator runs on through both stages.
LayoutAllocSites layoutAllocSites(int warm, int calls);

}  // namespace HarnessSelfTest
