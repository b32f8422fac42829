#include "platform/AllocationProbe.hpp"

#include <atomic>

namespace AllocationProbe {

namespace {
// initial-exec: the interposer calls in here from malloc itself, so reaching these must never
// allocate (a dynamic TLS block would).
thread_local uint64_t tCount __attribute__((tls_model("initial-exec"))) = 0;
thread_local bool tArmed __attribute__((tls_model("initial-exec"))) = false;
thread_local uint64_t tAllocs __attribute__((tls_model("initial-exec"))) = 0;
thread_local uint64_t tFrees __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<bool> gInstalled{false};
}  // namespace

uint64_t threadCount() { return tCount; }
bool installed() { return gInstalled.load(std::memory_order_relaxed); }

bool arm() {
  tAllocs = 0;
  tFrees = 0;
  tArmed = true;
  return installed();
}

Window disarm() {
  tArmed = false;
  return Window{tAllocs, tFrees};
}

void recordAllocation() {
  ++tCount;
  if (tArmed) ++tAllocs;
}
void recordFree() {
  if (tArmed) ++tFrees;
}
void markInstalled() { gInstalled.store(true, std::memory_order_relaxed); }

}  // namespace AllocationProbe
