/*
 * Fills buffers from getrandom, with a counter that lets tests force failures.
 */
#include "platform/SecureRandom.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace SecureRandom {

namespace {
std::atomic<int> failingDraws{0};
}  // namespace

void failNextForTesting(int draws) { failingDraws.store(draws); }

bool fill(uint8_t* out, std::size_t size) {
  // The plain load keeps ordinary draws from lowering the counter; the fetch_sub decides which
  // thread takes the last forced failure.
  if (failingDraws.load(std::memory_order_relaxed) > 0 && failingDraws.fetch_sub(1) > 0) {
    std::memset(out, 0, size);
    return false;
  }
  std::size_t done = 0;
  while (done < size) {
    // May return fewer bytes than asked, hence the loop.
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(out, 0, size);
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

}  // namespace SecureRandom
