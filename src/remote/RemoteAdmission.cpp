/*
 * Keeps the tables by which the web remote's server decides who holds a connection slot and when a
 * wrong token is answered; it opens, closes and times nothing itself. makeRoom looks only at the
 * total, so addressHasRoom has to be asked separately, and a connection handed back in leaving is
 * still open for the caller to end. After add, the phase, token and byte updates on a slot steer
 * later choices. open_ and perAddress_ must change together, so slots go only through erase or
 * takeAll. WrongTokenPacing runs take, then setTimer for a wait, then release.
 */
#include "remote/RemoteAdmission.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/net/TcpConnection.hpp"
#include "remote/HttpLimits.hpp"

namespace {

using Clock = RemoteAdmission::Clock;

Clock::duration seconds(double s) {
  // The cast cuts the fraction toward zero into the clock's own ticks, so adding the result to a
  // time_point keeps its type.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// ---- slots ----

bool RemoteAdmission::addressHasRoom(const std::string& address) const {
  const auto held = perAddress_.find(address);
  return held == perAddress_.end() || held->second < HttpLimits::kMaxConnectionsPerAddress;
}

bool RemoteAdmission::makeRoom(bool provesToken, Clock::time_point now, std::optional<Leaving>& leaving) {
  leaving.reset();
  if (open_.size() < HttpLimits::kMaxConnections) return true;

  // Rule 2: a lingering answer, else the oldest connection whose token is not known.
  auto victim = open_.end();
  for (auto slot = open_.begin(); slot != open_.end(); ++slot) {
    // An answered slot replaces an older tokenless pick, hence the break here. The tokenless pick
    // below keeps its first hit, which is the oldest because the map runs by id.
    if (slot->second.phase == Phase::answered) {
      victim = slot;
      break;
    }
    if (victim == open_.end() && !slot->second.token) victim = slot;
  }
  if (victim != open_.end()) {
    leaving = leave(victim);
    return true;
  }
  if (!provesToken) return false;

  // Rule 3: the token holder whose body comes slowest. A connection younger than a second is
  // measured over a second, so one that has just begun is not judged on its first packet.
  double slowest = std::numeric_limits<double>::infinity();
  for (auto slot = open_.begin(); slot != open_.end(); ++slot) {
    if (slot->second.phase != Phase::body) continue;
    const double age = std::max(1.0, std::chrono::duration<double>(now - slot->second.opened).count());
    const double rate = static_cast<double>(slot->second.received) / age;
    // Example: 3000 bytes after 0.1 s count as 3000 a second, not 30000, while 20000 bytes after
    // 10 s make 2000, so the second gives way. On a tie the older one goes.
    if (rate < slowest) {
      slowest = rate;
      victim = slot;
    }
  }
  if (victim == open_.end()) return false;
  leaving = leave(victim);
  return true;
}

RemoteAdmission::Leaving RemoteAdmission::leave(std::map<uint64_t, Slot>::iterator slot) {
  // Only the connection is moved out; the address must stay in the slot, because erase reads it to
  // lower the count.
  Leaving out{std::move(slot->second.conn), slot->second.phase};
  erase(slot->first);
  return out;
}

void RemoteAdmission::add(const Connection& conn, std::string address, Phase phase, bool token,
                          std::size_t received, Clock::time_point now) {
  // Counted before the address is moved into the slot on the next line.
  ++perAddress_[address];
  open_[conn->id()] = Slot{conn, std::move(address), phase, token, now, received};
}

void RemoteAdmission::erase(uint64_t id) {
  const auto slot = open_.find(id);
  if (slot == open_.end()) return;
  // A count that reaches zero is removed, so perAddress_ does not grow with addresses that have
  // left.
  if (auto held = perAddress_.find(slot->second.address); held != perAddress_.end() && --held->second == 0)
    perAddress_.erase(held);
  open_.erase(slot);
}

void RemoteAdmission::setPhase(uint64_t id, Phase phase) {
  if (auto slot = open_.find(id); slot != open_.end()) slot->second.phase = phase;
}

void RemoteAdmission::setToken(uint64_t id) {
  if (auto slot = open_.find(id); slot != open_.end()) slot->second.token = true;
}

void RemoteAdmission::progress(uint64_t id, std::size_t bytes) {
  if (auto slot = open_.find(id); slot != open_.end()) slot->second.received += bytes;
}

std::optional<RemoteAdmission::Phase> RemoteAdmission::phase(uint64_t id) const {
  const auto slot = open_.find(id);
  if (slot == open_.end()) return std::nullopt;
  return slot->second.phase;
}

std::map<uint64_t, RemoteAdmission::Connection> RemoteAdmission::takeAll() {
  std::map<uint64_t, Connection> out;
  for (auto& [id, slot] : open_) out.emplace(id, std::move(slot.conn));
  open_.clear();
  perAddress_.clear();
  return out;
}

// ---- stream keeping ----

void RemoteAdmission::noteTokenRequest(const std::string& address, Clock::time_point now) {
  if (tokenRequests_.size() >= HttpLimits::kMaxRememberedAddresses && !tokenRequests_.contains(address)) {
    const auto stale = now - seconds(HttpLimits::kStreamKeepSeconds);
    // The bound matches tokenRequestSeen: an entry exactly kStreamKeepSeconds old no longer counts
    // there, so dropping it loses nothing.
    std::erase_if(tokenRequests_, [&](const auto& e) { return e.second <= stale; });
    // Still full: this address is not remembered. Only token holders fill the table, and only a
    // stream's keeping depends on it.
    if (tokenRequests_.size() >= HttpLimits::kMaxRememberedAddresses) return;
  }
  tokenRequests_[address] = now;
}

bool RemoteAdmission::tokenRequestSeen(const std::string& address, Clock::time_point now) const {
  const auto seen = tokenRequests_.find(address);
  return seen != tokenRequests_.end() && seen->second > now - seconds(HttpLimits::kStreamKeepSeconds);
}

// ---- wrong tokens ----

WrongTokenPacing::Turn WrongTokenPacing::take(const std::string& address, uint64_t connection,
                                              Clock::time_point now) {
  // Example with a pause of 0.5 s: a first wrong token at 0 s is answered now and sets next to
  // 0.5; one at 0.1 s waits 0.4 s and moves next to 1.0; one at 0.2 s waits 0.8 s, if places
  // remain.
  auto entry = byAddress_.find(address);
  if (entry == byAddress_.end()) {
    if (byAddress_.size() >= HttpLimits::kMaxRememberedAddresses) {
      // An entry with no waiter and its turn already due would be answered at once, just as a new
      // one is, so forgetting it changes no pacing.
      std::erase_if(byAddress_, [&](const auto& e) { return e.second.waiting == 0 && e.second.next <= now; });
      if (byAddress_.size() >= HttpLimits::kMaxRememberedAddresses) return {Turn::Kind::drop, 0};
    }
    entry = byAddress_.emplace(address, Entry{now, 0}).first;
  }
  Entry& e = entry->second;
  const auto at = std::max(e.next, now);
  if (at > now && (e.waiting >= HttpLimits::kMaxPacedPerAddress || waiters_.size() >= HttpLimits::kMaxPaced))
    return {Turn::Kind::drop, 0};  // its turn stays where it was
  e.next = at + seconds(pause_);
  if (at <= now) return {Turn::Kind::now, 0};
  ++e.waiting;
  waiters_[connection] = Waiter{address, 0};
  return {Turn::Kind::wait, std::chrono::duration<double>(at - now).count()};
}

void WrongTokenPacing::setTimer(uint64_t connection, uint64_t timer) {
  if (auto waiter = waiters_.find(connection); waiter != waiters_.end()) waiter->second.timer = timer;
}

std::optional<uint64_t> WrongTokenPacing::release(uint64_t connection) {
  const auto waiter = waiters_.find(connection);
  if (waiter == waiters_.end()) return std::nullopt;
  // Only the place is given back. The entry's next stays, so leaving early does not bring the
  // address's following turn forward.
  if (auto entry = byAddress_.find(waiter->second.address); entry != byAddress_.end() && entry->second.waiting > 0)
    --entry->second.waiting;
  const uint64_t timer = waiter->second.timer;
  waiters_.erase(waiter);
  return timer;
}
