#pragma once
// RequestFreshness: whether a signed request is fresh. A signed request carries a count the host
// raises with every request (its clock, in µs); under one session key the node takes a count
// once, and only when it is newer than the newest taken or at most kReorderUs below it (a request
// the network put behind a later one) and not among the last kRecent taken. So a request caught
// on the network and sent again, at any rate and from any address, is never taken twice, and a
// flood of replays spends nothing (it is refused before it is charged).
//
// A host that comes back with a lower count (its computer restarted while the node ran on) is
// taken again once nothing was taken for kIdleResetNs: while the host polls, a replay never is.
//
// Fixed storage, no allocation, no lock: the receive thread alone uses it.
#include <array>
#include <cstddef>
#include <cstdint>

class RequestFreshness {
 public:
  static constexpr uint64_t kReorderUs = 500'000;
  static constexpr std::size_t kRecent = 64;
  static constexpr uint64_t kIdleResetNs = 10'000'000'000ull;

  // Whether count is fresh at nowNs (a monotonic clock); takes it when it is.
  bool take(uint64_t count, uint64_t nowNs);
  // Forgets every count (a new session key).
  void reset() { *this = RequestFreshness(); }

 private:
  bool any_ = false;
  uint64_t newest_ = 0;
  uint64_t lastTakenNs_ = 0;
  std::array<uint64_t, kRecent> recent_{};
  std::size_t next_ = 0;
  std::size_t held_ = 0;
};
