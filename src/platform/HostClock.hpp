#pragma once
// Host time: the monotonic clock the audio IO path, the node wire formats and the timers
// share. One tick is one nanosecond (CLOCK_MONOTONIC). Any thread may call these.
#include <cstdint>

namespace HostClock {

// Monotonic host time now, in nanoseconds. Real-time safe (vDSO clock_gettime).
uint64_t now();

constexpr uint64_t kNanosPerSecond = 1'000'000'000ull;

constexpr double toSeconds(uint64_t hostNanos) { return double(hostNanos) * 1e-9; }
constexpr double toMicros(uint64_t hostNanos) { return double(hostNanos) * 1e-3; }
constexpr int64_t toMicrosInt(uint64_t hostNanos) { return int64_t(hostNanos / 1000); }
constexpr uint64_t fromSeconds(double seconds) { return seconds <= 0 ? 0 : uint64_t(seconds * 1e9 + 0.5); }
constexpr uint64_t fromMicros(double micros) { return micros <= 0 ? 0 : uint64_t(micros * 1e3 + 0.5); }

// Signed difference a - b in seconds, exact for differences far beyond any session.
constexpr double secondsBetween(uint64_t a, uint64_t b) {
  return a >= b ? double(a - b) * 1e-9 : -double(b - a) * 1e-9;
}

// Seconds since boot, counting time suspended (CLOCK_BOOTTIME): never stepped by the wall clock,
// so ages kept on it hold across a time sync, a manual setting and a sleep. Any thread.
double bootNow();

// Wall-clock time in seconds since 1970 (for dates shown or stored; never for pacing).
double wallNow();

}  // namespace HostClock
