#pragma once
// SignatureReplay: which signed requests of the web remote are fresh. A signature is taken at
// most once, and only while its time lies within kWindow of the host's clock:
//
//  - each signer (page) has its own window of counts (NodeSession::ReplayWindow): a count is
//    taken once, and the page's requests may arrive out of order (a page opens its stream, its
//    state and an image at once);
//  - the table holds at most its capacity of pages. A page whose newest time has left the window
//    can send nothing fresh any more and is forgotten first; when the table is still full, the
//    page heard from longest ago is forgotten and the horizon rises to its newest time;
//  - a page the table does not know is taken only with a time after the horizon. The horizon
//    starts at the host's clock when the server is made, or at the newest time taken ahead of
//    the host's clock before (aheadTaken, which the owner keeps across restarts: a signature
//    dated up to kWindow ahead would otherwise lie after the new horizon), so a request signed
//    before a restart (or for a page that was forgotten) is never fresh again, and a page that
//    goes on signing after either simply starts anew. A clock set back past the horizon by more than the window
//    brings it back to the window's start, so new pages may sign at once.
//
// The state is a few hundred bytes per page and bounded by the capacity. Not thread-safe: its
// owner serialises the calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "nodes/trust/Session.hpp"

class SignatureReplay {
 public:
  // How far a signature's time may lie from the host's clock, either way.
  static constexpr int64_t kWindowMs = 60'000;
  static constexpr std::size_t kDefaultCapacity = 256;

  enum class Verdict {
    fresh,     // taken now
    stale,     // its time is outside the window, or not after the horizon
    replayed,  // its count was taken before (or lies below the page's window)
  };

  // nowMs: the host's clock (Unix milliseconds) as the owner starts; keptAheadMs: the newest
  // time taken ahead of the host's clock by an earlier run (0: none).
  explicit SignatureReplay(int64_t nowMs, std::size_t capacity = kDefaultCapacity, int64_t keptAheadMs = 0);

  // Takes page's count signed at timeMs, when fresh at the host's clock nowMs.
  Verdict take(const std::string& page, uint64_t count, int64_t timeMs, int64_t nowMs);

  std::size_t pages() const { return pages_.size(); }
  // The newest time taken that lay ahead of the host's clock when it was taken, raised to the
  // next whole second (or the one this table started with): what the owner keeps for the next
  // run. It changes only when a signature dated ahead of it is taken.
  int64_t aheadTaken() const { return aheadTaken_; }
  int64_t horizon() const { return horizon_; }

  // The host's clock in Unix milliseconds.
  static int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  struct Page {
    NodeSession::ReplayWindow counts;
    int64_t newest = 0;  // the newest time taken
  };
  // Frees one place in a full table.
  void makeRoom(int64_t nowMs);

  std::size_t capacity_;
  int64_t horizon_;
  int64_t aheadTaken_;
  std::unordered_map<std::string, Page> pages_;
};
