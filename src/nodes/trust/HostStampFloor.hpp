#pragma once
// The host's handshake stamps rise across its runs, not only within one. A node takes an
// initiation only when its stamp is newer than every stamp it took, so a host restarted after its
// wall clock was set back would be refused by every node until the clock caught up with the
// stamps of the run before. The host keeps a floor ahead of the stamps it issued ("host.stamp" in
// its key folder, written at most once an hour of stamps) and each run starts above it.
#include <cstdint>

namespace NetNode::StampFloor {

// The next stamp for an initiation (any thread; reads the floor on first use, writes it ahead
// when the stamps reach it; a floor that cannot be read or written leaves the wall clock's stamps).
uint64_t next();

// Tests: forget what this process read, as a new process would.
void forgetForTesting();

}  // namespace NetNode::StampFloor
