#pragma once
// A watch over one of a node's refusal counters (such as "rej_auth"): it fires once, on the
// second rise of the counter since the stream started or since the counter last went down
// (a node restart resets it); equal readings in between do not matter. A plain value owned by
// one control queue.
#include <cstdint>

struct NetNodeSenderRefusalWatch {
  int64_t last = -1;  // −1 until the first observation
  int rises = 0;
  bool fired = false;

  // Takes a reading; true exactly once, when the watch fires.
  bool observe(int64_t value);
};
