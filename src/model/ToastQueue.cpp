/*
 * Runs the toast queue on times supplied by the caller; it reads no clock and sets no timer. push
 * shows or queues an item, deadline says when the shown one is due, and expire moves on through
 * advance once that time comes. current and shownAt are set and cleared together, and a change
 * must keep them so. The dwell time comes from a word count over decoded UTF-8.
 */
#include "model/ToastQueue.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

ToastQueue::Time plusSeconds(ToastQueue::Time t, double seconds) {
  return t + std::chrono::duration_cast<ToastQueue::Time::duration>(std::chrono::duration<double>(seconds));
}

// The code point at i and its length in bytes (a stray byte counts as itself, length 1).
std::pair<uint32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return {c, 1};
  // The shift strips the length bits from the lead byte. For C2 A0 the mask is 0x1F, leaving 2,
  // and the loop makes (2 << 6) | 0x20 = 0xA0, a no-break space.
  uint32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // A broken sequence consumes only its first byte, so the byte that did not fit is decoded
    // afresh.
    if ((b & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Unicode white space (the characters a word count splits at).
bool isWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool ToastQueue::isSticky(std::string_view kind) {
  return std::find(stickyKinds.begin(), stickyKinds.end(), kind) != stickyKinds.end();
}

int ToastQueue::words(std::string_view text) {
  int count = 0;
  bool inWord = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = decode(text, i);
    const bool space = isWhiteSpace(cp);
    if (!space && !inWord) ++count;
    inWord = !space;
    i += len;
  }
  return count;
}

double ToastQueue::dwell(std::string_view text) {
  // 60 words would give 5 s and are raised to 5.5; 120 words give 10 s; from 240 words on it stays
  // at 20.
  return std::min(std::max(double(words(text)) / 12.0, 5.5), 20.0);
}

std::optional<ToastQueue::Time> ToastQueue::deadline() const {
  if (!current || !shownAt) return std::nullopt;
  // Once something waits, a sticky toast gets a normal deadline counted from when it was shown,
  // which may already have passed.
  if (isSticky(current->kind) && waiting.empty()) return std::nullopt;
  return plusSeconds(*shownAt, dwell(current->text));
}

bool ToastQueue::push(Item item, Time at) {
  if (!current) {
    current = std::move(item);
    shownAt = at;
    return true;
  }
  // A sticky toast that has had its dwell time gives way at once. An overdue toast of another kind
  // does not: the new item queues until expire or advance runs.
  if (isSticky(current->kind) && waiting.empty() && shownAt &&
      at >= plusSeconds(*shownAt, dwell(current->text))) {
    current = std::move(item);
    shownAt = at;
    return true;
  }
  waiting.push_back(std::move(item));
  if (waiting.size() > kMaxWaiting) {
    // Keeps the newest six; a seventh arrival drops the one at the front.
    waiting.erase(waiting.begin(), waiting.end() - std::ptrdiff_t(kMaxWaiting));
  }
  return false;
}

bool ToastQueue::expire(Time at) {
  const auto due = deadline();
  // The negative offset moves the due time earlier, so a call 0.04 s before the deadline still
  // counts.
  if (!due || at < plusSeconds(*due, -kExpireSlackSeconds)) return false;
  advance(at);
  return true;
}

void ToastQueue::advance(Time at) {
  if (waiting.empty()) {
    current.reset();
    shownAt.reset();
    return;
  }
  current = std::move(waiting.front());
  waiting.erase(waiting.begin());
  // The next toast's dwell starts now, not when it was queued, so one call moves on by a single
  // toast.
  shownAt = at;
}
