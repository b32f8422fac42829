// Node addressing: the shared resolver of every node datagram, the per-host address cache
// "node.ip." + host, the confirmation tables, the address epoch, and address adoption.
#include <map>
#include <mutex>

#include "model/LifecycleNote.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/NameResolver.hpp"
#include "platform/Settings.hpp"

namespace {

// One lock guards both tables and the epoch. The tables are filled separately: confirmedAt says
// how fresh a host's confirmation is, confirmedIP only serves to detect a changed address.
struct Confirmations {
  UnfairLock lock;  // confirmLock
  std::map<std::string, NetNodeProbe::Date> confirmedAt;
  std::map<std::string, std::string> confirmedIP;
  uint64_t addrEpoch = 0;
};

Confirmations& confirmations() {
  static Confirmations* c = new Confirmations();  // lives until the process ends
  return *c;
}

std::string cacheKey(const std::string& host) { return NetNodeProbe::kAddressCachePrefix + host; }

}  // namespace

std::optional<std::string> NetNodeProbe::cachedIP(const std::string& host) {
  return Settings::standard().stringValue(cacheKey(host));
}

std::optional<UdpAddress> NetNodeProbe::cachedAddr(const std::string& host, uint16_t port) {
  auto ip = cachedIP(host);
  if (!ip) return std::nullopt;
  return UdpAddress::parse(*ip, port);
}

bool NetNodeProbe::recentlyConfirmed(const std::string& host) {
  // The date is copied out so that the lock is not held while the age is worked out.
  std::optional<Date> at;
  {
    auto& c = confirmations();
    std::lock_guard<UnfairLock> l(c.lock);
    auto it = c.confirmedAt.find(host);
    if (it != c.confirmedAt.end()) at = it->second;
  }
  if (!at) return false;
  return std::chrono::duration<double>(now() - *at).count() < kConfirmedForSeconds;
}

// Only a host's first address or a different one moves the epoch: confirming A, A, then B from
// epoch 0 gives 1, 1, 2. The confirmation date is left alone.
void NetNodeProbe::confirmAddrAndBump(const std::string& host, const std::string& ip) {
  auto& c = confirmations();
  std::lock_guard<UnfairLock> l(c.lock);
  auto it = c.confirmedIP.find(host);
  if (it == c.confirmedIP.end() || it->second != ip) c.addrEpoch += 1;
  c.confirmedIP[host] = ip;
}

uint64_t NetNodeProbe::addrEpoch() {
  auto& c = confirmations();
  std::lock_guard<UnfairLock> l(c.lock);
  return c.addrEpoch;
}

void NetNodeProbe::markConfirmed(const std::string& host, Date at) {
  auto& c = confirmations();
  std::lock_guard<UnfairLock> l(c.lock);
  c.confirmedAt[host] = at;
}

void NetNodeProbe::forgetConfirmation(const std::string& host) {
  auto& c = confirmations();
  std::lock_guard<UnfairLock> l(c.lock);
  c.confirmedAt.erase(host);
}

// Date and epoch change under one lock, and the epoch moves even if the address is the same.
// confirmedIP is not updated here.
uint64_t NetNodeProbe::confirmSwitch(const std::string& host, Date at) {
  auto& c = confirmations();
  std::lock_guard<UnfairLock> l(c.lock);
  c.confirmedAt[host] = at;
  c.addrEpoch += 1;
  return c.addrEpoch;
}

void NetNodeProbe::resetAddressingForTesting() {
  auto& c = confirmations();
  std::lock_guard<UnfairLock> l(c.lock);
  c.confirmedAt.clear();
  c.confirmedIP.clear();
  c.addrEpoch = 0;
}

// Tries the cheapest source first: a literal address needs neither cache nor lookup, and a
// recently confirmed host skips the lookup.
std::optional<UdpAddress> NetNodeProbe::resolve(const std::string& host, uint16_t port) {
  if (auto literal = UdpAddress::parse(host, port)) return literal;
  if (recentlyConfirmed(host)) {
    if (auto cached = cachedAddr(host, port)) return cached;
  }
  if (auto ip = NameResolver::lookupIPv4(host)) {
    UdpAddress found{*ip, port};
    // A lookup replaces the cached address but neither confirms the host nor moves the epoch.
    Settings::standard().setString(cacheKey(host), found.dotted());
    return found;
  }
  // When the lookup fails, the last cached address is used whatever its age; the result is empty
  // if there is none.
  return cachedAddr(host, port);
}

void NetNodeProbe::adopt(const std::string& ip, const std::string& why, const OnChange& onChange) {
  const Date at = now();
  // The cache is written before confirmSwitch moves the epoch, so whoever reacts to the new epoch
  // already finds the new address.
  Settings::standard().setString(cacheKey(host_), ip);
  confirmSwitch(host_, at);
  LifecycleNote::write("node path: " + why + " \u2192 " + ip);
  bool wasSeen = false;
  {
    std::lock_guard<UnfairLock> l(lock_);
    wasSeen = seen_;
    // Clearing seen_ makes the node count as unseen at its new address; the old value decides
    // whether there is a change to post.
    seen_ = false;
    Adoption a;
    a.ip = ip;
    a.transport = (ethIP_ && *ethIP_ == ip) ? "Ethernet" : "Wi-Fi";
    a.epoch = addrEpoch();  // lock_ before confirmLock
    a.at = at;
    a.why = why;
    lastAdoption_ = std::move(a);
  }
  // Posted after lock_ is released, and only if the node had been seen.
  if (wasSeen) postOnChange(onChange);
}
