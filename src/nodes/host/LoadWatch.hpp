#pragma once
// The busy detector: whether the host counts as busy from its one-minute load average. It turns
// busy after 30 s without a break above the core count and quiet again after 5 minutes without
// a break below three quarters of it; a load between the two keeps the state and restarts both
// clocks. The shared detector is fed by the store's room-health sampling (main thread) and read
// from any normal thread; its own lock guards it.
#include <optional>

namespace NetNode {

constexpr double kBusyAfterSeconds = 30.0;
constexpr double kQuietAfterSeconds = 300.0;

struct LoadWatch {
  bool busy = false;
  std::optional<double> overSince;   // seconds; since when the load stayed above the threshold
  std::optional<double> quietSince;  // seconds; since when it stayed below 3/4 of it

  // Takes one reading (load average, core count, time in seconds) and answers whether the host
  // is busy. The threshold is the core count, 1 when it is 0 or less.
  bool sample(double load1, int cores, double t);

  bool operator==(const LoadWatch&) const = default;
};

// Feeds the shared detector under its lock and answers its verdict.
bool feedLoadWatch(double load1, int cores, double t);
// A copy of the shared detector.
LoadWatch loadWatch();
// Puts the shared detector back to its start (not busy, both times absent).
void resetLoadWatch();

// "The host is busy": the override when set, else the shared detector's state.
bool hostBusy();
// The process-wide busy override of the headless self-tests; none in the application.
void setHostBusyOverride(std::optional<bool> busy);
std::optional<bool> hostBusyOverride();

// The one-minute load average; none when the system cannot give it.
std::optional<double> loadAverage1();
// The number of processors available to this process, at least 1.
int activeProcessorCount();

}  // namespace NetNode
