// fuzz-links: quillary_nodes
// The session's anti-replay window (NodeSession::ReplayWindow), held against a plain model: the
// set of counts taken and the newest. A count is fresh when it is not 0 and either above the
// newest or less than kWindowBits below it and not taken before; take() takes exactly the fresh
// ones, and a count once taken is never fresh again while it lies in the window (nothing is
// forgotten by moving the ring's words, and nothing but the window's edge forgets).
//
// Input: operations until the end, each a byte choosing how the next count is made from the
// newest (0: newest + n, 1: newest − n (0 below zero), 2: newest + 64 n, 3: the next 8 bytes as
// the count itself) and, for 0 to 2, a 16-bit n.
#include <cstdint>
#include <set>

#include "FuzzSupport.hpp"
#include "nodes/trust/Session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using NodeSession::ReplayWindow;
  FuzzSupport::Reader in(data, size);
  ReplayWindow window;
  std::set<uint64_t> taken;
  uint64_t newest = 0;
  for (int step = 0; step < 4096 && !in.empty(); ++step) {
    const int how = in.byte() & 3;
    uint64_t count = 0;
    if (how == 3) {
      count = in.u64();
    } else {
      const uint64_t n = in.u16();
      if (how == 0) count = newest + n;
      else if (how == 1) count = newest >= n ? newest - n : 0;
      else count = newest + 64 * n;
    }
    const bool inWindow = count > newest || newest - count < ReplayWindow::kWindowBits;
    const bool fresh = count != 0 && inWindow && !taken.contains(count);
    FUZZ_CHECK(window.fresh(count) == fresh);
    FUZZ_CHECK(window.take(count) == fresh);
    FUZZ_CHECK(!window.fresh(count));
    if (fresh) {
      taken.insert(count);
      if (count > newest) newest = count;
      // What fell out of the window can never be fresh again; the model need not keep it.
      if (newest >= ReplayWindow::kWindowBits)
        taken.erase(taken.begin(), taken.lower_bound(newest - ReplayWindow::kWindowBits + 1));
    }
    FUZZ_CHECK(window.newest() == newest);
  }
  return 0;
}
