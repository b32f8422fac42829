#pragma once
// The wall clock in whole seconds since 1970, for stamps two machines compare (a node's hello
// and the host's check of it read this one clock). Any thread.
#include <cstdint>

namespace UnixTime {

int64_t seconds();

}  // namespace UnixTime
