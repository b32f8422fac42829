#pragma once
// Asks for first-in-first-out real-time scheduling of the calling thread at a priority (1-99).
// Without the privilege the thread keeps its normal scheduling: the answer says which.
// The node's receive thread (its time stamps) and output thread use it.
namespace ThreadPriority {
bool enterRealTime(int priority);
}
