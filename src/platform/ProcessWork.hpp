#pragma once
// ProcessWork: the stop of the background work that lives as long as the process (the shared
// work pools, the node poller). A process that returns from main, or calls std::exit, runs static
// destructors and libraries' exit handlers; a task still running then meets objects already torn
// down. So main stops that work first, in its own shutdown order (stop(), or an Owner whose
// destructor runs as main returns): each stop refuses new tasks, cancels what it can, and returns
// once the tasks in flight have finished. A process that ends through platform::exitNow runs no
// destructors and needs no stop.
//
// Every function may be called from any thread but a worker of the work being stopped.
#include <functional>

namespace ProcessWork {

// Registers the stop of a service that has just started. Stops run newest first, once each; a
// service that starts after stop() has run is stopped at once, so its tasks are refused too.
void onStop(std::function<void()> stop);

// Runs every registered stop; returns when they have all returned. Later calls run only the
// stops registered since.
void stop();

// Stops the process's work when it goes out of scope: declared in main right after what the
// work's tasks use (the main loop, the store), it stops the work before those go, on every way
// main returns.
class Owner {
 public:
  Owner() = default;
  ~Owner() { stop(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
};

}  // namespace ProcessWork
