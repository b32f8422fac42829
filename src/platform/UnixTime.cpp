#include "platform/UnixTime.hpp"

#include <ctime>

namespace UnixTime {

int64_t seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec);
}

}  // namespace UnixTime
