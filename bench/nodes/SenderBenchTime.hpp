#pragma once
// The sender bench's clock and run length: host time in µs, and the seconds of audio a
// configuration streams.
#include "platform/HostClock.hpp"

namespace sender_bench {

constexpr double kSeconds = 10.0;

inline double hostUs() { return double(HostClock::now()) / 1000.0; }

}  // namespace sender_bench
