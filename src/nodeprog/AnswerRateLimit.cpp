#include "nodeprog/AnswerRateLimit.hpp"

#include <algorithm>

bool AnswerRateLimit::allow(uint32_t ipv4, uint64_t nowNs) {
  Bucket* bucket = nullptr;
  for (auto& b : buckets_) {
    if (b.used && b.ipv4 == ipv4) {
      bucket = &b;
      break;
    }
  }
  if (!bucket) {
    // A free place, else the source heard from longest ago; a newcomer starts with a full bucket.
    bucket = std::min_element(buckets_.begin(), buckets_.end(), [](const Bucket& a, const Bucket& b) {
      if (a.used != b.used) return !a.used;
      return a.lastNs < b.lastNs;
    });
    *bucket = Bucket{ipv4, true, kBurst, nowNs};
  }
  if (nowNs > bucket->lastNs) {
    const double seconds = static_cast<double>(nowNs - bucket->lastNs) / 1e9;
    bucket->tokens = std::min(kBurst, bucket->tokens + seconds * kPerSecond);
    bucket->lastNs = nowNs;
  }
  if (bucket->tokens < 1) return false;
  bucket->tokens -= 1;
  return true;
}
