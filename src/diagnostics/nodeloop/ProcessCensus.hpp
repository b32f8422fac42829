#pragma once
// ProcessCensus: what the closed-loop node instrument reports about its own process: its
// threads by kind (node sender threads by their name prefix, the sender hub by its name, and
// real-time threads by a scheduling policy other than the default one) and its processor time.
// Reads the kernel's per-task files; never fails. Any normal thread.
#include <string_view>

namespace ProcessCensus {

struct Census {
  int total = 0;
  int sender = 0;
  int hub = 0;
  int rt = 0;
  bool operator==(const Census&) const = default;
};

Census threadCensus();
// User + system time of the process, in seconds.
double cpuSeconds();

// Whether a thread's name marks a node sender thread, or the hub thread.
bool isSenderThreadName(std::string_view name);
bool isHubThreadName(std::string_view name);
// Whether a scheduling policy counts as real time (SCHED_FIFO, SCHED_RR, SCHED_DEADLINE).
bool isRealTimePolicy(int policy);

}  // namespace ProcessCensus
