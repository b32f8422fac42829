#pragma once
// One privileged run at a time from the Setup views: the install (sheet), the removal and the
// AirPlay reset (extras) each take the gate before they start and give it back when their result
// arrives; a press while it is taken does nothing. Main thread.
namespace PrivilegedRunGate {

// Takes the gate; false when a run is already under way.
bool take();
void release();
bool taken();

}  // namespace PrivilegedRunGate
