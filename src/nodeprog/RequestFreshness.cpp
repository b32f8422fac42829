#include "nodeprog/RequestFreshness.hpp"

bool RequestFreshness::take(uint64_t count, uint64_t nowNs) {
  if (any_ && nowNs >= lastTakenNs_ && nowNs - lastTakenNs_ > kIdleResetNs) reset();
  if (any_ && count <= newest_) {
    if (newest_ - count > kReorderUs) return false;
    for (std::size_t i = 0; i < held_; ++i)
      if (recent_[i] == count) return false;
  }
  if (!any_ || count > newest_) newest_ = count;
  any_ = true;
  lastTakenNs_ = nowNs;
  recent_[next_] = count;
  next_ = (next_ + 1) % kRecent;
  if (held_ < kRecent) ++held_;
  return true;
}
