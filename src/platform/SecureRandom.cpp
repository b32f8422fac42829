#include "platform/SecureRandom.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace SecureRandom {

bool fill(uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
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
