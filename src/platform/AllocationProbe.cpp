#include "platform/AllocationProbe.hpp"

#include <atomic>

namespace AllocationProbe {

namespace {
thread_local uint64_t tCount = 0;
std::atomic<bool> gInstalled{false};
}  // namespace

uint64_t threadCount() { return tCount; }
bool installed() { return gInstalled.load(std::memory_order_relaxed); }
void recordAllocation() { ++tCount; }
void markInstalled() { gInstalled.store(true, std::memory_order_relaxed); }

}  // namespace AllocationProbe
