// The busy detector.
#include "nodes/host/LoadWatch.hpp"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace NetNode {

namespace {

// hostBusy() takes these two locks one after the other, never nested, so there is no lock order to
// keep.
struct Shared {
  std::mutex busyLock;
  LoadWatch watch;
  std::mutex overrideLock;
  std::optional<bool> busyOverride;
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

// Both times start at the first reading past their limit, so the verdict depends on the times
// passed in, not on how many readings came. With 8 cores the limits are 8 and 6: load 9 at t=100
// sets overSince, and load 9 again at t=130 turns the state busy. A reading of exactly 8 or 6
// counts as between the two and clears both times.
bool LoadWatch::sample(double load1, int cores, double t) {
  const double threshold = cores > 0 ? double(cores) : 1.0;
  const double quietBelow = 0.75 * threshold;
  if (load1 > threshold) {
    if (!overSince) overSince = t;
  } else {
    overSince.reset();
  }
  if (load1 < quietBelow) {
    if (!quietSince) quietSince = t;
  } else {
    quietSince.reset();
  }
  if (busy) {
    if (load1 < quietBelow && quietSince && t - *quietSince >= kQuietAfterSeconds) {
      busy = false;
      overSince.reset();
      return false;
    }
    return true;
  }
  if (overSince && t - *overSince >= kBusyAfterSeconds) {
    busy = true;
    quietSince.reset();
    return true;
  }
  return false;
}

bool feedLoadWatch(double load1, int cores, double t) {
  Shared& s = shared();
  std::lock_guard<std::mutex> g(s.busyLock);
  return s.watch.sample(load1, cores, t);
}

LoadWatch loadWatch() {
  Shared& s = shared();
  std::lock_guard<std::mutex> g(s.busyLock);
  return s.watch;
}

void resetLoadWatch() {
  Shared& s = shared();
  std::lock_guard<std::mutex> g(s.busyLock);
  s.watch = LoadWatch{};
}

bool hostBusy() {
  // An override of false also wins here: the test is whether one is set, not its value.
  if (auto o = hostBusyOverride()) return *o;
  return loadWatch().busy;
}

void setHostBusyOverride(std::optional<bool> busy) {
  Shared& s = shared();
  std::lock_guard<std::mutex> g(s.overrideLock);
  s.busyOverride = busy;
}

std::optional<bool> hostBusyOverride() {
  Shared& s = shared();
  std::lock_guard<std::mutex> g(s.overrideLock);
  return s.busyOverride;
}

std::optional<double> loadAverage1() {
  double loads[3] = {0, 0, 0};
  // getloadavg returns how many averages it filled in, or -1 on failure; one is enough, as only
  // the first is used.
  if (getloadavg(loads, 3) <= 0) return std::nullopt;
  return loads[0];
}

int activeProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

}  // namespace NetNode
