#include "nodeprog/AnswerRateLimit.hpp"

#include <algorithm>
#include <cmath>

void AnswerRateLimit::Pool::refill(uint64_t nowNs) {
  if (nowNs <= lastNs) return;
  tokens = std::min(burst, tokens + static_cast<double>(nowNs - lastNs) / 1e9 * perSecond);
  lastNs = nowNs;
}

bool AnswerRateLimit::Pool::take(uint64_t nowNs) {
  refill(nowNs);
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

AnswerRateLimit::Source& AnswerRateLimit::source(uint32_t ipv4, uint64_t nowNs) {
  for (auto& s : sources_)
    if (s.used && s.ipv4 == ipv4) return s;
  // A free place, else the source heard from longest ago. The newcomer's first answers come out
  // of the newcomers' shared allowance: taking another's place earns nothing of its own.
  Source& s = *std::min_element(sources_.begin(), sources_.end(), [](const Source& a, const Source& b) {
    if (a.used != b.used) return !a.used;
    return a.lastNs < b.lastNs;
  });
  newcomers_.refill(nowNs);
  // Whole answers only: a fraction handed to each newcomer would leave the allowance empty for ever.
  const double start = std::min(kNewcomerTokens, std::floor(std::max(0.0, newcomers_.tokens)));
  newcomers_.tokens -= start;
  s = Source{ipv4, true, start, nowNs};
  return s;
}

bool AnswerRateLimit::allow(uint32_t ipv4, uint64_t nowNs) {
  Source& s = source(ipv4, nowNs);
  if (nowNs > s.lastNs) {
    s.tokens = std::min(kBurst, s.tokens + static_cast<double>(nowNs - s.lastNs) / 1e9 * kPerSecond);
    s.lastNs = nowNs;
  }
  if (s.tokens < 1) return false;
  // A source keeps its token when the node-wide share is spent.
  if (!open_.take(nowNs)) return false;
  s.tokens -= 1;
  return true;
}

bool AnswerRateLimit::allowTagged(uint64_t nowNs) { return tagged_.take(nowNs); }

bool AnswerRateLimit::handshakeUnderLoad(uint64_t nowNs) {
  handshake_.refill(nowNs);
  if (handshake_.tokens < kHandshakeBurst / 2) {
    loadSeen_ = true;
    loadSeenNs_ = nowNs;
  }
  return loadSeen_ && nowNs - loadSeenNs_ < kUnderLoadNs;
}

bool AnswerRateLimit::allowCookie(uint32_t ipv4, std::span<const uint8_t> init, uint64_t nowNs) {
  const uint64_t source = uint64_t(ipv4) + 1;
  CookieSource& slot = cookieSources_[std::size_t((source * 0x9e3779b97f4a7c15ull) >> 52) % kCookieSources];
  if (slot.source != source) slot = CookieSource{source, {}};
  // The initiation by its mac1 (bytes 68..83), folded to 8 bytes (never 0: a free place).
  uint64_t mark = 0;
  for (std::size_t i = 68; i < 84 && i < init.size(); ++i) mark = (mark << 8 | mark >> 56) ^ init[i];
  mark |= 1;
  CookieSource::Sent* place = &slot.sent[0];
  for (auto& sent : slot.sent) {
    if (sent.mark == mark) {
      if (nowNs - sent.lastNs < kCookieSourceGapNs) return false;
      place = &sent;
      break;
    }
    if (sent.lastNs < place->lastNs) place = &sent;
  }
  if (!cookies_.take(nowNs)) return false;
  *place = {mark, nowNs};
  return true;
}

void AnswerRateLimit::handshakeProven(uint64_t nowNs) {
  handshake_.refill(nowNs);
  handshake_.tokens = handshake_.burst;
  loadSeen_ = false;
}
