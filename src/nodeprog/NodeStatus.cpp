/*
 * Times the gaps between turns of the receive loop and formats the counters into one reply line.
 * loopTurn compares each turn's clock with the one before; line loads the counters one by one,
 * relaxed, so a reply is not a snapshot of one instant.
 */
#include "nodeprog/NodeStatus.hpp"

#include <time.h>

int64_t NodeStatus::stopClockNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void NodeStatus::loopTurn(int64_t nowNs) {
  // Zero means no turn has been seen, so the first only sets the base. Turns at 5.0 s and 6.5 s
  // lie 1,500,000,000 ns apart: stoppedMs becomes 1500 and stops rises by one.
  if (lastTurnNs_ > 0 && nowNs - lastTurnNs_ >= kStoppedAfterNs) {
    stoppedMs.store((nowNs - lastTurnNs_) / 1'000'000, std::memory_order_relaxed);
    stops.fetch_add(1, std::memory_order_relaxed);
  }
  lastTurnNs_ = nowNs;
}

std::string NodeStatus::line() const {
  auto n = [](const std::atomic<int64_t>& v) { return std::to_string(v.load(std::memory_order_relaxed)); };
  std::string s;
  s.reserve(kMaxLineBytes);
  s += "mode=" + std::to_string(mode.load(std::memory_order_relaxed));
  s += " ch=" + std::to_string(channels);
  s += wide ? " fmt=s32 wide=1" : " fmt=s16 wide=0";
  s += dupAllowed ? " dup=1" : " dup=0";
  s += " derr_us=" + n(derrUs);
  s += " fill_ms=" + n(fillMs);
  s += " pipe_ms=" + std::to_string(pipeMs);
  s += keyed ? " auth=1" : " auth=0";
  // A keyed node takes session audio and session requests only (nodes/trust/Session.hpp).
  if (keyed) s += " sig=3 req=3 sessions=" + n(sessions);
  s += " rej_auth=" + n(rejAuth);
  s += " rej_req=" + n(rejReq);
  s += " rej_stale=" + n(rejStale);
  s += " drops=" + n(drops);
  s += " underruns=" + n(underruns);
  s += " healed=" + n(healed);
  s += " concealed=" + n(concealed);
  s += " slams=" + n(slams);
  s += " gapped_steps=" + n(gappedSteps);
  s += " glided_steps=" + n(glidedSteps);
  s += " replayed=" + n(replayed);
  s += " dups=" + n(dups);
  s += " gaps=" + n(gaps);
  s += " resets=" + n(resets);
  s += " late=" + n(late);
  s += " rx=" + n(received);
  s += " held_ms=" + n(heldMs);
  s += " stops=" + n(stops);
  s += " stopped_ms=" + n(stoppedMs);
  // A longer line is cut at its end, so the last tokens go first.
  if (s.size() > kMaxLineBytes) s.resize(kMaxLineBytes);
  return s;
}
