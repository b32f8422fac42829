/*
 * Keeps the latest accepted send delays in a ring and estimates from their minimum.
 */
#include "nodeprog/NodeClockDeparture.hpp"

#include <algorithm>

bool NodeClockDeparture::note(double delayUs) {
  // The negated range test also rejects NaN.
  if (!(delayUs >= 0 && delayUs <= kMaxDelayUs)) return false;
  recent_[std::size_t(next_)] = delayUs;
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);
  if (count_ >= kMinMeasured) estimateUs_ = *std::min_element(recent_.begin(), recent_.begin() + count_);
  return true;
}
