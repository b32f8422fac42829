#pragma once
// EngineSmoke: the ENGINE_SMOKE launch mode. Plays the array on one device (the first whose name
// contains the mode's value, ignoring case; "1" stands for "Built-in") for about 3.6 s with a
// real engine of its own, printing the devices, the target, the running rate and latency, twelve
// level readings and whether a signal was heard. Main thread; it runs the main loop (a RunLoop)
// in slices of at most 0.05 s while the engine works.
#include "app/LaunchDispatcher.hpp"

namespace EngineSmoke {

// 1 when no device matches, else 0 (a failed start prints "SMOKE FAIL: " and its reason).
int run(const LaunchDispatcher::Environment& env);

}  // namespace EngineSmoke
