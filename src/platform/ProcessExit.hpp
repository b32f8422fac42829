#pragma once
// Ending the process at once from the middle of running work: exitNow() flushes standard
// output and error and every registered flusher (the event log's queue, for example), then
// calls _exit. Unlike std::exit it runs no static destructors, which would tear down objects
// that queues, timers and probes still use on other threads.
//
// Any thread; flushers run on the thread that calls exitNow(), in registration order.
#include <functional>

namespace platform {

// Registers work that must reach its file before the process ends.
void addExitFlusher(std::function<void()> flusher);

[[noreturn]] void exitNow(int status);

}  // namespace platform
