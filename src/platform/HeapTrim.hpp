#pragma once

// Hands the allocator's free memory back to the system: the free tops of every arena and the
// free pages inside them. Walks and locks each arena in turn, so it belongs after a burst of
// frees on a thread that may wait (never on the IO or sender threads). A no-op where the C
// library offers no such call.
void releaseFreeHeap();
