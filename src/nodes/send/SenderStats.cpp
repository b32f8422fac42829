/*
 * Turns a real-time state into text or loop-word bits, and wake lateness into a percentile: add
 * moves the buckets, count and maxUs together, and p99Us relies on their agreeing until reset
 * clears all three.
 */
#include "nodes/send/SenderStats.hpp"

#include <algorithm>
#include <cmath>

namespace NetNodeSenderFigures {

std::string RTState::label() const {
  switch (kind) {
    case Kind::granted: return "real-time";
    case Kind::unknown: return "off";
    case Kind::refused: return "refused (kern " + std::to_string(code) + ")";
  }
  return "off";
}

uint64_t RTState::loopWordBits() const {
  switch (kind) {
    case Kind::granted: return 0x28;
    case Kind::unknown: return 0x20;
    case Kind::refused: return 0x30 | (uint64_t(uint32_t(code)) << 32);
  }
  return 0x20;
}

void LateHistogram::add(double us) {
  const double x = std::max(us, 0.0);
  // Compared before the cast, so an enormous lateness never reaches int(); 250 µs lands in bucket
  // 2.
  const int bucket = x >= 100.0 * (kBuckets - 1) ? kBuckets - 1 : int(x / 100.0);
  counts[std::size_t(bucket)] += 1;
  count += 1;
  maxUs = std::max(maxUs, x);
}

double LateHistogram::p99Us() const {
  if (count <= 0) return 0;
  // Rank of the wanted wake: 150 wakes give 149, and reaching it in bucket 2 returns 300 µs.
  const int64_t target = std::max<int64_t>(int64_t(std::ceil(0.99 * double(count))), 1);
  int64_t running = 0;
  for (int i = 0; i < kBuckets; ++i) {
    running += counts[std::size_t(i)];
    if (running >= target) return i == kBuckets - 1 ? maxUs : double(i + 1) * 100.0;
  }
  return maxUs;
}

void LateHistogram::reset() {
  counts.fill(0);
  count = 0;
  maxUs = 0;
}

}  // namespace NetNodeSenderFigures
