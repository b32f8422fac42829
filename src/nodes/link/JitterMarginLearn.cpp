// The margin a node's link has earned.
#include "nodes/link/JitterMarginLearn.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "nodes/link/JitterMargin.hpp"
#include "nodes/link/Zone.hpp"

namespace NetNode {

namespace {

struct StallBook {
  std::mutex lock;
  std::map<std::string, StallMemory> memories;
  std::map<std::string, int64_t> holesFolded;  // the telemetry's hole count last folded
  std::map<std::string, int64_t> sessionsSeen;  // the session count last folded
  std::map<std::string, double> learnFrom;      // holes before this time are a new run's start
  std::optional<double> clock;
};

StallBook& stallBook() {
  static StallBook b;
  return b;
}

}  // namespace

void StallMemory::note(int ms, double t) {
  if (ms < kLeastStallMs) return;
  age(t);
  worstMs = std::max(worstMs, ms);
  lastAt = t;
  quietFrom = t;
}

void StallMemory::age(double t) {
  if (worstMs <= 0 || !lastAt) return;
  while (t - quietFrom >= kQuietSeconds && worstMs > 0) {
    quietFrom += kQuietSeconds;
    worstMs = int(std::lround(double(worstMs) * (1.0 - kShrinkShare)));
    if (worstMs < kLeastStallMs) worstMs = 0;
  }
  if (worstMs == 0) lastAt.reset();
}

int StallMemory::coverMs(int ceilingMs) const {
  if (worstMs <= 0) return 0;
  return std::clamp(worstMs + kStallHeadroomMs, 0, std::max(ceilingMs, 0));
}

std::optional<int> stallFromMiss(int marginMs, double missedMs, std::optional<double> heldMs) {
  if (!(missedMs > 0) || !std::isfinite(missedMs)) return std::nullopt;
  // A miss longer than any margin the user may set is an outage (a link cut, a node away), not a
  // stall a margin could ride: raising the margin for an hour would only add latency.
  if (missedMs > double(kMaxJitterMarginMs)) return std::nullopt;
  // The node's own word: the wait its link made. The miss reads short of it by whatever the
  // node's buffer held (the margin, the host's own lead, a zone's lag); a wait shorter than the
  // miss did not make it, and one no buffer could have held before the miss is some other one.
  if (heldMs) {
    if (*heldMs >= missedMs && *heldMs <= missedMs + double(kPlayoutBudgetMs)) return int(std::lround(*heldMs));
    return std::nullopt;
  }
  return int(std::lround(double(std::max(marginMs, 0)) + missedMs));
}

int jitterCeilingMs() {
  if (auto v = defaultsMs(kJitterCeilingKey); v && std::isfinite(*v))
    return int(std::clamp(std::trunc(*v), 0.0, double(kMaxJitterMarginMs)));
  return kDefaultJitterCeilingMs;
}

void noteStall(const std::string& uid, int ms, double t) {
  StallBook& b = stallBook();
  std::lock_guard g(b.lock);
  b.memories[uid].note(ms, t);
}

void foldHoles(const std::string& uid, const NetNodeTelemetry& telemetry, int marginMs, double t,
               std::optional<int64_t> sessions, bool hostMissed) {
  StallBook& b = stallBook();
  std::lock_guard g(b.lock);
  auto [seen, fresh] = b.holesFolded.try_emplace(uid, telemetry.deliveryHoles);
  // A poller that started again counts from 0: its next hole is new.
  if (!fresh && telemetry.deliveryHoles < seen->second) seen->second = 0;
  if (sessions) {
    auto [last, first] = b.sessionsSeen.try_emplace(uid, *sessions);
    if (!first && *sessions != last->second) b.learnFrom[uid] = t + kNewRunGraceSeconds;
    last->second = *sessions;
  }
  const auto from = b.learnFrom.find(uid);
  const bool starting = from != b.learnFrom.end() && t < from->second;
  if (!starting && !hostMissed && !telemetry.lastHoleStopped &&
      (telemetry.deliveryHoles > seen->second || (fresh && telemetry.deliveryHoles > 0))) {
    const auto held = telemetry.heldMs ? std::optional<double>(double(*telemetry.heldMs)) : std::nullopt;
    if (auto ms = stallFromMiss(marginMs, double(telemetry.lastHoleMs), held)) b.memories[uid].note(*ms, t);
  }
  seen->second = telemetry.deliveryHoles;
}

bool holeUnfolded(const std::string& uid, const NetNodeTelemetry& telemetry) {
  StallBook& b = stallBook();
  std::lock_guard g(b.lock);
  const auto seen = b.holesFolded.find(uid);
  if (seen == b.holesFolded.end()) return telemetry.deliveryHoles > 0;
  // A poller that started again counts from 0.
  return telemetry.deliveryHoles > (telemetry.deliveryHoles < seen->second ? 0 : seen->second);
}

StallMemory stallMemory(const std::string& uid, double t) {
  StallBook& b = stallBook();
  std::lock_guard g(b.lock);
  auto it = b.memories.find(uid);
  if (it == b.memories.end()) return {};
  it->second.age(t);
  return it->second;
}

int learnedJitterMs(const std::string& uid, double t) { return stallMemory(uid, t).coverMs(jitterCeilingMs()); }

double stallClockNow() {
  {
    StallBook& b = stallBook();
    std::lock_guard g(b.lock);
    if (b.clock) return *b.clock;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void setStallClockForTesting(std::optional<double> t) {
  StallBook& b = stallBook();
  std::lock_guard g(b.lock);
  b.clock = t;
}

void resetStallBook() {
  StallBook& b = stallBook();
  std::lock_guard g(b.lock);
  b.memories.clear();
  b.holesFolded.clear();
}

std::string stallMarginText(const std::string& name, const std::string& transport, int stallMs, int behindMs) {
  return name + "'s " + transport + " stalls up to " + std::to_string(stallMs) + " ms: the array plays " +
         std::to_string(behindMs) + " ms behind the source";
}

}  // namespace NetNode
