/*
 * Latches on a counter's second rise: readings 10, 11, 11, 12 fire at 12, while 10, 11, 3, 4 do
 * not.
 */
#include "nodes/send/RefusalWatch.hpp"

bool NetNodeSenderRefusalWatch::observe(int64_t value) {
  if (last < 0) {
    last = value;
    return false;
  }
  if (value < last) {
    rises = 0;
    last = value;
    return false;
  }
  if (value > last) {
    rises += 1;
    if (rises < 2) {
      last = value;
      return false;
    }
  } else if (rises < 2) {
    return false;
  }
  last = value;
  if (fired) return false;
  fired = true;
  return true;
}
