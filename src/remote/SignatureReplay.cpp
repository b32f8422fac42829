#include "remote/SignatureReplay.hpp"

#include <algorithm>

SignatureReplay::SignatureReplay(int64_t nowMs, std::size_t capacity, int64_t keptAheadMs)
    : capacity_(std::max<std::size_t>(1, capacity)), horizon_(std::max(nowMs, keptAheadMs)),
      aheadTaken_(keptAheadMs) {}

SignatureReplay::Verdict SignatureReplay::take(const std::string& page, uint64_t count, int64_t timeMs,
                                               int64_t nowMs) {
  // A host clock set back past the horizon by more than the window (a pushed-out page's time
  // never lies that far ahead) brings the horizon with it: else no new page could sign until the
  // clock caught up again. What was signed before stays refused unless its time lies within the
  // window of the clock set back.
  if (horizon_ > nowMs + kWindowMs) horizon_ = nowMs - kWindowMs;
  if (timeMs < nowMs - kWindowMs || timeMs > nowMs + kWindowMs) return Verdict::stale;
  auto known = pages_.find(page);
  if (known == pages_.end()) {
    if (timeMs <= horizon_) return Verdict::stale;
    if (pages_.size() >= capacity_) makeRoom(nowMs);
    known = pages_.emplace(page, Page{}).first;
  }
  Page& entry = known->second;
  if (!entry.counts.take(count)) return Verdict::replayed;
  entry.newest = std::max(entry.newest, timeMs);
  // Kept to the next whole second, so a page a little ahead moves it at most once a second.
  if (timeMs > nowMs && timeMs > aheadTaken_) aheadTaken_ = (timeMs / 1000 + 1) * 1000;
  return Verdict::fresh;
}

void SignatureReplay::makeRoom(int64_t nowMs) {
  const int64_t gone = nowMs - kWindowMs;
  for (auto it = pages_.begin(); it != pages_.end();) {
    if (it->second.newest < gone) {
      horizon_ = std::max(horizon_, it->second.newest);
      it = pages_.erase(it);
    } else {
      ++it;
    }
  }
  if (pages_.size() < capacity_) return;
  const auto oldest = std::min_element(pages_.begin(), pages_.end(),
                                       [](const auto& a, const auto& b) { return a.second.newest < b.second.newest; });
  horizon_ = std::max(horizon_, oldest->second.newest);
  pages_.erase(oldest);
}
