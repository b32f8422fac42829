#include "nodeprog/ReplyDeparture.hpp"

#include <algorithm>

void ReplyDeparture::note(double delayUs) {
  if (!(delayUs >= 0 && delayUs <= kMaxDelayUs)) return;
  delays_[std::size_t(next_)] = delayUs;
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);
}

double ReplyDeparture::predictUs() const {
  if (count_ == 0) return 0;
  return *std::min_element(delays_.begin(), delays_.begin() + count_);
}
