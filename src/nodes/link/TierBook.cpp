// The sent-tier book.
#include "nodes/link/TierBook.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace NetNode {

namespace {

// The tiers and the withheld marks are kept apart: a mark can exist for a uid without a tier, and
// it hides a tier only from the streaming views, not from sentTier or sentTiers.
struct Book {
  std::mutex sentLock;
  std::map<std::string, Tier> sentTiers;
  std::set<std::string> withheld;
  std::vector<std::string> streamOrder;
  std::vector<std::string> lastStreamingOrder;
};

Book& book() {
  static Book b;
  return b;
}

// The sent tiers without the withheld nodes; the caller holds the lock.
std::map<std::string, Tier> streamingLocked(const Book& b) {
  std::map<std::string, Tier> out;
  for (const auto& [uid, tier] : b.sentTiers)
    if (!b.withheld.count(uid)) out.emplace(uid, tier);
  return out;
}

}  // namespace

// Removing a tier leaves the node's withheld mark in place, so a tier stored later stays out of
// the streaming views until setWithheld lifts the mark or clearSentTiers empties the set.
void setSentTier(const std::string& uid, std::optional<Tier> tier) {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  if (tier)
    b.sentTiers[uid] = *tier;
  else
    b.sentTiers.erase(uid);
}

std::optional<Tier> sentTier(const std::string& uid) {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  auto it = b.sentTiers.find(uid);
  if (it == b.sentTiers.end()) return std::nullopt;
  return it->second;
}

void clearSentTiers() {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  b.sentTiers.clear();
  b.withheld.clear();
  b.streamOrder.clear();
}

// Call this before clearSentTiers: once the tiers and the stream order are empty, the snapshot
// would replace the seniority with an empty list. A withheld node keeps its place, because only
// the sent tier is tested.
void snapshotSeniority() {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  std::vector<std::string> kept;
  for (const auto& uid : b.streamOrder)
    if (b.sentTiers.count(uid)) kept.push_back(uid);
  b.lastStreamingOrder = std::move(kept);
}

void setWithheld(const std::string& uid, bool withheld) {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  if (withheld)
    b.withheld.insert(uid);
  else
    b.withheld.erase(uid);
}

bool isWithheld(const std::string& uid) {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  return b.withheld.count(uid) != 0;
}

std::set<std::string> withheldNodes() {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  return b.withheld;
}

void setStreamOrder(std::vector<std::string> order) {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  b.streamOrder = std::move(order);
}

std::vector<std::string> streamOrder() {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  return b.streamOrder;
}

std::vector<std::string> lastStreamingOrder() {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  return b.lastStreamingOrder;
}

std::map<std::string, Tier> sentTiers() {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  return b.sentTiers;
}

std::map<std::string, Tier> streamingTiers() {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  return streamingLocked(b);
}

// Both parts are copied under one lock through streamingLocked; calling streamingTiers here would
// lock the same std::mutex twice on one thread, which is undefined.
StreamingCopy streamingCopy() {
  Book& b = book();
  std::lock_guard<std::mutex> g(b.sentLock);
  return StreamingCopy{streamingLocked(b), b.streamOrder};
}

double sentMbps() {
  double sum = 0;
  // The loop runs over a private copy, so the rates are summed after the lock is released.
  for (const auto& [uid, tier] : streamingTiers()) sum += tier.mbps();
  return sum;
}

}  // namespace NetNode
