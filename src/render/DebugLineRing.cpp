/*
 * Passes records between the two threads through two counters that only grow: a counter modulo the
 * capacity picks the slot, and head minus tail is the number waiting. Each side stores only its
 * own counter, once it has finished with the slot.
 */
#include "render/DebugLineRing.hpp"

#include <algorithm>
#include <cstring>

#include "platform/Text.hpp"

bool DebugLineRing::push(std::string_view tag, const Record& values) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  if (head - tail >= kCapacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Record& slot = slots_[head % kCapacity];
  // The assignment also brings the tag held in values, so the tag argument has to be written after
  // it.
  slot = values;
  const size_t n = std::min<size_t>(tag.size(), kTagLength);
  std::memcpy(slot.tag, tag.data(), n);
  slot.tag[n] = '\0';
  head_.store(head + 1, std::memory_order_release);
  return true;
}

int DebugLineRing::drain(const std::function<void(const std::string&)>& sink) {
  int count = 0;
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t head = head_.load(std::memory_order_acquire);
  while (tail != head) {
    // Copied out before tail moves, because the producer may reuse the slot from then on.
    const Record r = slots_[tail % kCapacity];
    ++tail;
    tail_.store(tail, std::memory_order_release);
    if (sink) sink(format(r));
    ++count;
  }
  return count;
}

std::string DebugLineRing::format(const Record& r) {
  return Text::format("[%s] block %lld comp %.3f lev %+.2f dB intent %+.2f dB anchor %.1f dB duck %+.1f dB",
                      r.tag, static_cast<long long>(r.block), double(r.compGain), double(r.levGainDB),
                      double(r.intentLU), double(r.anchorDB), double(r.duckDB));
}
