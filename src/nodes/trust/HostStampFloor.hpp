#pragma once
// The host's handshake stamps rise across its runs, not only within one: a run started after the
// wall clock was set back still stamps above every stamp the runs before sent. The host keeps the
// last stamp it sent ("host.stamp" in its key folder, written with every stamp: a handshake is
// rare) and each run starts above it, so the floor is a floor, never a ratchet: a start moves it
// no further than the stamps sent. A floor that is lost leaves the clock's stamps; a node learns
// a lower one from the host's proven session (NodeSessions), so nothing waits on it.
#include <cstdint>

namespace NetNode::StampFloor {

// The next stamp for an initiation (any thread; reads the floor on first use and keeps each stamp
// as the new floor; a floor that cannot be read or written leaves the wall clock's stamps).
uint64_t next();

// Tests: forget what this process read, as a new process would.
void forgetForTesting();

}  // namespace NetNode::StampFloor
